#!/usr/bin/env python3
"""A small HTTPS file server for the update tests, on a free loopback port.

  https_server.py ROOT CERT KEY [REQUEST_LOG]

Prints "PORT <n>" once it listens. Serves the files under ROOT; a missing file is a 404. Each
request's path and query is appended to REQUEST_LOG as a line. Query words change how a file is
sent:
  ?nolength        chunked, without a Content-Length (the client learns no total)
  ?truncate=N      announces the whole length but sends only the first N bytes, then closes
  ?trickle=N,MS    announces the whole length and sends it N bytes at a time, MS ms apart
  ?burst=F,N,MS    announces the whole length, sends the first F bytes at once, then N bytes every MS ms
  ?redirect=URL    answers 302 to URL
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if LOG:
            with LOG_LOCK, open(LOG, "a") as log:
                log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if "redirect" in query:
            self.send_response(302)
            self.send_header("Location", query["redirect"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.normpath(os.path.join(ROOT, urllib.parse.unquote(url.path).lstrip("/")))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "nolength" in query:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 16384):
                piece = data[i:i + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        if "truncate" in query:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[: int(query["truncate"][0])])
            self.wfile.flush()
            self.close_connection = True
            return
        if "trickle" in query or "burst" in query:
            if "burst" in query:
                first, size, gap = (int(x) for x in query["burst"][0].split(","))
            else:
                size, gap = (int(x) for x in query["trickle"][0].split(","))
                first = size
            self.end_headers()
            try:
                self.wfile.write(data[:first])
                self.wfile.flush()
                for i in range(first, len(data), size):
                    time.sleep(gap / 1000)
                    self.wfile.write(data[i:i + size])
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
            return
        self.end_headers()
        self.wfile.write(data)


ROOT = os.path.realpath(sys.argv[1])
LOG = sys.argv[4] if len(sys.argv) > 4 else None
LOG_LOCK = threading.Lock()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
