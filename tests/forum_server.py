#!/usr/bin/env python3
"""A sample forum on loopback for the tests, ./try-sample-forum and the benchmarks.

    forum_server.py ROUTES LOG [--tls DIR]

Serves plain HTTP on an ephemeral 127.0.0.1 port and, with --tls, one HTTPS
port for each certificate it makes in DIR (signed by a test authority whose
certificate is DIR/ca.pem, except "untrusted"), plus an "h2" port that speaks
HTTP/2 (ALPN "h2", the "good" certificate; Debian's python3-h2), and HTTP/1.1
only to a client that does not offer h2. Prints
one JSON line with the ports once it listens, then serves until it is
terminated.

ROUTES is a JSON file, read again on every request so that a test can change it:
    {"close_every": N,                 # close each connection after N responses
     "routes": {"/path": {             # path, or the full address a proxy is asked for
        "status": 200, "headers": [["Name", "value"], ...],
        "body": "text" | "body_hex": "..." | "generated": SIZE,
        "padding": N,                  # N bytes of filler markup before the body
        "gzip": true,                  # send the body gzip-compressed
        "fault": "reset" | "stall" | "short" | "close" | "trickle" | "drop-reused"
                 | "http11-required" | "excess-then-error",
        "stall_seconds": 30,
        "no_length": true,             # no Content-Length: the body ends with the connection
                                       # (HTTP/2: with the stream)
        "close_notify": true,          # over TLS, end the connection with a close_notify
                                       # (HTTP/2: once the body has ended, without GOAWAY)
        "records_hex": ["...", ...],   # instead of all the above: these bytes as they are,
                                       # one write (so one TLS record) each
        "record_pause_ms": N,          # a pause before each record but the first
        "unsolicited_hex": "...",          # bytes sent later on the same connection,
        "unsolicited_when": "/target"}}}   # once a request for this target comes
A generated body of SIZE bytes has byte i equal to i % 251. Unknown paths get 404.
A Content-Length header is added unless the route gives one, a Transfer-Encoding
(its body then framed as the route says) or no_length. Over TLS a connection
ends without close_notify unless the route asks for one.
Faults cut the body after half of it: "reset" with a TCP reset (HTTP/2: with
RST_STREAM and NO_ERROR), "short" with a clean close, "stall" by sending nothing more; "close" closes after the whole
response without announcing it; "trickle" sends the body two bytes at a time,
four times a second, fast enough never to count as stalled. Over HTTP/2,
"close" sends a PING a moment after the body's end, then closes the TCP
connection without GOAWAY or close_notify; "http11-required" cuts the body after
half of it with RST_STREAM(HTTP_1_1_REQUIRED), and the port answers the
request asked again over HTTP/1.1 (ALPN http/1.1) as the other ports do;
"excess-then-error" announces a content-length of half the body, sends it
all without END_STREAM and, in the same TLS record, a frame that breaks the
connection, then closes it. "drop-reused" closes a connection
that has answered before, as the request comes, without a word (HTTP/2: no
GOAWAY, no close_notify); on a fresh connection the route is answered.

Unsolicited bytes wait after the response until a request for their target
arrives, on any connection; they are sent before that request is answered, and
acknowledged by the client's system before it is, so that they stand on the
client's idle connection by then (plain HTTP only).

A CONNECT request opens a tunnel to the port it names on 127.0.0.1, so that the
plain port also serves as an https proxy.

LOG gets one JSON line per request, written before the response; "client_port"
tells the client's connections apart:
    {"port": P, "client_port": C, "method": "GET", "target": "/x",
     "headers": [["Name", "value"], ...]}
"""

import fcntl
import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import termios
import threading
import time
import types

CHUNK = 1 << 20


