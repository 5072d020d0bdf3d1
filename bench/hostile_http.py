#!/usr/bin/env python3
"""Measures what anonymous hostile clients cost the server, on loopback only.

    bench/hostile_http.py build/release/crm-server [--slow]

Starts the given server binary in a temporary directory and prints one line
per figure:
  - RSS while 40 connections without a token each send all but the last byte
    of an 8 MiB - 1 body to /api/customers, and how many were answered 401;
  - bytes spooled to TMPDIR while one connection without a token sends
    64 MiB of a declared 256 MiB import;
  - with the descriptor limit at 512 (prlimit), whether new clients are still
    answered while 600 idle connections are open;
  - RSS while 400 clients that never read ask a static file for the range
    0-0 12,000 times over (a 48 KB head);
  - with --slow: how many of 400 connections that stop half-way through
    their request head are still open after 35 s.
Against the HTTP layer's targets (anonymous input keeps the server within
64 MiB above idle per 100 connections; a fresh GET /healthz answers 200
within 1 s during any of these), each with its peak RSS above idle and the
time a fresh /healthz took in the middle of it:
  - chunked login bodies: one chunk line "4;a=" followed by 1 GiB; 20
    connections with 64 MiB of chunk extension each; 64 MiB of trailer
    fields; 100 connections each sending chunk extension until cut off;
    100 connections each holding 60 KiB of chunk extension, and 100 each
    holding a 60 KiB head, just below the cuts;
  - with the descriptor limit at 512, 600 connections trickling a login body
    one byte every 10 s, for 30 s (100 s with --slow), /healthz every 2 s.
Every loop is bounded; the server is killed at the end.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Server:
    def __init__(self, binary, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="crm-hostile-")
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp)
        os.makedirs(os.path.join(self.dir, "frontend"))
        with open(os.path.join(self.dir, "frontend", "index.html"), "w") as f:
            f.write("<p>index</p>")
        with open(os.path.join(self.dir, "frontend", "big.bin"), "wb") as f:
            f.write(bytes(range(256)) * 256)  # 64 KiB
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port), JWT_SECRET="k" * 32, ADMIN_PASSWORD="pw",
                   TMPDIR=self.tmp)
        cmd = [os.path.abspath(binary)]
        if nofile:
            cmd = ["prlimit", f"--nofile={nofile}:{nofile}"] + cmd
        self.proc = subprocess.Popen(cmd, cwd=self.dir, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        time.sleep(0.3)

    def connect(self, timeout=5):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def rss(self):
        return rss_mib(self.proc.pid)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_status(sock, timeout=5):
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def unauthenticated_bodies(binary):
    srv = Server(binary)
    try:
        idle = srv.rss()
        # Each declares 8 MiB - 1 and holds back the last byte, so that a
        # server that reads bodies before the token check keeps them all.
        size = 8 * 1024 * 1024 - 1
        head = (f"POST /api/customers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {size}\r\n\r\n").encode()
        chunk = b"a" * 65536
        socks, statuses = [], []

        def send(s):
            try:
                s.sendall(head)
                left = size - 1
                while left > 0:
                    n = s.send(chunk[:min(left, len(chunk))])
                    left -= n
            except OSError:
                pass

        threads = []
        for _ in range(40):
            s = srv.connect(timeout=30)
            socks.append(s)
            t = threading.Thread(target=send, args=(s,))
            t.start()
            threads.append(t)
        for t in threads:
            t.join(60)
        time.sleep(1.0)
        peak = srv.rss()
        for s in socks:
            statuses.append(read_status(s))
        print(f"40 unauthenticated 8 MiB-1 bodies (last byte held back): RSS idle {idle:.1f} MiB, with bodies {peak:.1f} MiB; "
              f"answered 401: {statuses.count(401)}/40")
        for s in socks:
            s.close()
    finally:
        srv.stop()


def unauthenticated_import(binary):
    srv = Server(binary)
    try:
        s = srv.connect(timeout=30)
        s.sendall(b"POST /api/customers/import HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 268435456\r\n\r\n")
        sent = 0
        chunk = b"z" * 65536
        try:
            while sent < 64 * 1024 * 1024:
                sent += s.send(chunk)
        except OSError:
            pass
        time.sleep(0.5)
        spooled = 0
        for name in os.listdir(srv.tmp):
            try:
                spooled += os.path.getsize(os.path.join(srv.tmp, name))
            except OSError:
                pass
        status = read_status(s, timeout=2)
        print(f"unauthenticated 256 MiB import, 64 MiB sent: spooled {spooled / 2**20:.1f} MiB; "
              f"status {status or 'none'}")
        s.close()
    finally:
        srv.stop()


def idle_lockout(binary):
    srv = Server(binary, nofile=512)
    try:
        idle = []
        for _ in range(600):
            try:
                idle.append(srv.connect(timeout=2))
            except OSError:
                break
        time.sleep(0.5)
        answered, times = 0, []
        for _ in range(5):
            start = time.monotonic()
            try:
                s = srv.connect(timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                if read_status(s, timeout=5) == 200:
                    answered += 1
                    times.append(time.monotonic() - start)
                s.close()
            except OSError:
                pass
        worst = f"{max(times) * 1000:.0f} ms" if times else "n/a"
        print(f"descriptor limit 512, {len(idle)} idle connections: new clients answered {answered}/5 "
              f"(slowest {worst})")
        for s in idle:
            s.close()
    finally:
        srv.stop()


def range_amplification(binary):
    srv = Server(binary)
    try:
        idle = srv.rss()
        ranges = ",".join(["0-0"] * 12000)
        req = f"GET /static/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes={ranges}\r\n\r\n".encode()
        socks = []
        for _ in range(400):
            s = srv.connect(timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(req)
            socks.append(s)
        time.sleep(2.0)
        peak = srv.rss()
        s = socks[0]
        s.settimeout(5)
        head = s.recv(200).split(b"\r\n")[0].decode(errors="replace")
        print(f"400 non-reading clients, 12,000 ranges each ({len(req) // 1000} KB request): "
              f"RSS idle {idle:.1f} MiB, with them {peak:.1f} MiB; reply: {head}")
        for s in socks:
            s.close()
    finally:
        srv.stop()


def slow_heads(binary):
    srv = Server(binary)
    try:
        socks = []
        for _ in range(400):
            s = srv.connect(timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            socks.append(s)
        time.sleep(35)
        still = 0
        for s in socks:
            s.setblocking(False)
            try:
                still += s.recv(1) != b""
            except BlockingIOError:
                still += 1
            except OSError:
                pass
            s.close()
        print(f"400 half-sent heads: {still} still open after 35 s")
    finally:
        srv.stop()


class PeakRss:
    """Samples the server's RSS every 20 ms until stopped; keeps the peak."""

    def __init__(self, srv):
        self.srv, self.peak, self.done = srv, srv.rss(), False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                self.peak = max(self.peak, self.srv.rss())
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


