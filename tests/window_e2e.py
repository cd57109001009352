#!/usr/bin/env python3
"""The built program end to end, in a real X server.

    window_e2e.py SORVEL KEEP_LIBRARIES_LOADED

Starts its own Xvfb at 96 dpi on a free display, the test forum
(forum_server.py) on loopback, and the program SORVEL in a fresh working
directory, in the C locale, with http_proxy pointing at the forum. Then, as a
user would, it types names into the window with xdotool and clicks the start
button, and checks what the program printed, what the forum was asked for and
which files were written. Each step waits for the previous click's crawl to end,
so every step after the first also shows that the window answers again. At the
end it closes the window as a window manager does and expects the program to
exit with status 0.

Then it shows the window on a table of screens, at 96, 144 and 192 dpi and with
the user's QT_ variables that turn the scaling off or round it, each on an X
server of its own, and reads what is drawn off the screen: the window's size,
where the frames of the field and the button lie, and where the texts are.

On X11 it also reads the window's icons off _NET_WM_ICON, and which of Qt's
GL parts the program loaded: none, unless the user chose a GL integration.
(KEEP_LIBRARIES_LOADED is the library that keeps the GL driver loaded then,
under LeakSanitizer; see WindowEndToEnd.gl_driver_kept.)
Last, it starts a copy of the program under another file name in a Wayland
session of weston's headless compositor, at 100 % and at 200 %, and reads the
protocol off WAYLAND_DEBUG: the toplevel window "Kestrun" with the app_id
"sorvel" of the menu entry sorvel.desktop, drawn at the output's scale.
"""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from xserver import close_window, icons, map_keys, screenshot  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = None  # set from the command line
KEEP_LIBRARIES_LOADED = None  # likewise

REJECTION = "好小子竟敢夏季而乱输入"

# The forum: list page 1 links a thread with two pictures, list page 3 one with
# a picture on another host; every other list page is missing (404).
PICTURE_1 = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x01first"
PICTURE_2 = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x02second\r\n"
PICTURE_3 = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00third"
ROUTES = {
    "/forum-59-1.html": (
        '<tbody><tr><th><a href="thread-11-1-1.html" class="s xst"><p>春天的花</p></a>'
        "</th></tr></tbody>"),
    "/thread-11-1-1.html": (
        '<img zoomfile="http://pictures.example/spring/flower-1.png" />'
        '<img zoomfile="http://pictures.example/spring/flower-2.png" />'),
    "/spring/flower-1.png": PICTURE_1,
    "/spring/flower-2.png": PICTURE_2,
    "/forum-59-3.html": '<a href="thread-12-1-1.html"><p>山与水</p>',
    "/thread-12-1-1.html": '<img zoomfile="http://photos.example/river.jpg" />',
    "/river.jpg": PICTURE_3,
}
CRAWL_LINES = ["春天的花", "flower-1.png", "flower-2.png", "山与水", "river.jpg"]
FILES = {
    "春天的花/flower-1.png": PICTURE_1,
    "春天的花/flower-2.png": PICTURE_2,
    "山与水/river.jpg": PICTURE_3,
}


def crawl_requests(forum):
    """Every request of one crawl, in order, as the proxy is asked for them."""
    requests = ["http://%s/forum-59-1.html" % forum, "http://%s/thread-11-1-1.html" % forum,
                "http://pictures.example/spring/flower-1.png",
                "http://pictures.example/spring/flower-2.png",
                "http://%s/forum-59-2.html" % forum, "http://%s/forum-59-3.html" % forum,
                "http://%s/thread-12-1-1.html" % forum, "http://photos.example/river.jpg"]
    requests += ["http://%s/forum-59-%d.html" % (forum, page) for page in range(4, 1200)]
    return requests


# The clicks, in order, on one window: (what, name typed, lines printed before
# the crawl's own; None when the name is refused).
STEPS = [
    ("Latin letters, then ideographs", "ab小明", ["ab小明", "4"]),
    ("one ideograph is refused", "中", None),
    ("a character beyond U+FFFF counts as one", "\U00020000中", ["\U00020000中", "2"]),
    ("ending beyond U+FFFF is refused", "中\U00020000", None),
    ("a second crawl starts again at list page 1", "名\u9fa5", ["名\u9fa5", "2"]),
]

