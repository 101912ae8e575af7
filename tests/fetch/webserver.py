"""A small HTTP and HTTPS server on 127.0.0.1 for the fetch tests and the
benchmark: a CA and a server certificate made with openssl, routes that
serve an image, redirect, cut a body short, stall or demand a header, and a
count of the requests each path received.

Run alone, it serves one file over HTTPS and prints its port and CA:
    webserver.py FOLDER FILE      (FOLDER receives the CA and keys)
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def make_pki(folder):
    """Makes a CA and a certificate for 127.0.0.1 signed by it; returns (ca, cert, key) paths."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, name) for name in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                    "-subj", "/CN=boardflash test CA"], **quiet)
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


class Routes:
    """What each path answers, and how often it was asked for."""

    def __init__(self):
        self.routes = {}
        self.counts = {}
        self.headers = {}  # path -> the request headers last received
        self.lock = threading.Lock()

    def add(self, path, kind, **args):
        self.routes[path] = (kind, args)

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)


def handler_for(routes):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path
            with routes.lock:
                routes.counts[path] = routes.counts.get(path, 0) + 1
                routes.headers[path] = dict(self.headers)
            kind, args = routes.routes.get(path, ("missing", {}))
            try:
                getattr(self, "serve_" + kind)(**args)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def head(self, status, length, extra=()):
            self.send_response(status)
            self.send_header("Content-Length", str(length))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()

        def serve_missing(self):
            self.head(404, 0)

        def serve_file(self, body, need=None):
            if need and self.headers.get(need[0]) != need[1]:
                self.head(401, 0)
                return
            self.head(200, len(body), [("Content-Type", "application/octet-stream")])
            for at in range(0, len(body), 1 << 16):
                self.wfile.write(body[at:at + (1 << 16)])

        def serve_redirect(self, to):
            self.head(302, 0, [("Location", to)])

        def serve_truncated(self, body, claimed):
            self.head(200, claimed)
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True

        def serve_stall(self, body, claimed, seconds):
            """Sends the first bytes, then nothing for `seconds`."""
            self.head(200, claimed)
            self.wfile.write(body)
            self.wfile.flush()
            time.sleep(seconds)
            self.close_connection = True

    return Handler


class Server:
    """One server on 127.0.0.1, HTTPS when given a certificate; serves on a thread of its own."""

    def __init__(self, routes, cert=None, key=None):
        self.routes = routes
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(routes))
        self.httpd.daemon_threads = True
        self.scheme = "http"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    ca, cert, key = make_pki(sys.argv[1])
    routes = Routes()
    with open(sys.argv[2], "rb") as f:
        routes.add("/image.bin", "file", body=f.read())
    server = Server(routes, cert, key)
    print(server.port, ca, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.stop()
