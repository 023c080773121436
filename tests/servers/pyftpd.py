#!/usr/bin/python3
"""An FTP server on 127.0.0.1 from pyftpdlib (Debian's python3-pyftpdlib),
with one user, that can leave out a command on purpose:
  --mode plain     every command pyftpdlib has
  --mode no-size   SIZE is not understood (502), as on servers without it
  --mode no-appe   APPE is not understood (502)
pyftpdlib takes a data connection that is cut for the end of the file and
answers 226, as some servers do. The chosen port is written to <dir>/port
once the server listens; uploads land in <dir>/store.
Usage: pyftpd.py --dir DIR --mode MODE [--user USER --password PASSWORD]
(the login of the tests' other FTP servers unless given)
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", default="plain")
    parser.add_argument("--user", default="logftp")
    parser.add_argument("--password", default="Qx7mK2pL9vR4tZ")
    args = parser.parse_args()
    store = os.path.join(args.dir, "store")
    os.makedirs(store, exist_ok=True)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, store, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.proto_cmds = dict(FTPHandler.proto_cmds)
    left_out = {"no-size": "SIZE", "no-appe": "APPE"}.get(args.mode)
    if left_out:
        del Handler.proto_cmds[left_out]
    logging.basicConfig(filename=os.path.join(args.dir, "protocol.log"), level=logging.INFO)
    server = FTPServer(("127.0.0.1", 0), Handler)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
