#!/usr/bin/env python3
"""A loopback stand-in for the download server, for the update-check tests.

Serves ROOT/<path> as is (404 when absent). A path whose first folder is "silent" is accepted
but never answered: the server holds the request for --hold seconds and closes it. Prints
"PORT <n>" once listening; appends "<path> <User-Agent>" for each request to --log.
"""
import argparse
import http.server
import os
import sys
import threading
import time

args = None
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def do_GET(self):
        if args.log:
            with lock, open(args.log, "a") as log:
                log.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        if self.path.startswith("/silent/"):
            time.sleep(args.hold)
            self.close_connection = True
            return
        path = os.path.realpath(os.path.join(args.root, self.path.lstrip("/")))
        if not path.startswith(os.path.realpath(args.root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--hold", type=float, default=10.0)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
