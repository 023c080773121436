#!/usr/bin/env python3
"""An FTP relay on 127.0.0.1 in front of a real FTP server, that cuts the
first upload after N bytes, as a line that drops does.

It passes the control connection through, rewriting the passive-mode
replies (227 and 229) so the data connections come through it too. When
the first data connection has carried --cut-after bytes towards the server,
the line drops: that data connection is reset both ways and every control
connection open then is closed, so neither side takes the cut for the end
of the file. Later connections pass whole.
The chosen port is written to <dir>/port once the relay listens.
With --stall the first upload stops moving at the cut instead, the line
up. With --truncate the first upload's data connection to the server is
reset at the cut while the client's bytes are still taken and dropped to
their end: a server that takes the reset for the end of the file answers
226 for what it got. With --log, what the client sends on the control connection is kept, to
see what crossed the line in clear text.
Usage: ftp_relay.py --target PORT --cut-after BYTES --dir DIR [--log FILE]
"""
import argparse
import os
import re
import socket
import struct
import threading

CUT = {"done": False}
STALL = {"on": False}
TRUNCATE = {"on": False}
LOCK = threading.Lock()
CONTROLS = []  # (client, server) of the control connections open now


def reset(sock):
    """Closes with a reset, as a dropped line leaves a connection. Shutting
    the reading side first wakes the relay's own thread that waits on it,
    which a close alone would leave holding the socket open."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def drop_the_line():
    with LOCK:
        controls = list(CONTROLS)
    for pair in controls:
        for s in pair:
            reset(s)


def pump(src, dst, limit=None, log=None):
    """Copies src to dst; with limit, stops after that many bytes and
    drops the line; with log, appends what passes to that file. Returns
    when src ends."""
    sent = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if log:
                with open(log, "ab") as f:
                    f.write(data)
            if limit is not None and sent + len(data) >= limit:
                dst.sendall(data[:limit - sent])
                if TRUNCATE["on"]:
                    reset(dst)
                    while src.recv(65536):
                        pass
                    return
                if STALL["on"]:
                    # The line stays up and carries nothing more.
                    threading.Event().wait()
                reset(src)
                reset(dst)
                drop_the_line()
                return
            dst.sendall(data)
            sent += len(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def data_relay(server_port, cut_after):
    """A listener for one data connection, relayed to the server's port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def run():
        client, _ = listener.accept()
        listener.close()
        server = socket.create_connection(("127.0.0.1", server_port))
        with LOCK:
            limit = None if CUT["done"] else cut_after
        to_server = threading.Thread(target=pump, args=(client, server, limit))
        to_server.start()
        pump(server, client)
        to_server.join()
        if limit is not None:
            with LOCK:
                CUT["done"] = True
        client.close()
        server.close()

    threading.Thread(target=run, daemon=True).start()
    return listener.getsockname()[1]


def control(client, target, cut_after, log):
    server = socket.create_connection(("127.0.0.1", target))
    with LOCK:
        CONTROLS.append((client, server))
    threading.Thread(target=pump, args=(client, server, None, log), daemon=True).start()
    buffer = b""
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            buffer += data
            while b"\r\n" in buffer:
                line, buffer = buffer.split(b"\r\n", 1)
                text = line.decode("latin-1")
                m = re.match(r"227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", text)
                if m:
                    port = data_relay(int(m.group(5)) * 256 + int(m.group(6)), cut_after)
                    text = "227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port // 256, port % 256)
                m = re.match(r"229 .*\(\|\|\|(\d+)\|\)", text)
                if m:
                    port = data_relay(int(m.group(1)), cut_after)
                    text = "229 Entering Extended Passive Mode (|||%d|)" % port
                client.sendall(text.encode("latin-1") + b"\r\n")
                if text.startswith("234"):
                    # AUTH TLS taken: from here on the line is TLS, passed
                    # through as it is (and its data connections go direct).
                    client.sendall(buffer)
                    pump(server, client)
                    raise OSError("relayed to the end")
    except OSError:
        pass
    client.close()
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--cut-after", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--log", help="where to append what the client sends on the control connection")
    parser.add_argument("--stall", action="store_true", help="at the cut, carry nothing more instead of dropping")
    parser.add_argument("--truncate", action="store_true", help="at the cut, reset the server's side only")
    args = parser.parse_args()
    STALL["on"] = args.stall
    TRUNCATE["on"] = args.truncate
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(os.path.join(args.dir, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
    while True:
        client, _ = listener.accept()
        threading.Thread(target=control, args=(client, args.target, args.cut_after, args.log), daemon=True).start()


if __name__ == "__main__":
    main()
