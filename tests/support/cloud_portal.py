#!/usr/bin/env python3
"""Test stand-in for the cloud log portal, over HTTPS.

It answers the two requests of the cloud log download:
  GET /reportpod/logs/list?apiUsername&apiPassword&type=hour&start&limit&startDate&endDate
  GET /reportpod/logs/download?apiUsername&apiPassword&type=hour&items=<date>
from the file portal.json in --dir, which the test rewrites between runs and
which is read again for every request:
  {"username": "...", "password": "...",
   "hours": [{"date": <ms>, "name": "<entry name>", "data": "<log text>",
              "failures": <n>,     # answer 500 to the first n downloads
              "stall": true,       # send half the archive, then nothing
              "empty": true}],     # answer 200 with no bytes
   "list_answer": "...",    # optional: the body of every list answer
   "generation": <n>}       # a new value starts the download counts anew
Wrong credentials get 401. A list names the hours with
startDate <= date < endDate, in date order: "total" counts them all, "items"
holds at most "limit" of them. Archives have the portal's shape: stored
entries with data descriptors, made by Unix 4.5, no comment.

It also stands in for the update server and the heartbeat receiver:
  GET /update                answers update_reply.txt in --dir (404 without it)
  GET /update-redirect-http  redirects to /update on the plain HTTP port
  PUT /heartbeat             stores the body as heartbeat.body in --dir
With --http-port the same answers are given over plain HTTP on that port.

Every request is appended to requests.log in --dir as its path and query,
one per line, before it is answered.

With --proxy-port it is also an explicit HTTP proxy that tunnels CONNECT
requests (to any loopback port) and logs each as
"CONNECT <target> <Proxy-Authorization value>" in requests.log.
"""

import argparse
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MADE_BY_UNIX_45 = 0x032D
VERSION_PLAIN = 10
FLAG_DATA_DESCRIPTOR = 8
EXTERNAL_ATTRIBUTES = 0x11200000
DOS_TIME_AND_DATE = 0x5A8C6A40


def portal_zip(name, data):
    """One stored entry with a data descriptor, as the portal writes it."""
    name_bytes = name.encode("utf-8")
    crc = zlib.crc32(data) & 0xFFFFFFFF
    local = struct.pack("<IHHHIIIIHH", 0x04034B50, VERSION_PLAIN, FLAG_DATA_DESCRIPTOR, 0,
                        DOS_TIME_AND_DATE, 0, 0, 0, len(name_bytes), 0)
    descriptor = struct.pack("<IIII", 0x08074B50, crc, len(data), len(data))
    body = local + name_bytes + data + descriptor
    central = struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, MADE_BY_UNIX_45, VERSION_PLAIN,
                          FLAG_DATA_DESCRIPTOR, 0, DOS_TIME_AND_DATE, crc, len(data),
                          len(data), len(name_bytes), 0, 0, 0, 0, EXTERNAL_ATTRIBUTES,
                          0) + name_bytes
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return body + central + end


class Portal:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.downloads = {}  # date -> download requests so far
        self.generation = None

    def config(self):
        with open(os.path.join(self.directory, "portal.json"), encoding="utf-8") as f:
            return json.load(f)

    def record(self, line):
        with self.lock:
            with open(os.path.join(self.directory, "requests.log"), "a",
                      encoding="utf-8") as f:
                f.write(line + "\n")

    def count_download(self, generation, date):
        with self.lock:
            if generation != self.generation:
                self.generation = generation
                self.downloads = {}
            self.downloads[date] = self.downloads.get(date, 0) + 1
            return self.downloads[date]


