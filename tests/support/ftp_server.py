#!/usr/bin/env python3
"""A real FTP server for the FTP log source tests: pyftpdlib on a loopback
port, one user with full rights on one directory, passive ports from the
system. Started and killed by tests/support/ftp_server.cpp."""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--send-limit", type=int, default=0)
    args = parser.parse_args()
    logging.basicConfig(filename=args.log, level=logging.INFO)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "test FTP server ready"
    if args.send_limit > 0:
        # Files go out at this many bytes per second at most.
        handler.dtp_handler = ThrottledDTPHandler
        handler.dtp_handler.write_limit = args.send_limit
    server = FTPServer(("127.0.0.1", args.port), handler)
    # The port is ours now: the test waits for this file, not for a
    # connection, which another run's server on a reused port could accept.
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(args.ready + ".tmp", args.ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
