"""What the end-to-end window test (window_e2e.py) and bench/run do on an X
server of their own, without a window manager: libX11 through ctypes to find
the program's window, read its pixels and properties and close it as a window
manager would, and xmodmap to give typed characters keycodes of their own.

A failure raises AssertionError, naming what could not be done.
"""

import ctypes
import subprocess

_x11 = None


def libx11():
    """libX11 through ctypes, with the signatures used here. An X error (a
    window partly off the screen, or not mapped yet, say) makes the call fail
    instead of ending this process as Xlib's own handler would, before it
    cleans up."""
    global _x11
    if _x11 is None:
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                           ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                           ctypes.c_ulong] + [ctypes.c_void_p] * 5
        x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
        x11.XSetErrorHandler.argtypes = [type(handler)]
        x11.XSetErrorHandler(handler)
        x11.handler = handler  # kept alive as long as the library
        _x11 = x11
    return _x11


class XImage(ctypes.Structure):
    """The head of Xlib's XImage, up to its colour masks."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


class Image:
    """Pixels read off the X server: with no window manager and no compositor,
    what the program drew, in device pixels."""

    def __init__(self, width, height, stride, data):
        self.width, self.height, self.stride, self.data = width, height, stride, data

    def pixel(self, x, y):
        """(red, green, blue) of the pixel at x, y."""
        at = y * self.stride + 4 * x
        return self.data[at + 2], self.data[at + 1], self.data[at]


class Display:
    """One connection to the X server `name` (":3", say), closed at the end of
    a with block."""

    def __init__(self, name):
        self.x11 = libx11()
        self.connection = self.x11.XOpenDisplay(name.encode())
        if not self.connection:
            raise AssertionError("cannot open the display " + name)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.x11.XCloseDisplay(self.connection)

    def atom(self, name):
        return self.x11.XInternAtom(self.connection, name.encode(), 0)

    def windows_named(self, title):
        """The top-level windows whose WM_NAME is `title`, mapped or not."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.connection, self.x11.XDefaultRootWindow(self.connection),
                                   ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        windows = list(children[:count.value])
        if children:
            self.x11.XFree(children)
        found = []
        for window in windows:
            name = ctypes.c_char_p()
            if self.x11.XFetchName(self.connection, window, ctypes.byref(name)) and name.value:
                if name.value == title.encode():
                    found.append(window)
                self.x11.XFree(name)
        return found

    def size(self, window):
        """(width, height) of the window in device pixels; None when it has none."""
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = (ctypes.c_uint() for _ in range(4))
        if not self.x11.XGetGeometry(self.connection, window,
                                     *map(ctypes.byref, (root, x, y, width, height, border,
                                                         depth))):
            return None
        return width.value, height.value

    def image(self, window, x, y, width, height):
        """The pixels of a rectangle of the window, or None when the server has
        none to give: the window is not mapped, or the rectangle not all on
        the screen."""
        image = self.x11.XGetImage(self.connection, window, x, y, width, height, 0xFFFFFFFF,
                                   2)  # ZPixmap
        if not image:
            return None
        try:
            head = ctypes.cast(image, ctypes.POINTER(XImage)).contents
            # Xvfb's 24-bit screens: four bytes a pixel, blue first.
            if (head.bits_per_pixel, head.byte_order, head.red_mask, head.green_mask,
                    head.blue_mask) != (32, 0, 0xFF0000, 0xFF00, 0xFF):
                raise AssertionError("an X image of a kind not read here")
            return Image(width, height, head.bytes_per_line,
                         ctypes.string_at(head.data, head.bytes_per_line * height))
        finally:
            self.x11.XDestroyImage(image)

    def cardinals(self, window, name):
        """The values of the window's 32-bit CARDINAL property `name`, such as
        _NET_WM_ICON; [] when it is not set."""
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        count, remaining = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ulong)()
        cardinal = 6  # XA_CARDINAL
        if self.x11.XGetWindowProperty(self.connection, window, self.atom(name), 0, 1 << 24, 0,
                                       cardinal, ctypes.byref(actual_type),
                                       ctypes.byref(actual_format), ctypes.byref(count),
                                       ctypes.byref(remaining), ctypes.byref(data)) != 0:
            raise AssertionError("cannot read the property " + name)
        try:
            if actual_type.value != cardinal or actual_format.value != 32:
                return []
            # Xlib hands format-32 values over as longs, whatever their size.
            return [value & 0xFFFFFFFF for value in data[:count.value]]
        finally:
            if data:
                self.x11.XFree(data)

    def close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user closes it."""

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):  # XEvent is 24 longs long
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        if not self.x11.XSendEvent(self.connection, window, 0, 0, ctypes.byref(event)):
            raise AssertionError("cannot send WM_DELETE_WINDOW")
        self.x11.XSync(self.connection, 0)


def close_window(display_name, window):
    """Closes the window as a window manager does when the user closes it."""
    with Display(display_name) as display:
        display.close(window)


def screenshot(display_name, window):
    """The whole window's pixels."""
    with Display(display_name) as display:
        size = display.size(window)
        if size is None:
            raise AssertionError("the window has no geometry")
        shot = display.image(window, 0, 0, *size)
        if shot is None:
            raise AssertionError("cannot read the window's %d × %d pixels: is all of it on the "
                                 "screen?" % size)
        return shot


def icons(display_name, window):
    """The window's icons, as _NET_WM_ICON holds them: {(width, height): [ARGB
    values, row by row]}."""
    with Display(display_name) as display:
        values = display.cardinals(window, "_NET_WM_ICON")
    found = {}
    while len(values) >= 2:
        width, height = values[0], values[1]
        found[(width, height)] = values[2:2 + width * height]
        values = values[2 + width * height:]
    return found


def map_keys(env, names):
    """Gives every character of `names` that the US key map lacks a keycode of
    its own, on the X server of `env`'s DISPLAY. Left to itself xdotool maps
    such a character onto a spare keycode for one key press and takes it back
    at once, and the program can read the key map after it was taken back,
    losing the character."""
    characters = sorted({c for name in names for c in name if ord(c) > 0x7E})
    table = subprocess.run(["xmodmap", "-pke"], env=env, check=True, capture_output=True,
                           text=True).stdout
    spare = [int(line.split()[1]) for line in table.splitlines()
             if len(line.split()) == 3 and line.split()[2] == "="]
    # The lowest spare keycode stays free for xdotool's own use.
    if len(spare) <= len(characters):
        raise AssertionError("too few spare keycodes")
    for keycode, character in zip(reversed(spare), characters):
        subprocess.run(["xmodmap", "-e", "keycode %d = U%04X" % (keycode, ord(character))],
                       env=env, check=True)
