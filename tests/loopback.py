"""A real HTTP (or HTTPS) server on 127.0.0.1 for the tests of the network clients:
it answers GETs from a route table the test fills.

It writes nothing to the process's stdout or stderr: a handler's error (a client
that went away mid-answer) is kept in `errors`, not printed, since its daemon
threads may still be answering when the interpreter exits, and a write from one
of them then can hold the stream's buffer as the interpreter flushes it (a fatal
error in the processes the tests start, whose streams are buffered). And it
stops at the interpreter's exit, once the exit handlers registered after it
have run: no request is taken while the interpreter finalizes."""
import atexit
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server:
    """Answers GETs from a route table: path (with query) -> (status, body, content type),
    or -> a function that answers through the request handler itself. `release`
    is set when the server is reset or closed, ending answers that wait for it."""

    def __init__(self, tls_context=None):
        self.routes = {}
        self.requests = []  # (path, headers) per request
        self.release = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                route = server.routes.get(self.path, (404, b"not found", "text/plain"))
                if callable(route):
                    try:
                        route(self)
                    except OSError:  # the client went away
                        pass
                    return
                status, body, ctype = route
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Quiet(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                server.errors.append(repr(sys.exc_info()[1]))

        self.errors = []
        self.httpd = Quiet(("127.0.0.1", 0), Handler)
        scheme = "http"
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.base = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        self.closed = False
        self.pid = os.getpid()
        atexit.register(self.close)

    def url(self, path):
        return self.base + path

    def serve(self, path, body, status=200, ctype="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode() if ctype == "application/json" else body.encode()
        self.routes[path] = (status, body, ctype)
        return self.url(path)

    def answer(self, path, respond):
        """Serves `path` with `respond(handler)`."""
        self.routes[path] = respond
        return self.url(path)

    def count(self, path):
        return sum(1 for p, _ in self.requests if p == path)

    def reset(self):
        self.release.set()
        self.release = threading.Event()
        self.routes.clear()
        self.requests.clear()

    def close(self):
        if self.closed or os.getpid() != self.pid:  # a forked child has no thread serving
            return
        self.closed = True
        atexit.unregister(self.close)
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
