#!/usr/bin/env python3
"""FTP servers that fail on purpose, on 127.0.0.1.

--mode silent  accepts connections and never says a word
--mode drop    speaks enough FTP for an upload, then closes the control and
               data connections after the first bytes of the file
The chosen port is written to <dir>/port once the server listens.
"""
import argparse
import os
import socket
import threading
import time


def serve_silent(conn):
    time.sleep(3600)


def serve_drop(conn):
    f = conn.makefile("rwb", buffering=0)
    def reply(text):
        f.write(text.encode() + b"\r\n")
    reply("220 ready")
    data_listener = None
    while True:
        line = f.readline()
        if not line:
            return
        cmd = line.decode(errors="replace").strip().split(" ")[0].upper()
        if cmd == "USER":
            reply("331 password please")
        elif cmd == "PASS":
            reply("230 logged in")
        elif cmd == "PWD":
            reply('257 "/"')
        elif cmd in ("CWD", "TYPE"):
            reply("250 ok" if cmd == "CWD" else "200 ok")
        elif cmd == "EPSV":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            reply("229 Entering Extended Passive Mode (|||%d|)" % data_listener.getsockname()[1])
        elif cmd == "STOR":
            reply("150 go ahead")
            data, _ = data_listener.accept()
            data.recv(1024)
            data.close()
            conn.close()
            return
        else:
            reply("502 not here")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", required=True)
    args = parser.parse_args()
    handler = {"silent": serve_silent, "drop": serve_drop}[args.mode]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