# Where the window's widgets are, relative to its top-left corner.
FIELD = (305, 90)
BUTTON = (506, 96)
# Their rectangles, (x, y, width, height), in a window of 619 × 417 pixels.
RECTANGLES = {"label": (250, 20, 151, 41), "lineEdit": (200, 70, 211, 41),
              "label_2": (90, 70, 81, 41), "pushButton": (450, 80, 113, 32)}
# The texts drawn in them, as named in failure messages.
TEXTS = {"label": "the label \"Sorvel\"", "label_2": "the label \"Name\uff1a\"",
         "lineEdit": "the name typed into the field"}

# Screens the window is shown on, each with an X server of its own. Where the
# scaling is on, everything is drawn factor times as large as at 96 dpi, texts
# included; where it is off, the window keeps its pixels and the texts grow
# with the dpi. The first screen, at 96 dpi, draws the texts that the others'
# are held against.
Screen = collections.namedtuple("Screen", [
    "what",
    "dpi",            # the X server's own (-dpi)
    "xft_dpi",        # the X resource Xft.dpi, as desktops set it; None: not set
    "variables",      # the QT_ variables the program starts with
    "factor",         # how much larger than at 96 dpi the window is drawn
    "texts_scaled",   # whether its texts are drawn as at 96 dpi, scaled by the factor
])
SCREENS = [
    Screen("96 dpi", 96, 96, {}, 1, True),
    Screen("144 dpi (150 %)", 144, 144, {}, 1.5, True),
    Screen("192 dpi (200 %)", 192, 192, {}, 2, True),
    Screen("192 dpi by Xft.dpi alone, the X server at 96", 96, 192, {}, 2, True),
    Screen("192 dpi by the X server alone", 192, None, {}, 2, True),
    Screen("192 dpi with QT_ENABLE_HIGHDPI_SCALING=0", 192, 192,
           {"QT_ENABLE_HIGHDPI_SCALING": "0"}, 1, False),
    Screen("144 dpi with QT_SCALE_FACTOR_ROUNDING_POLICY=Round", 144, 144,
           {"QT_SCALE_FACTOR_ROUNDING_POLICY": "Round"}, 2, True),
]
TYPED = "Jg小明"  # J reaches high, g low
TEXT_TOLERANCE = 2  # pixels at 96 dpi, for glyphs hinted at another size

# The window's icon on X11: the sizes rendered from sorvel.svg, each with a
# corner outside the icon's rounded square (transparent) and a point on its
# blue border (opaque #2a6f97), as fractions of the size.
ICON_SIZES = [16, 24, 32, 48, 64, 128]
ICON_CORNER = ((0, 0), 0x00000000)
ICON_BORDER = ((8 / 64, 32 / 64), 0xFF2A6F97)

# The parts of Qt and of the system's GL that a GL integration loads on X11.
GL_PARTS = re.compile(r"/xcbglintegrations/|_dri\.so|libGLX_mesa|libLLVM")
# On X11: (case, the user's variables, whether Qt's GLX integration is loaded).
GL_CASES = [
    ("no variable", {}, False),
    ("QT_XCB_GL_INTEGRATION empty", {"QT_XCB_GL_INTEGRATION": ""}, False),
    ("QT_XCB_GL_INTEGRATION=xcb_glx, the user's choice", {"QT_XCB_GL_INTEGRATION": "xcb_glx"},
     True),
]

# Wayland outputs: (case, weston's output scale).
WAYLAND_SCALES = [("100 %", 1), ("200 %", 2)]

DEADLINE = 120  # seconds; only so that a broken program fails instead of hanging


def leak_checked():
    """Whether PROGRAM runs under LeakSanitizer: built with AddressSanitizer or
    LeakSanitizer by GCC, as tests/run builds it, it links their runtime."""
    linked = subprocess.run(["ldd", PROGRAM], check=True, capture_output=True, text=True,
                            timeout=DEADLINE).stdout
    return re.search(r"^\s*lib[al]san\.so", linked, re.MULTILINE) is not None


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting: " + what)
        time.sleep(0.05)


def scaled(rectangle, factor):
    """A rectangle of the window at 96 dpi, (x, y, width, height), as its edges
    (left, top, right, bottom) in device pixels on a screen scaled by factor."""
    x, y, width, height = rectangle
    return x * factor, y * factor, (x + width) * factor, (y + height) * factor


