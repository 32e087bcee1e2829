#!/usr/bin/env python3
"""A real SMTP server for the e-mail tests: aiosmtpd on a loopback port,
AUTH PLAIN and LOGIN for one user, STARTTLS when given a certificate.
Started and killed by tests/support/smtp_sink.cpp.

Every message is kept in --dir as it arrived (dot-stuffing undone by the
server) in mail-N.eml, N counting from 1 in arrival order, and read back
with Python's email package into mail-N.txt ("key=value" lines) and
mail-N-part-K.bin (each leaf part's decoded bytes). Every AUTH attempt is
a line of auth.log: the mechanism, whether TLS was on, whether it passed.
"""
import argparse
import email
import email.policy
import os
import ssl
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def write_atomically(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def crlf_only(raw):
    return raw.count(b"\n") == raw.count(b"\r\n") and raw.count(b"\r") == raw.count(b"\r\n")


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "mail-%d" % self.count)
        raw = envelope.original_content
        write_atomically(base + ".eml", raw)
        message = email.message_from_bytes(raw, policy=email.policy.default)
        lines = [
            "crlf_only=%d" % crlf_only(raw),
            "tls=%d" % (session.ssl is not None),
            "authenticated=%d" % bool(session.authenticated),
            "mail_from=%s" % envelope.mail_from,
            "rcpt_tos=%s" % ",".join(envelope.rcpt_tos),
            "message_id=%s" % message.get("Message-ID", ""),
            "subject=%s" % message.get("Subject", ""),
            "defects=%d" % len(message.defects),
            # Bytes 7bit cannot carry, and whether the client announced
            # them (MAIL FROM ... BODY=8BITMIME).
            "eight_bit=%d" % any(b >= 0x80 for b in raw),
            "body_8bitmime=%d" % ("BODY=8BITMIME" in [o.upper() for o in envelope.mail_options]),
        ]
        for k, part in enumerate(message.walk()):
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            write_atomically("%s-part-%d.bin" % (base, k), payload)
            lines.append("part=%d|%s|%s|%s|%s" % (k, part.get_content_type(),
                                                  part.get_content_charset() or "",
                                                  part.get_filename() or "",
                                                  part.get("Content-Transfer-Encoding", "")))
        # The summary comes last: a test waits for it.
        write_atomically(base + ".txt", ("\n".join(lines) + "\n").encode("utf-8"))
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    auth_log = os.path.join(args.dir, "auth.log")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        with open(auth_log, "a") as f:
            f.write("AUTH %s tls=%d ok=%d\n" % (mechanism, session.ssl is not None, ok))
        return AuthResult(success=ok)

    tls_context = None
    if args.cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)
    # Without TLS, AUTH is offered in the clear: the client must still keep
    # its credentials unless told otherwise.
    controller = Controller(Handler(args.dir), hostname="127.0.0.1", port=args.port,
                            tls_context=tls_context, require_starttls=False,
                            auth_require_tls=tls_context is not None,
                            authenticator=authenticator, ident="vmtally test sink")
    controller.start()
    # The port is ours now: the test waits for this file.
    write_atomically(args.ready, str(os.getpid()).encode())
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