class Handler(BaseHTTPRequestHandler):
    portal = None

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        self.portal.record("PUT " + self.path)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path != "/heartbeat":
            self.answer(404, b'{"error":"no such path"}')
            return
        with open(os.path.join(self.portal.directory, "heartbeat.body.tmp"), "wb") as f:
            f.write(body)
        os.rename(os.path.join(self.portal.directory, "heartbeat.body.tmp"),
                  os.path.join(self.portal.directory, "heartbeat.body"))
        self.answer(200, b"stored", "text/plain")

    def do_GET(self):
        self.portal.record(self.path)
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/update":
            try:
                with open(os.path.join(self.portal.directory, "update_reply.txt"), "rb") as f:
                    self.answer(200, f.read(), "text/plain")
            except FileNotFoundError:
                self.answer(404, b"no update information", "text/plain")
            return
        if url.path == "/update-redirect-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/update" % self.portal.http_port)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        config = self.portal.config()
        if (query.get("apiUsername") != config.get("username")
                or query.get("apiPassword") != config.get("password")):
            self.answer(401, b'{"error":"unauthorized"}')
            return
        hours = sorted(config.get("hours", []), key=lambda h: h["date"])
        if url.path == "/reportpod/logs/list" and "list_answer" in config:
            self.answer(200, config["list_answer"].encode())
        elif url.path == "/reportpod/logs/list":
            start, end = int(query["startDate"]), int(query["endDate"])
            listed = [h for h in hours if start <= h["date"] < end]
            items = [{"date": h["date"], "type": "hour"} for h in listed[:int(query["limit"])]]
            body = json.dumps({"total": len(listed), "start": 0, "items": items})
            self.answer(200, body.encode())
        elif url.path == "/reportpod/logs/download":
            date = int(query["items"])
            hour = next((h for h in hours if h["date"] == date), None)
            if hour is None:
                self.answer(404, b'{"error":"no such hour"}')
                return
            if self.portal.count_download(config.get("generation"), date) <= hour.get("failures", 0):
                self.answer(500, b'{"error":"try again"}')
                return
            if hour.get("empty"):
                self.answer(200, b"", "application/zip")
                return
            archive = portal_zip(hour["name"], hour["data"].encode("utf-8"))
            if hour.get("stall"):
                self.send_response(200)
                self.send_header("Content-Type", "application/zip")
                self.send_header("Content-Length", str(len(archive)))
                self.end_headers()
                self.wfile.write(archive[:len(archive) // 2])
                self.wfile.flush()
                while True:
                    time.sleep(3600)
            self.answer(200, archive, "application/zip")
        else:
            self.answer(404, b'{"error":"no such path"}')


class ProxyHandler(socketserver.StreamRequestHandler):
    portal = None

    def handle(self):
        request = self.rfile.readline().decode("latin-1").split()
        authorization = ""
        while True:
            line = self.rfile.readline().decode("latin-1").strip()
            if not line:
                break
            name, _, value = line.partition(":")
            if name.lower() == "proxy-authorization":
                authorization = value.strip()
        if len(request) < 2 or request[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
            return
        self.portal.record("CONNECT %s %s" % (request[1], authorization))
        host, _, port = request[1].rpartition(":")
        upstream = socket.create_connection((host, int(port)))
        # The client speaks only after this answer, so nothing waits in
        # rfile's buffer: the sockets can be relayed directly.
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        sockets = [self.connection, upstream]
        while True:
            readable, _, _ = select.select(sockets, [], [])
            for source in readable:
                data = source.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if source is self.connection else self.connection).sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--proxy-port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    args = parser.parse_args()
    Handler.portal = Portal(args.dir)
    Handler.portal.http_port = args.http_port
    if args.http_port:
        plain = ThreadingHTTPServer(("127.0.0.1", args.http_port), Handler)
        plain.daemon_threads = True
        threading.Thread(target=plain.serve_forever, daemon=True).start()
    if args.proxy_port:
        ProxyHandler.portal = Handler.portal
        proxy = socketserver.ThreadingTCPServer(("127.0.0.1", args.proxy_port), ProxyHandler)
        proxy.daemon_threads = True
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    # Every port is ours now: the test waits for this file, not for a
    # connection, which another run's server on a reused port could accept.
    ready = os.path.join(args.dir, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready + ".tmp", ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