def generated(start, end):
    pattern = bytes(i % 251 for i in range(251))
    offset = start % 251
    length = end - start
    repeated = pattern[offset:] + pattern * (length // 251 + 2)
    return repeated[:length]


def answer(route):
    """A route's status, headers and body; the body as bytes, or None and its
    size when it is generated."""
    status = route.get("status", 200)
    headers = [tuple(h) for h in route.get("headers", [])]
    size = route.get("generated")
    body = None
    if "body_hex" in route:
        body = bytes.fromhex(route["body_hex"])
    elif size is None:
        body = route.get("body", "").encode("utf-8")
    if route.get("padding"):
        padding = route["padding"]
        filler = b"<div class=\"pad\">filler</div>\n"
        body = (filler * (padding // len(filler) + 1))[:padding] + body
    if route.get("gzip"):
        body = gzip.compress(body if size is None else generated(0, size), compresslevel=1)
        size = None
        headers.append(("Content-Encoding", "gzip"))
    return status, headers, body, size


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        forum = self.server.forum
        config = forum.config()
        # The target as sent: http.server folds a leading "//" into "/".
        target = self.requestline.split(" ")[1]
        forum.log(self.server.server_address[1], self.client_address[1], self.command, target,
                  self.headers.items())
        forum.send_unsolicited(target)
        route = forum.route(config, target)
        if route.get("fault") == "drop-reused" and getattr(self, "answered", 0):
            self.close_connection = True
            return
        if "unsolicited_hex" in route:
            # Held before the response goes, which is before the client can ask for the target.
            self.server.forum.hold_unsolicited(route["unsolicited_when"], self.connection,
                                               bytes.fromhex(route["unsolicited_hex"]))
        self.respond(route)
        self.answered = getattr(self, "answered", 0) + 1
        close_every = config.get("close_every")
        if close_every and self.answered % close_every == 0:
            self.close_connection = True

    def do_CONNECT(self):
        """A tunnel to a port of this machine, as an https proxy opens one."""
        self.server.forum.log(self.server.server_address[1], self.client_address[1],
                              self.command, self.path, self.headers.items())
        self.close_connection = True
        try:
            upstream = socket.create_connection(("127.0.0.1", int(self.path.rpartition(":")[2])))
        except (OSError, ValueError):
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        with upstream:
            ends = [self.connection, upstream]
            while True:
                readable, _, _ = select.select(ends, [], [], 30)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(CHUNK)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)

    def respond(self, route):
        if "records_hex" in route:
            for index, record in enumerate(route["records_hex"]):
                if index and route.get("record_pause_ms"):
                    time.sleep(route["record_pause_ms"] / 1000)
                self.wfile.write(bytes.fromhex(record))
                self.wfile.flush()
            self.close_connection = route.get("fault") == "close"
            return
        status, headers, body, size = answer(route)
        length = size if size is not None else len(body)
        fault = route.get("fault")
        send_length = length // 2 if fault in ("reset", "short", "stall") else length
        head = "HTTP/1.1 %d %s\r\n" % (status, self.responses_text(status))
        names = {name.lower() for name, _ in headers}
        if not ({"content-length", "transfer-encoding"} & names or route.get("no_length")):
            headers.append(("Content-Length", str(length)))
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        head = head.encode("utf-8")
        if fault == "trickle":
            self.wfile.write(head)
            for at in range(0, length, 2):
                end = min(at + 2, length)
                self.wfile.write(body[at:end] if size is None else generated(at, end))
                self.wfile.flush()
                time.sleep(0.25)
            return
        # Head and the first part of the body in one write: separate writes meet
        # Nagle's algorithm and delayed acknowledgements, 40 ms a request.
        if size is None:
            self.wfile.write(head + body[:send_length])
        else:
            first = min(send_length, CHUNK)
            self.wfile.write(head + generated(0, first))
            sent = first
            while sent < send_length:
                end = min(send_length, sent + CHUNK)
                self.wfile.write(generated(sent, end))
                sent = end
        self.wfile.flush()
        if fault == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
        elif fault == "short" or fault == "close" or route.get("no_length"):
            self.close_connection = True
        elif fault == "stall":
            time.sleep(route.get("stall_seconds", 30))
            self.close_connection = True
        if route.get("close_notify") and isinstance(self.connection, ssl.SSLSocket):
            self.close_connection = True
            try:
                self.connection.settimeout(5)
                self.connection.unwrap()  # sends close_notify, then waits for the client's
            except (OSError, ValueError):
                pass  # the client closed first

    @staticmethod
    def responses_text(status):
        return http.server.BaseHTTPRequestHandler.responses.get(status, ("Unknown",))[0]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


class Forum:
    def __init__(self, routes_path, log_path):
        self.routes_path = routes_path
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.unsolicited_lock = threading.Lock()
        self.unsolicited = {}  # target -> [(connection, bytes)]

    def log(self, port, client_port, method, target, headers):
        entry = {
            "port": port,
            "client_port": client_port,
            "method": method,
            "target": target,
            "headers": [[k, v] for k, v in headers],
        }
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def route(self, config, target):
        routes = config.get("routes", {})
        route = routes.get(target)
        if route is None and target.startswith("http://"):
            route = routes.get("/" + target.split("://", 1)[1].split("/", 1)[-1])
        return route if route is not None else {"status": 404, "body": "not found"}

    def hold_unsolicited(self, target, connection, data):
        with self.unsolicited_lock:
            self.unsolicited.setdefault(target, []).append((connection, data))

    def send_unsolicited(self, target):
        with self.unsolicited_lock:
            held = self.unsolicited.pop(target, [])
        for connection, data in held:
            try:
                connection.sendall(data)
                # Until the client's system has acknowledged every byte (SIOCOUTQ).
                deadline = time.monotonic() + 10
                while (struct.unpack("i", fcntl.ioctl(connection.fileno(), termios.TIOCOUTQ,
                                                      b"\0" * 4))[0] > 0
                       and time.monotonic() < deadline):
                    time.sleep(0.001)
            except OSError:
                pass  # the client closed that connection already

    def config(self):
        try:
            with open(self.routes_path, encoding="utf-8") as routes:
                return json.load(routes)
        except FileNotFoundError:
            return {}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(directory):
    """A test authority and leaf certificates: good, expired, wronghost (signed
    by it) and untrusted (signed by an authority nobody trusts)."""
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for authority in ("ca", "rogue"):
        openssl("req", "-x509", *ec, "-keyout", authority + ".key", "-out", authority + ".pem",
                "-days", "3650", "-subj", "/CN=Sorvel test authority " + authority,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    leaves = {
        "good": ("ca", "DNS:localhost,IP:127.0.0.1", "20000101000000Z", "20991231000000Z"),
        "expired": ("ca", "DNS:localhost,IP:127.0.0.1", "20000101000000Z", "20010101000000Z"),
        "wronghost": ("ca", "DNS:other.example", "20000101000000Z", "20991231000000Z"),
        "untrusted": ("rogue", "DNS:localhost,IP:127.0.0.1", "20000101000000Z", "20991231000000Z"),
    }
    for name, (authority, names, start, end) in leaves.items():
        with open(os.path.join(directory, name + ".cnf"), "w") as config:
            config.write(
                "[ca]\ndefault_ca=test\n[test]\ndatabase=%s.index\nnew_certs_dir=.\n"
                "serial=%s.serial\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                "[any]\ncommonName=supplied\n[leaf]\nsubjectAltName=%s\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % (name, name, names))
        open(os.path.join(directory, name + ".index"), "w").close()
        with open(os.path.join(directory, name + ".serial"), "w") as serial:
            serial.write("%02X\n" % (len(name) + 16))
        openssl("req", "-new", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, cwd=directory)
        openssl("ca", "-batch", "-notext", "-config", name + ".cnf", "-extensions", "leaf",
                "-cert", authority + ".pem", "-keyfile", authority + ".key", "-in", name + ".csr",
                "-out", name + ".pem", "-startdate", start, "-enddate", end, cwd=directory)
    return list(leaves)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def serve_h2(forum, context):
    """Serves HTTP/2 over TLS on an ephemeral port, each request answered from
    the routes as the HTTP/1.1 ports answer it; returns the port."""
    import h2.config  # only this port needs python3-h2
    import h2.connection
    import h2.events
    import h2.exceptions

    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    # The error code that cuts a stream with each fault that cuts one.
    cutting = {"reset": 0, "http11-required": 0xD}

    def respond(connection, stream, route, bodies):
        status, headers, body, size = answer(route)
        body = body if size is None else generated(0, size)
        fault = route.get("fault")
        names = {name.lower() for name, _ in headers}
        if "content-length" not in names and not route.get("no_length"):
            announced = len(body) // 2 if fault == "excess-then-error" else len(body)
            headers.append(("content-length", str(announced)))
        connection.send_headers(stream, [(":status", str(status))] +
                                [(name.lower(), value) for name, value in headers])
        bodies[stream] = {
            "rest": body[:len(body) // 2] if fault in cutting else body,
            # DATA beyond a length come in a frame of their own.
            "frame": max(len(body) // 2, 1) if fault == "excess-then-error" else len(body),
            "fault": fault,
            "ending": ("close_notify" if route.get("close_notify")
                       else "close" if fault in ("close", "excess-then-error") else None),
        }

    def send_bodies(connection, bodies, secure):
        """As much of each body as the flow-control windows take; each ends with
        END_STREAM, or where it is cut with RST_STREAM a moment after its last
        DATA, so that the client has taken that DATA already, or with a frame
        that breaks the connection. How the connection is to end with a body
        that ended, if it is to."""
        ending = None
        for stream, sent in list(bodies.items()):
            while sent["rest"]:
                size = min(connection.local_flow_control_window(stream),
                           connection.max_outbound_frame_size, sent["frame"],
                           len(sent["rest"]))
                if size <= 0:
                    break
                connection.send_data(stream, sent["rest"][:size])
                sent["rest"] = sent["rest"][size:]
            if sent["rest"]:
                continue
            if sent["fault"] in cutting:
                secure.sendall(connection.data_to_send())
                time.sleep(0.2)
                connection.reset_stream(stream, error_code=cutting[sent["fault"]])
            elif sent["fault"] == "excess-then-error":
                # No END_STREAM; in the same record a WINDOW_UPDATE on stream
                # 4, which the client has not opened: a connection error.
                secure.sendall(connection.data_to_send() +
                               struct.pack(">I", 4)[1:] + bytes([8, 0]) +
                               struct.pack(">II", 4, 1))
            else:
                connection.end_stream(stream)
            ending = ending or sent["ending"]
            del bodies[stream]
        return ending

    def serve_connection(plain, client):
        try:
            with context.wrap_socket(plain, server_side=True) as secure:
                if secure.selected_alpn_protocol() != "h2":
                    # What a client asks for again over HTTP/1.1, as
                    # HTTP_1_1_REQUIRED bids it.
                    Handler(secure, client, types.SimpleNamespace(
                        forum=forum, server_address=("127.0.0.1", port)))
                    return
                connection = h2.connection.H2Connection(
                    h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
                connection.initiate_connection()
                bodies = {}  # stream -> what of its answer is still to send, and how
                answered = 0
                while True:
                    secure.sendall(connection.data_to_send())
                    data = secure.recv(65536)
                    if not data:
                        return
                    for event in connection.receive_data(data):
                        if isinstance(event, h2.events.RequestReceived):
                            fields = dict(event.headers)
                            target = fields[":path"]
                            forum.log(port, client[1], fields[":method"], target,
                                      [(k, v) for k, v in event.headers if not k.startswith(":")])
                            route = forum.route(forum.config(), target)
                            if route.get("fault") == "drop-reused" and answered:
                                return
                            answered += 1
                            respond(connection, event.stream_id, route, bodies)
                    ending = send_bodies(connection, bodies, secure)
                    if ending:
                        # No GOAWAY: a close_notify and the TCP close, or a
                        # PING a moment later and the TCP close alone.
                        secure.sendall(connection.data_to_send())
                        if ending == "close":
                            time.sleep(0.05)
                            connection.ping(b"sorvel!!")
                            secure.sendall(connection.data_to_send())
                            return
                        secure.settimeout(5)
                        try:
                            secure.unwrap()
                        except (OSError, ValueError):
                            pass
                        return
        except (OSError, h2.exceptions.H2Error):
            pass  # clients that hang up early are part of the tests

    def accept():
        while True:
            plain, client = listener.accept()
            threading.Thread(target=serve_connection, args=(plain, client), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return port


def main():
    args = sys.argv[1:]
    tls_directory = None
    if "--tls" in args:
        index = args.index("--tls")
        tls_directory = args[index + 1]
        del args[index:index + 2]
    routes_path, log_path = args
    forum = Forum(routes_path, log_path)

    plain = Server(("127.0.0.1", 0), Handler)
    plain.forum = forum
    serve(plain)
    ports = {"http": plain.server_address[1], "tls": {}}
    if tls_directory:
        for name in make_certificates(tls_directory):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(tls_directory, name + ".pem"),
                                    os.path.join(tls_directory, name + ".key"))
            secure = Server(("127.0.0.1", 0), Handler)
            secure.socket = context.wrap_socket(secure.socket, server_side=True)
            secure.forum = forum
            serve(secure)
            ports["tls"][name] = secure.server_address[1]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_directory, "good.pem"),
                                os.path.join(tls_directory, "good.key"))
        context.set_alpn_protocols(["h2", "http/1.1"])
        ports["tls"]["h2"] = serve_h2(forum, context)
    print(json.dumps(ports), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
