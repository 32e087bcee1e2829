#!/usr/bin/env python3
"""A real FTP server for the FTP log source tests: pyftpdlib on a loopback
port, one user with full rights on one directory, passive ports from the
system. Started and killed by tests/support/ftp_server.cpp.

Faults a test may ask for, each at the first file sent (RETR) only:
  --cut-data-after N     the data connection is closed after N bytes; the
                         session goes on (426 on the control connection)
  --exit-after N         the whole server dies after N bytes were sent, as
                         when its process is killed mid-transfer
  --exit-after-transfer  the whole server dies once the file was sent whole,
                         before its "226": the control connection drops
                         after a complete transfer
A test restarts the server on the same port to end its downtime."""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def hooked_dtp(base, args):
    """A data channel class over `base` that makes the faults asked for."""
    state = {"armed": True}

    class HookedDTP(base):
        def _first_retr(self):
            return state["armed"] and not self.receive and self.cmd == "RETR"

        def send(self, data):
            sent = super().send(data)
            if self._first_retr():
                if args.exit_after and self.tot_bytes_sent >= args.exit_after:
                    os._exit(3)
                if args.cut_data_after and self.tot_bytes_sent >= args.cut_data_after:
                    state["armed"] = False
                    self.handle_close()
            return sent

        def close(self):
            whole = not self._closed and self._first_retr() and len(self.producer_fifo) == 0
            if whole and args.exit_after_transfer and getattr(self, "transfer_finished", False):
                os._exit(3)
            super().close()

    return HookedDTP


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--send-limit", type=int, default=0)
    parser.add_argument("--cut-data-after", type=int, default=0)
    parser.add_argument("--exit-after", type=int, default=0)
    parser.add_argument("--exit-after-transfer", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(filename=args.log, level=logging.INFO)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "test FTP server ready"
    base = DTPHandler
    if args.send_limit > 0:
        # Files go out at this many bytes per second at most.
        base = ThrottledDTPHandler
        base.write_limit = args.send_limit
    if args.cut_data_after or args.exit_after or args.exit_after_transfer:
        # Bytes are counted as they are sent, which sendfile would bypass.
        handler.use_sendfile = False
        handler.dtp_handler = hooked_dtp(base, args)
    else:
        handler.dtp_handler = base
    server = FTPServer(("127.0.0.1", args.port), handler)
    # The port is ours now: the test waits for this file, not for a
    # connection, which another run's server on a reused port could accept.
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(args.ready + ".tmp", args.ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
