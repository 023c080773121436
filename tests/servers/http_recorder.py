#!/usr/bin/env python3
"""A real HTTP server on 127.0.0.1 that records every request it receives.

Each request is written to <dir>/request-N.json with its request line, its
header lines in arrival order and its body (base64), before the reply goes
out. The reply depends on --mode:
  ok       200 with a small JSON body
  pieces   200, chunked, the body in three pieces with pauses between them
  empty    200 with an empty body
  error    500 with an error text
  silent   accepts the request and never answers
  trickle  200, chunked, many one-byte pieces with pauses between them
  status-N that status (308, 404, 503 ...) with a short text
  fail-N   503 to the first N requests, then as ok
The chosen port is written to <dir>/port once the server listens.
"""
import argparse
import base64
import http.server
import json
import os
import socketserver
import threading
import time


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "ok"
    directory = "."
    counter = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, body):
        with Recorder.lock:
            Recorder.counter += 1
            n = Recorder.counter
        entry = {
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode("ascii"),
        }
        tmp = os.path.join(Recorder.directory, "request-%d.tmp" % n)
        with open(tmp, "w") as f:
            json.dump(entry, f)
        os.rename(tmp, os.path.join(Recorder.directory, "request-%d.json" % n))

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        self.record(body)
        mode = Recorder.mode
        if mode.startswith("fail-"):
            with Recorder.lock:
                mode = "status-503" if Recorder.counter <= int(mode[5:]) else "ok"
        if mode == "silent":
            time.sleep(3600)
            return
        if mode in ("pieces", "trickle"):
            pieces = [b"first", b"second", b"third"] if mode == "pieces" else [b"x"] * 20
            pause = 0.3 if mode == "pieces" else 0.2
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(pause)
                self.chunk(piece)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if mode.startswith("status-"):
            status, reply = int(mode[7:]), b"status " + mode[7:].encode()
        else:
            status, reply = {
                "ok": (200, b'{"code":0}'),
                "empty": (200, b""),
                "error": (500, b"internal error: database unavailable"),
            }[mode]
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "http://127.0.0.1:9/elsewhere")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", default="ok")
    args = parser.parse_args()
    Recorder.mode = args.mode
    Recorder.directory = args.dir
    server = Server(("127.0.0.1", 0), Recorder)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
