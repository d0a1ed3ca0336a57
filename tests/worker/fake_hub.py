#!/usr/bin/env python3
"""A loopback server speaking the model Hub's resolve protocol, for the download tests.

Serves ROOT/<org>/<name>/<file>. model.bin is a large file: its resolve URL answers with a
redirect to /cdn/<sha256> and X-Linked-Etag / X-Linked-Size; other files answer directly with
their git blob SHA-1 as ETag. Prints "PORT <n>" once listening; logs each request to --log.

Modes: normal; interrupt-once (the first model.bin transfer breaks off halfway); interrupt (every
model.bin transfer breaks off after 1000 bytes); wrong-size (model.bin's announced size is 7
bytes too large); corrupt (model.bin's bytes differ from its SHA-256); slow (model.bin's bytes
arrive in 20 pieces over about a second, so that transfers overlap). --rate paces every
model.bin transfer to that many bytes a second, so a download can be watched while it runs.
"""
import argparse
import hashlib
import http.server
import json
import os
import sys
import threading
import time

args = None
state = {"cdn_gets": 0}
lock = threading.Lock()


def commit_of(repo):
    return hashlib.sha1(repo.encode()).hexdigest()


def git_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def record(self):
        if args.log:
            with lock, open(args.log, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))

    def send(self, status, headers=(), body=b"", head=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def not_found(self, head, code="RepoNotFound"):
        self.send(404, [("X-Error-Code", code)], b'{"error": "not found"}', head)

    def do_HEAD(self):
        self.handle_any(True)

    def do_GET(self):
        self.handle_any(False)

    def handle_any(self, head):
        self.record()
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[:2] == ["api", "models"] and len(parts) == 6 and parts[4] == "revision":
            return self.api(parts[2] + "/" + parts[3], head)
        if len(parts) == 5 and parts[2] == "resolve":
            return self.resolve(parts[0] + "/" + parts[1], parts[3], parts[4], head)
        if len(parts) == 4 and parts[0] == "cdn":
            return self.cdn(parts[1] + "/" + parts[2], parts[3], head)
        self.not_found(head)

    def repo_dir(self, repo):
        d = os.path.join(args.root, repo)
        return d if os.path.isdir(d) else None

    def api(self, repo, head):
        d = self.repo_dir(repo)
        if not d:
            return self.not_found(head)
        body = json.dumps({"id": repo, "sha": commit_of(repo),
                           "siblings": [{"rfilename": f} for f in sorted(os.listdir(d))]})
        self.send(200, [("Content-Type", "application/json")], body.encode(), head)

    def resolve(self, repo, rev, name, head):
        d = self.repo_dir(repo)
        if not d or rev not in ("main", commit_of(repo)):
            return self.not_found(head)
        path = os.path.join(d, name)
        if not os.path.isfile(path):
            return self.not_found(head, "EntryNotFound")
        data = open(path, "rb").read()
        common = [("X-Repo-Commit", commit_of(repo))]
        if name == "model.bin":
            size = len(data) + (7 if args.mode == "wrong-size" else 0)
            sha = hashlib.sha256(data).hexdigest()
            host = self.headers.get("Host")
            return self.send(302, common + [
                ("Location", "http://%s/cdn/%s:%s/%s" % (host, repo, name, sha)),
                ("X-Linked-Etag", '"%s"' % sha), ("X-Linked-Size", str(size))], b"", head)
        self.send(200, common + [("ETag", '"%s"' % git_sha1(data))], data, head)

    def cdn(self, repo_and_file, sha, head):
        org, rest = repo_and_file.split("/", 1)
        name, _, fname = rest.partition(":")
        d = self.repo_dir(org + "/" + name)
        if not d:
            return self.not_found(head)
        data = open(os.path.join(d, fname), "rb").read()
        if args.mode == "corrupt":
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        with lock:
            state["cdn_gets"] += 1
            first = state["cdn_gets"] == 1
        status = 206 if start else 200
        headers = [("Content-Length", str(len(data) - start))]
        if start:
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
        cut = None
        if args.mode == "interrupt":
            cut = 1000
        elif args.mode == "interrupt-once" and first:
            cut = (len(data) - start) // 2
        if args.rate and not head and cut is None:
            return self.send_paced(status, headers, data[start:])
        if args.mode == "slow" and not head:
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            body = data[start:]
            step = len(body) // 20 + 1
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
            return
        if cut is None or head:
            return self.send(status, headers, data[start:], head)
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data[start:start + cut])
        self.wfile.flush()
        self.close_connection = True

    def send_paced(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        chunk = max(1, args.rate // 20)
        for at in range(0, len(body), chunk):
            self.wfile.write(body[at:at + chunk])
            self.wfile.flush()
            time.sleep(0.05)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--mode", default="normal")
    p.add_argument("--log")
    p.add_argument("--rate", type=int, default=0)
    args = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