def frame_edges(shot, rectangle, factor):
    """The outer edges (left, top, right, bottom) of what a widget draws around
    itself: scanning inwards along its middle row and column from a little
    outside its scaled rectangle, the first pixel that stands out from the
    window's plain background (taken at the window's bottom-right corner)."""
    background = shot.pixel(shot.width - 1, shot.height - 1)
    left, top, right, bottom = (int(edge) for edge in scaled(rectangle, factor))
    middle_x, middle_y = (left + right) // 2, (top + bottom) // 2
    outside = int(4 * factor)

    def first(scan):
        for edge, x, y in scan:
            if max(abs(a - b) for a, b in zip(shot.pixel(x, y), background)) > 8:
                return edge
        return None

    return (first((x, x, middle_y) for x in range(left - outside, middle_x)),
            first((y, middle_x, y) for y in range(top - outside, middle_y)),
            first((x + 1, x, middle_y) for x in range(right + outside, middle_x, -1)),
            first((y + 1, middle_x, y) for y in range(bottom + outside, middle_y, -1)))


def ink(shot, rectangle, factor):
    """The box (left, top, right, bottom) around the dark pixels, the text, in
    a widget's scaled rectangle, relative to the rectangle and divided by the
    factor: in pixels of the window at 96 dpi. Frames and backgrounds are light.
    None when nothing dark is drawn there."""
    left, top, right, bottom = (int(edge + 0.5) for edge in scaled(rectangle, factor))
    xs, ys = [], []
    for y in range(top, bottom):
        for x in range(left, right):
            if max(shot.pixel(x, y)) < 128:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return tuple(round(value / factor, 1) for value in
                 (min(xs) - left, min(ys) - top, max(xs) + 1 - left, max(ys) + 1 - top))


def wayland_toplevel(protocol):
    """What a WAYLAND_DEBUG=client log tells of the program's first toplevel
    window: its app_id and title, the scale set for its buffers (1 when none),
    and the size of the first buffer attached to it and committed (None before
    that)."""
    found = {"app_id": None, "title": None, "scale": 1, "committed": None}
    surface = toplevel = attached = None
    buffers = {}
    # Only whole lines: the program may be writing the last one.
    for line in protocol.splitlines(keepends=True):
        if not line.endswith("\n"):
            break
        request = re.search(r" -> (\w+@\d+)\.(\w+)\((.*)\)$", line)
        if not request:
            continue
        target, name, arguments = request.groups()
        if name == "create_buffer":
            buffer, width, height = re.match(r"new id (wl_buffer@\d+), \d+, (\d+), (\d+)",
                                             arguments).groups()
            buffers[buffer] = int(width), int(height)
        elif name == "get_xdg_surface" and surface is None:
            surface = re.search(r"(wl_surface@\d+)", arguments).group(1)
        elif name == "get_toplevel" and toplevel is None:
            toplevel = re.search(r"(xdg_toplevel@\d+)", arguments).group(1)
        elif target == toplevel and name in ("set_app_id", "set_title"):
            found[name[4:]] = json.loads(arguments)
        elif target == surface and name == "set_buffer_scale":
            found["scale"] = int(arguments)
        elif target == surface and name == "attach" and arguments.startswith("wl_buffer@"):
            attached = buffers.get(arguments.split(",")[0])
        elif target == surface and name == "commit" and attached and not found["committed"]:
            found["committed"] = attached
    return found