def health(srv, timeout=10):
    """A fresh GET /healthz: (status, seconds)."""
    start = time.monotonic()
    try:
        s = srv.connect(timeout=timeout)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        status = read_status(s, timeout=timeout)
        s.close()
    except OSError:
        status = 0
    return status, time.monotonic() - start


CHUNKED_LOGIN = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")


def stream(sock, prefix, total, piece=b"a" * 65536):
    """Sends prefix, then up to `total` bytes of `piece`, until the server
    stops taking them; returns the bytes sent."""
    sent = 0
    try:
        sock.sendall(prefix)
        while sent < total:
            sent += sock.send(piece[:min(len(piece), total - sent)])
    except OSError:
        pass
    return sent


def chunked_attack(binary, label, connections, prefix, total, piece=b"a" * 65536):
    srv = Server(binary)
    try:
        idle = srv.rss()
        sampler = PeakRss(srv)
        socks = [srv.connect(timeout=10) for _ in range(connections)]
        sent = [0] * connections

        def run(i):
            sent[i] = stream(socks[i], prefix, total, piece)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(connections)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        status, took = health(srv)
        for t in threads:
            t.join(120)
        answers = [read_status(s, timeout=2) for s in socks]
        peak = sampler.stop()
        allowed = 64 * -(-connections // 100)
        print(f"{label}: RSS idle {idle:.1f} MiB, peak +{peak - idle:.1f} MiB (target <= {allowed} MiB); "
              f"client sent {max(sent) / 2**20:.2f} MiB/connection (past the answer: drained); "
              f"answers {sorted(set(answers))}; "
              f"fresh /healthz {status} in {took * 1000:.0f} ms (target 200 within 1000 ms)")
        for s in socks:
            s.close()
    finally:
        srv.stop()


def chunked_framing(binary):
    chunk_ext = CHUNKED_LOGIN + b"4;a="
    chunked_attack(binary, "chunk line '4;a=' + 1 GiB", 1, chunk_ext, 1 << 30)
    chunked_attack(binary, "20 connections x 64 MiB of chunk extension", 20, chunk_ext, 64 << 20)
    trailer = CHUNKED_LOGIN + b"2\r\n{}\r\n0\r\n"
    field = b"X-Trailer: " + b"t" * 100 + b"\r\n"
    chunked_attack(binary, "64 MiB of trailer fields", 1, trailer, 64 << 20, field * 600)
    chunked_attack(binary, "100 connections of chunk extension until cut", 100, chunk_ext, 64 << 20)
    chunked_attack(binary, "100 connections holding 60 KiB of chunk extension", 100, chunk_ext, 60 << 10)
    big_head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
    chunked_attack(binary, "100 connections holding a 60 KiB head", 100, big_head, 60 << 10)


def trickle_lockout(binary, seconds):
    srv = Server(binary, nofile=512)
    try:
        idle = srv.rss()
        sampler = PeakRss(srv)
        head = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1000\r\n\r\n{")
        socks = []
        for _ in range(600):
            try:
                s = srv.connect(timeout=2)
                s.sendall(head)
                socks.append(s)
            except OSError:
                break
        start, next_byte, results = time.monotonic(), time.monotonic() + 10, []
        while time.monotonic() - start < seconds:
            time.sleep(2)
            results.append(health(srv, timeout=5))
            if time.monotonic() >= next_byte:
                for s in socks:
                    try:
                        s.send(b" ", socket.MSG_DONTWAIT)
                    except OSError:
                        pass
                next_byte += 10
        peak = sampler.stop()
        ok = [t for st, t in results if st == 200]
        worst = f"{max(t for _, t in results) * 1000:.0f} ms" if results else "n/a"
        print(f"descriptor limit 512, {len(socks)} logins trickling 1 byte/10 s for {seconds} s: fresh /healthz "
              f"answered 200 {len(ok)}/{len(results)}, slowest {worst} (target 200 within 1000 ms); "
              f"RSS peak +{peak - idle:.1f} MiB")
        for s in socks:
            s.close()
    finally:
        srv.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    unauthenticated_bodies(binary)
    unauthenticated_import(binary)
    idle_lockout(binary)
    range_amplification(binary)
    chunked_framing(binary)
    trickle_lockout(binary, 100 if "--slow" in sys.argv[2:] else 30)
    if "--slow" in sys.argv[2:]:
        slow_heads(binary)


if __name__ == "__main__":
    main()