class WindowEndToEnd(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.scratch = tempfile.mkdtemp(prefix="sorvel-e2e-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.addCleanup(self.stop_processes)
        self.env = self.start_display()
        self.forum_port = self.start_forum()
        self.log = os.path.join(self.scratch, "requests.jsonl")

    def stop_processes(self, processes=None):
        """Ends the processes given, or all this test started, last first."""
        for process in reversed(self.processes if processes is None else processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def start(self, arguments, **options):
        process = subprocess.Popen(arguments, **options)
        self.processes.append(process)
        return process

    def start_display(self, dpi=96, xft_dpi=None, factor=1):
        """A private X server of dpi dots per inch, 1024 × 768 times factor
        pixels, with the X resource Xft.dpi when xft_dpi is given; its display
        number comes back on a pipe. The environment for its clients has no
        QT_ variable of the caller's, so Qt scales as the screen says."""
        read_end, write_end = os.pipe()
        # -noreset: the server would otherwise forget the key map and the X
        # resources below whenever its last client leaves.
        size = "%dx%dx24" % (round(1024 * factor), round(768 * factor))
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-dpi", str(dpi),
                    "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        self.assertTrue(display.isdigit(), "Xvfb named no display")
        env = {name: value for name, value in os.environ.items()
               if name not in ("no_proxy", "NO_PROXY", "WAYLAND_DISPLAY")
               and not name.startswith("QT_")}
        env["DISPLAY"] = ":" + display
        env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="runtime-", dir=self.scratch)
        if xft_dpi is not None:
            # As desktops set it; -nocpp, since the line needs no preprocessor.
            subprocess.run(["xrdb", "-nocpp", "-merge"], input="Xft.dpi: %d\n" % xft_dpi,
                           env=env, check=True, text=True, timeout=DEADLINE)
        return env

    def start_forum(self):
        routes = {}
        for path, body in ROUTES.items():
            if isinstance(body, str):
                routes[path] = {"body": body,
                                "headers": [["Content-Type", "text/html; charset=utf-8"]]}
            else:
                routes[path] = {"body_hex": body.hex(), "headers": [["Content-Type", "image/png"]]}
        with open(os.path.join(self.scratch, "routes.json"), "w", encoding="utf-8") as file:
            json.dump({"routes": routes}, file)
        server = self.start([sys.executable, os.path.join(HERE, "forum_server.py"),
                             os.path.join(self.scratch, "routes.json"),
                             os.path.join(self.scratch, "requests.jsonl")],
                            stdout=subprocess.PIPE)
        # The forum prints one line, its ports, and nothing after it.
        with server.stdout:
            return json.loads(server.stdout.readline())["http"]

    def xdotool(self, *arguments):
        env = dict(self.env, LC_ALL="C.UTF-8")  # xdotool reads its text in the locale's encoding
        return subprocess.run(["xdotool", *arguments], env=env, check=True, capture_output=True,
                              text=True, timeout=DEADLINE).stdout

    def requests(self):
        """The targets the forum has logged whole so far. The log is read in
        one go and cut at its line feeds: a line that the forum is still
        writing ends the text without one and waits for the next reading.
        (Iterating over the open file would hand out such a half line, and
        then, once the forum has written the rest, that rest as a line of its
        own: a line feed that ends a half.)"""
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as log:
            whole = log.read().split(b"\n")[:-1]
        return [json.loads(line.decode("utf-8"))["target"] for line in whole]

    def printed(self):
        with open(self.stdout_path, "rb") as stdout:
            return stdout.read()

    def files(self):
        found = {}
        for directory, _, names in os.walk(self.working):
            for name in names:
                path = os.path.join(directory, name)
                with open(path, "rb") as file:
                    found[os.path.relpath(path, self.working)] = file.read()
        return found

    def test_typing_clicking_crawling_and_closing(self):
        map_keys(self.env, [name for _, name, _ in STEPS])
        self.working = os.path.join(self.scratch, "working")
        os.mkdir(self.working)
        self.stdout_path = os.path.join(self.scratch, "stdout")
        # The C locale: the lines must come out as UTF-8 all the same.
        env = dict(self.env, http_proxy="http://127.0.0.1:%d" % self.forum_port, LC_ALL="C",
                   LANG="C")
        with open(self.stdout_path, "wb") as stdout, \
                open(os.path.join(self.scratch, "stderr"), "wb") as stderr:
            program = self.start([PROGRAM], cwd=self.working, env=env, stdout=stdout,
                                 stderr=stderr)

        window = int(self.xdotool("search", "--sync", "--onlyvisible", "--name",
                                  "^Kestrun$").split()[0])
        self.assertEqual(self.xdotool("getwindowpid", str(window)).strip(), str(program.pid))
        self.assertIn("Geometry: 619x417", self.xdotool("getwindowgeometry", str(window)))
        self.assertEqual(self.printed(), b"", "nothing printed before a click")

        lines = []
        forum_host = None
        for what, name, printed in STEPS:
            requests_before = len(self.requests())
            expected = [REJECTION] if printed is None else printed + CRAWL_LINES
            self.xdotool("mousemove", "--window", str(window), *map(str, FIELD), "click", "1",
                         "key", "ctrl+a", "BackSpace")
            self.xdotool("type", "--delay", "30", name)
            self.xdotool("mousemove", "--window", str(window), *map(str, BUTTON), "click", "1")

            wanted = "\n".join(lines + expected) + "\n"
            wait_for(lambda: len(self.printed()) >= len(wanted.encode()),
                     "%s: the lines %r (printed so far: %r)"
                     % (what, expected, self.printed().decode(errors="replace")))
            if printed is not None:
                wait_for(lambda: len(self.requests()) >= requests_before + len(crawl_requests("")),
                         what + ": the crawl's end")
            lines += expected
            self.assertEqual(self.printed().decode(), wanted, what)

            requests = self.requests()[requests_before:]
            if printed is None:
                self.assertEqual(requests, [], what + ": refused, so no request")
            else:
                forum_host = forum_host or re.match(r"http://([^/]+)/", requests[0]).group(1)
                self.assertEqual(requests, crawl_requests(forum_host),
                                 what + ": one whole crawl from list page 1 to 1199")
            self.assertEqual(self.files(), FILES, what + ": the pictures on disk")

        self.assertIsNone(program.poll(), "the program still runs")
        close_window(self.env["DISPLAY"], window)
        program.wait(DEADLINE)
        with open(os.path.join(self.scratch, "stderr"), "rb") as stderr:
            errors = stderr.read().decode(errors="replace")
        self.assertEqual(program.returncode, 0, "the program's exit status; it said:\n" + errors)
        self.assertEqual(self.printed().decode(), "\n".join(lines) + "\n", "nothing more printed")

    def test_closed_standard_descriptors(self):
        """Started with standard output, or standard error, closed: the number
        goes to /dev/null, not to the X connection, and the crawl runs as usual."""
        map_keys(self.env, ["小明"])
        env = dict(self.env, http_proxy="http://127.0.0.1:%d" % self.forum_port)
        for closed in (1, 2):
            with self.subTest(closed=closed):
                self.working = tempfile.mkdtemp(dir=self.scratch)
                self.stdout_path = os.path.join(self.working + ".stdout")
                stderr_path = os.path.join(self.working + ".stderr")
                requests_before = len(self.requests())
                with open(self.stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
                    program = self.start([PROGRAM], cwd=self.working, env=env, stdout=stdout,
                                         stderr=stderr, preexec_fn=lambda: os.close(closed))
                window = int(self.xdotool("search", "--sync", "--onlyvisible", "--name",
                                          "^Kestrun$").split()[0])
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (program.pid, closed)),
                                 "/dev/null")
                self.xdotool("mousemove", "--window", str(window), *map(str, FIELD), "click", "1")
                self.xdotool("type", "--delay", "30", "小明")
                self.xdotool("mousemove", "--window", str(window), *map(str, BUTTON), "click", "1")
                wait_for(lambda: len(self.requests()) >= requests_before + len(crawl_requests("")),
                         "the crawl's end")
                self.assertEqual(self.files(), FILES)
                close_window(self.env["DISPLAY"], window)
                program.wait(DEADLINE)
                with open(stderr_path, "rb") as stderr:
                    errors = stderr.read()
                self.assertEqual(program.returncode, 0,
                                 "the program's exit status; it said:\n" + errors.decode())
                lines = ["小明", "2"] + CRAWL_LINES
                if closed == 1:
                    for line in lines:
                        self.assertNotIn(line.encode(), errors, "a console line on standard error")
                else:
                    self.assertEqual(self.printed().decode(), "\n".join(lines) + "\n")

    def test_icon_and_no_gl_on_x11(self):
        """For each case of GL_CASES, on one X server: the window comes up with
        its icons of ICON_SIZES on _NET_WM_ICON, Qt's GL integration and the GL
        driver are loaded only when the user asked for them, and the program
        ends with status 0 when the window is closed."""
        for what, variables, gl_loaded in GL_CASES:
            with self.subTest(what):
                working = tempfile.mkdtemp(dir=self.scratch)
                stderr_path = working + ".stderr"
                env = dict(self.env, **variables)
                if gl_loaded:
                    env = self.gl_driver_kept(env)
                with open(stderr_path, "wb") as stderr:
                    program = self.start([PROGRAM], cwd=working, env=env,
                                         stdout=subprocess.DEVNULL, stderr=stderr)
                try:
                    self.check_icon_and_gl(what, program, gl_loaded)
                finally:
                    # A failed case leaves no window for the next one to find.
                    self.stop_processes([program])
                with open(stderr_path, "rb") as stderr:
                    errors = stderr.read().decode(errors="replace")
                self.assertEqual(program.returncode, 0,
                                 "%s: the program's exit status; it said:\n%s" % (what, errors))

    def gl_driver_kept(self, env):
        """The environment env, for a program that loads Qt's GL integration,
        with KEEP_LIBRARIES_LOADED preloaded when the program runs under
        LeakSanitizer.

        LeakSanitizer looks for leaks once the program has ended, so after Qt
        has closed its X connection, and with it Mesa has unloaded its GL
        driver (swrast_dri.so and the libraries it brought). A block that the
        driver still held then was held by its globals, which are gone with
        it: it is reported as a leak of an "<unknown module>", which no
        suppression can name. Mesa holds such a block on some machines: where
        the processor is an AMD Zen whose cache layout the hypervisor shows
        (CPUID 0x8000001D), it keeps 128 bytes per L3 cache for the driver's
        life. That is no leak of the program's, which never calls GL itself.
        KEEP_LIBRARIES_LOADED's dlclose() unloads nothing: the driver's globals
        are still there to be looked through, and a leak of the driver's own
        would come with its library's name. The leak check stays on, for the
        program's code as for every library's
        (test_leaks_are_found_with_the_gl_driver_kept shows it), and the cases
        without GL run as they are."""
        if not leak_checked():
            return env
        preloaded = " ".join([KEEP_LIBRARIES_LOADED] + env.get("LD_PRELOAD", "").split())
        # AddressSanitizer wants its runtime loaded first; the preloaded
        # library comes before it, and replaces none of its functions.
        options = [env["ASAN_OPTIONS"]] if env.get("ASAN_OPTIONS") else []
        return dict(env, LD_PRELOAD=preloaded,
                    ASAN_OPTIONS=":".join(options + ["verify_asan_link_order=0"]))

    def test_leaks_are_found_with_the_gl_driver_kept(self):
        """Under LeakSanitizer, the program with Qt's GL integration and the GL
        driver kept loaded as test_icon_and_no_gl_on_x11 runs it, and a block
        leaked by code that stays loaded, as the program's own does: closed,
        it ends with LeakSanitizer's report of that block."""
        if not leak_checked():
            self.skipTest("the program runs without LeakSanitizer")
        env = self.gl_driver_kept(dict(self.env, QT_XCB_GL_INTEGRATION="xcb_glx",
                                       SORVEL_TEST_LEAK_ONE_BLOCK="1"))
        working = tempfile.mkdtemp(dir=self.scratch)
        with open(working + ".stderr", "wb") as stderr:
            program = self.start([PROGRAM], cwd=working, env=env, stdout=subprocess.DEVNULL,
                                 stderr=stderr)
        window = int(self.xdotool("search", "--sync", "--onlyvisible", "--name",
                                  "^Kestrun$").split()[0])
        self.assertEqual(self.xdotool("getwindowpid", str(window)).strip(), str(program.pid))
        close_window(self.env["DISPLAY"], window)
        program.wait(DEADLINE)
        with open(working + ".stderr", "rb") as stderr:
            errors = stderr.read().decode(errors="replace")
        self.assertNotEqual(program.returncode, 0, "the leak went unreported; it said:\n" + errors)
        report = re.search(r"LeakSanitizer: detected memory leaks\n(.*)", errors, re.DOTALL)
        self.assertIsNotNone(report, "no leak report; it said:\n" + errors)
        self.assertRegex(report.group(1), r"leak of 48 byte\(s\) in 1 object\(s\) allocated from:"
                         r"\n.*malloc.*\n.*keep_libraries_loaded", "the leaked block")

    def check_icon_and_gl(self, what, program, gl_loaded):
        """The checks of test_icon_and_no_gl_on_x11 on one program, ending with
        its window closed and the program ended."""
        window = int(self.xdotool("search", "--sync", "--onlyvisible", "--name",
                                  "^Kestrun$").split()[0])
        self.assertEqual(self.xdotool("getwindowpid", str(window)).strip(), str(program.pid))

        with open("/proc/%d/maps" % program.pid) as maps:
            loaded = sorted({line.split()[-1] for line in maps if GL_PARTS.search(line)})
        if gl_loaded:
            self.assertTrue(any("/xcbglintegrations/libqxcb-glx-integration.so" in path
                                for path in loaded),
                            "%s: Qt's GLX integration is not loaded: %s" % (what, loaded))
        else:
            self.assertEqual(loaded, [], what + ": GL parts loaded")

        found = icons(self.env["DISPLAY"], window)
        self.assertEqual(sorted(found), [(size, size) for size in ICON_SIZES],
                         what + ": the sizes of the icons on _NET_WM_ICON")
        for size in ICON_SIZES:
            for (x, y), colour in (ICON_CORNER, ICON_BORDER):
                at = int(x * size), int(y * size)
                pixel = found[(size, size)][at[1] * size + at[0]]
                self.assertEqual("%08x" % pixel, "%08x" % colour,
                                 "%s: the %d-pixel icon at %s (ARGB)" % (what, size, at))

        close_window(self.env["DISPLAY"], window)
        program.wait(DEADLINE)

    def test_wayland(self):
        """For each output scale of WAYLAND_SCALES, weston's headless compositor
        on a socket of its own, and a copy of the program under another file
        name started in that Wayland session as a desktop starts it (no X
        display, XDG_SESSION_TYPE=wayland): Qt's Wayland platform runs it, and
        the protocol shows a toplevel "Kestrun" whose app_id is "sorvel", not
        the file name, with a buffer at the output's scale attached and
        committed."""
        copy = os.path.join(self.scratch, "kestrun-copy")
        shutil.copy2(PROGRAM, copy)
        for what, scale in WAYLAND_SCALES:
            with self.subTest(what):
                runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.scratch)
                socket = "sorvel-test"
                with open(os.path.join(self.scratch, "weston-%d.log" % scale), "wb") as log:
                    weston = self.start(["weston", "--backend=headless-backend.so", "--no-config",
                                         "--socket=" + socket, "--idle-time=0",
                                         "--scale=%d" % scale],
                                        env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                        stdout=log, stderr=subprocess.STDOUT)
                wait_for(lambda: os.path.exists(os.path.join(runtime, socket)),
                         what + ": weston's socket")
                env = {name: value for name, value in self.env.items()
                       if name not in ("DISPLAY", "XDG_RUNTIME_DIR")}
                env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=socket,
                           XDG_SESSION_TYPE="wayland", WAYLAND_DEBUG="client")
                protocol_path = os.path.join(self.scratch, "protocol-%d.log" % scale)
                with open(protocol_path, "wb") as protocol:
                    program = self.start([copy], cwd=tempfile.mkdtemp(dir=self.scratch), env=env,
                                         stdout=subprocess.DEVNULL, stderr=protocol)
                try:
                    self.check_wayland_window(what, scale, program, protocol_path)
                finally:
                    self.stop_processes([weston, program])

    def check_wayland_window(self, what, scale, program, protocol_path):
        """The checks of test_wayland on one program."""

        def protocol():
            with open(protocol_path, encoding="utf-8", errors="replace") as log:
                return log.read()

        wait_for(lambda: wayland_toplevel(protocol())["committed"] or program.poll() is not None,
                 what + ": a committed window")
        window = wayland_toplevel(protocol())
        self.assertIsNone(program.poll(), "%s: the program ended; it said:\n%s"
                          % (what, "\n".join(protocol().splitlines()[-20:])))
        with open("/proc/%d/maps" % program.pid) as maps:
            self.assertIn("/platforms/libqwayland", maps.read(), what + ": Qt's Wayland platform")
        self.assertEqual(window["app_id"], "sorvel", what)
        self.assertEqual(window["title"], "Kestrun", what)
        self.assertEqual(window["scale"], scale, what + ": the buffer's scale")
        width, height = window["committed"]
        # The title bar and frame that Qt draws around the window come on top.
        self.assertGreaterEqual(width, 619 * scale, what + ": the buffer's width")
        self.assertGreaterEqual(height, 417 * scale, what + ": the buffer's height")

    def settled_screenshot(self, window):
        """The window's pixels once three grabs 0.4 s apart agree: a text
        cursor blinks every half second, and a repaint still due would show."""
        shots = [screenshot(self.env["DISPLAY"], window)]

        def settled():
            time.sleep(0.4)
            shots.append(screenshot(self.env["DISPLAY"], window))
            return len(shots) >= 3 and shots[-1].data == shots[-2].data == shots[-3].data

        wait_for(settled, "the window drawn and still")
        return shots[-1]

    def test_screens(self):
        """The window on each screen of SCREENS, with no QT_ variable but the
        screen's own: its size; the frames of the field and of the button at
        their rectangles; the texts of the labels and the typed name drawn as at
        96 dpi (so cut no more than there), or, with the scaling off, not so;
        and a click that checks the name and crawls."""
        reference = None  # the texts at 96 dpi
        for screen in SCREENS:
            drawn = self.show_on(screen, reference)
            reference = reference or drawn

    def show_on(self, screen, reference):
        """Shows the window on screen, types TYPED and checks what is drawn
        against reference (None: takes it for the reference), then clicks and
        checks the crawl. Returns the texts' ink boxes."""
        what, factor = screen.what, screen.factor
        self.env = self.start_display(screen.dpi, screen.xft_dpi, factor)
        map_keys(self.env, [TYPED])
        self.working = tempfile.mkdtemp(dir=self.scratch)
        self.stdout_path = self.working + ".stdout"
        env = dict(self.env, http_proxy="http://127.0.0.1:%d" % self.forum_port,
                   **screen.variables)
        stderr_path = self.working + ".stderr"
        with open(self.stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
            program = self.start([PROGRAM], cwd=self.working, env=env, stdout=stdout,
                                 stderr=stderr)
        window = int(self.xdotool("search", "--sync", "--onlyvisible", "--name",
                                  "^Kestrun$").split()[0])

        def at(point):
            return [str(int(coordinate * factor)) for coordinate in point]

        self.xdotool("mousemove", "--window", str(window), *at(FIELD), "click", "1")
        self.xdotool("type", "--delay", "30", TYPED)
        # The focus, and the blinking cursor with it, goes to the button.
        self.xdotool("key", "Tab")
        shot = self.settled_screenshot(window)

        size = (shot.width, shot.height)
        expected = (619 * factor, 417 * factor)
        self.assertTrue(all(abs(a - b) <= 1 for a, b in zip(size, expected)),
                        "%s: the window measures %d × %d, not %g × %g"
                        % ((what,) + size + expected))
        for name in ("lineEdit", "pushButton"):
            edges = frame_edges(shot, RECTANGLES[name], factor)
            expected = scaled(RECTANGLES[name], factor)
            self.assertTrue(all(a is not None and abs(a - b) <= 1 for a, b in zip(edges, expected)),
                            "%s: the frame of %s has its edges (left, top, right, bottom) at %s, "
                            "not at %s" % (what, name, edges, expected))
        drawn = {name: ink(shot, RECTANGLES[name], factor) for name in TEXTS}
        for name, text in TEXTS.items():
            box = drawn[name]
            self.assertIsNotNone(box, "%s: %s is not drawn" % (what, text))
            if reference is None:
                continue
            as_at_96 = all(abs(a - b) <= TEXT_TOLERANCE for a, b in zip(box, reference[name]))
            self.assertEqual(as_at_96, screen.texts_scaled,
                             "%s: %s is drawn at %s (left, top, right, bottom, as pixels at 96 "
                             "dpi), at 96 dpi at %s" % (what, text, box, reference[name]))

        requests_before = len(self.requests())
        self.xdotool("mousemove", "--window", str(window), *at(BUTTON), "click", "1")
        wait_for(lambda: len(self.requests()) >= requests_before + len(crawl_requests("")),
                 what + ": the crawl's end")
        wanted = "\n".join([TYPED, str(len(TYPED))] + CRAWL_LINES) + "\n"
        wait_for(lambda: len(self.printed()) >= len(wanted.encode()), what + ": the lines")
        self.assertEqual(self.printed().decode(), wanted, what + ": the name checked, then crawled")
        requests = self.requests()[requests_before:]
        forum_host = re.match(r"http://([^/]+)/", requests[0]).group(1)
        self.assertEqual(requests, crawl_requests(forum_host), what + ": one whole crawl")
        self.assertEqual(self.files(), FILES, what + ": the pictures on disk")

        close_window(self.env["DISPLAY"], window)
        program.wait(DEADLINE)
        with open(stderr_path, "rb") as stderr:
            errors = stderr.read().decode(errors="replace")
        self.assertEqual(program.returncode, 0, what + ": the program's exit status; it said:\n"
                         + errors)
        return drawn


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    KEEP_LIBRARIES_LOADED = os.path.abspath(sys.argv.pop(1))
    unittest.main()
