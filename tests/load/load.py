#!/usr/bin/python3
"""Load test: many keep-alive clients reading and writing at once, with bulk
imports running beside them, then an exact count of what must be stored.

Starts the server binary in a fresh temporary directory on a free port,
logs in, and for --duration seconds keeps --connections connections busy
with a mix of list, read, create, update and delete requests on customers
and follow-ups, while --importers clients upload CSV files whose rows are
partly new and partly repeated (so both import counts are known in
advance). Afterwards it checks that no request failed and that the lists
and the data files hold exactly the records the acknowledged writes leave.

Prints the figures; exits with status 1 on any error or wrong count.
Standard library only; run it with Debian's /usr/bin/python3.

    tests/load/load.py --server build/release/crm-server
"""
import argparse
import asyncio
import json
import os
import random
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Connection:
    """One keep-alive HTTP/1.1 connection (answers carry Content-Length)."""

    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)

    async def request(self, method, target, headers=None, body=b""):
        if self.writer is None:
            await self.open()
        head = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
        for k, v in (headers or {}).items():
            head.append(f"{k}: {v}")
        if body or method in ("POST", "PUT"):
            head.append(f"Content-Length: {len(body)}")
        self.writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        await self.writer.drain()
        status_line = await self.reader.readline()
        if not status_line:
            raise ConnectionError("connection closed by the server")
        status = int(status_line.split()[1])
        length, close = None, False
        while True:
            line = await self.reader.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            name, value = name.strip().lower(), value.strip()
            if name == "content-length":
                length = int(value)
            elif name == "connection" and value.lower() == "close":
                close = True
        if length is None:
            raise ConnectionError(f"answer without Content-Length: {status_line!r}")
        data = await self.reader.readexactly(length)
        if close:
            self.close()
        return status, data

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


class Stats:
    def __init__(self):
        self.latency = {}  # op -> [seconds]
        self.errors = []
        self.customers_created = 0
        self.customers_deleted = 0
        self.followups_created = 0
        self.followups_deleted = 0
        self.imported = 0
        self.import_duplicates = 0
        self.imports = 0

    def add(self, op, seconds):
        self.latency.setdefault(op, []).append(seconds)

    def error(self, what):
        self.errors.append(what)


async def timed(stats, conn, op, expect, method, target, headers, body=b""):
    start = time.perf_counter()
    try:
        status, data = await conn.request(method, target, headers, body)
    except (ConnectionError, OSError, asyncio.IncompleteReadError, ValueError) as e:
        stats.error(f"{op}: {e!r}")
        conn.close()
        return None
    stats.add(op, time.perf_counter() - start)
    if status != expect:
        stats.error(f"{op}: {method} {target} answered {status}: {data[:200]!r}")
        return None
    return data


async def client(index, port, auth, deadline, stats):
    rng = random.Random(index)
    conn = Connection(port)
    mine = {"customers": [], "followups": []}
    n = 0
    while time.monotonic() < deadline:
        n += 1
        roll = rng.random()
        if roll < 0.35:
            page = rng.randint(1, 20)
            data = await timed(stats, conn, "list customers", 200, "GET",
                               f"/api/customers?page={page}&pageSize=20", auth)
            if data is not None and "total" not in json.loads(data):
                stats.error("list customers: no total")
        elif roll < 0.45:
            await timed(stats, conn, "list follow-ups", 200, "GET", "/api/followups?pageSize=20", auth)
        elif roll < 0.55 and mine["customers"]:
            cid = rng.choice(mine["customers"])
            data = await timed(stats, conn, "read customer", 200, "GET", f"/api/customers/{cid}", auth)
            if data is not None and json.loads(data)["id"] != cid:
                stats.error("read customer: another record")
        elif roll < 0.57:
            await timed(stats, conn, "customer names", 200, "GET", "/api/customers/list", auth)
        elif roll < 0.70:
            body = json.dumps({"customerName": f"load {index}-{n}", "description": f"c-{index}-{n}-{uuid.uuid4()}",
                               "statusProgress": "new"}).encode()
            data = await timed(stats, conn, "create customer", 201, "POST", "/api/customers", auth, body)
            if data is not None:
                mine["customers"].append(json.loads(data)["id"])
                stats.customers_created += 1
        elif roll < 0.78 and mine["customers"]:
            cid = rng.choice(mine["customers"])
            body = json.dumps({"statusProgress": f"step {n}"}).encode()
            await timed(stats, conn, "update customer", 200, "PUT", f"/api/customers/{cid}", auth, body)
        elif roll < 0.88 and mine["customers"]:
            cid = mine["customers"].pop(rng.randrange(len(mine["customers"])))
            if await timed(stats, conn, "delete customer", 200, "DELETE", f"/api/customers/{cid}", auth) is not None:
                stats.customers_deleted += 1
        elif roll < 0.94:
            body = json.dumps({"customerName": f"load {index}", "followUpTime": "2031-01-02T03:04:05+08:00",
                               "dealStatus": "open"}).encode()
            data = await timed(stats, conn, "create follow-up", 201, "POST", "/api/followups", auth, body)
            if data is not None:
                mine["followups"].append(json.loads(data)["id"])
                stats.followups_created += 1
        elif roll < 0.97 and mine["followups"]:
            fid = rng.choice(mine["followups"])
            body = json.dumps({"dealStatus": f"step {n}"}).encode()
            await timed(stats, conn, "update follow-up", 200, "PUT", f"/api/followups/{fid}", auth, body)
        elif mine["followups"]:
            fid = mine["followups"].pop(rng.randrange(len(mine["followups"])))
            if await timed(stats, conn, "delete follow-up", 200, "DELETE", f"/api/followups/{fid}", auth) is not None:
                stats.followups_deleted += 1
    conn.close()


async def importer(index, port, auth, deadline, stats, rows, repeats, pause):
    conn = Connection(port)
    k = 0
    while time.monotonic() < deadline:
        k += 1
        tag = f"imp-{index}-{k}-{uuid.uuid4()}"
        lines = ["name,version,description,solution,type,module,status,reporter,product"]
        descriptions = [f"{tag}-{i}" for i in range(rows)]
        for i, d in enumerate(descriptions):
            lines.append(f"Import {index},v{i},{d},s,t,m,new,load,CRM")
        for i in range(repeats):  # same description as an earlier row: a duplicate
            lines.append(f"Again {index},v{i},{descriptions[i]},s,t,m,new,load,CRM")
        csv = ("\r\n".join(lines) + "\r\n").encode()
        boundary = "loadBoundary" + secrets.token_hex(8)
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{tag}.csv\"\r\n"
                f"Content-Type: text/csv\r\n\r\n").encode() + csv + f"\r\n--{boundary}--\r\n".encode()
        headers = dict(auth)
        headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
        data = await timed(stats, conn, "import", 200, "POST", "/api/customers/import", headers, body)
        if data is not None:
            reply = json.loads(data)
            if reply.get("importedCount") != rows or reply.get("duplicateCount") != repeats:
                stats.error(f"import: counts {reply}, expected {rows} new and {repeats} duplicates")
            stats.imported += reply.get("importedCount", 0)
            stats.import_duplicates += reply.get("duplicateCount", 0)
            stats.imports += 1
        await asyncio.sleep(pause)
    conn.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


async def run(args, port, workdir, password):
    conn = Connection(port)
    status, data = await conn.request("POST", "/api/login", {},
                                      json.dumps({"username": "admin", "password": password}).encode())
    conn.close()
    if status != 200:
        print(f"login failed: {status}", file=sys.stderr)
        return 1
    auth = {"Authorization": "Bearer " + json.loads(data)["token"]}

    stats = Stats()
    start = time.monotonic()
    deadline = start + args.duration
    tasks = [client(i, port, auth, deadline, stats) for i in range(args.connections)]
    tasks += [importer(i, port, auth, deadline, stats, args.import_rows, args.import_repeats, args.import_pause)
              for i in range(args.importers)]
    await asyncio.gather(*tasks)
    elapsed = time.monotonic() - start

    # What must be stored now.
    want_customers = stats.customers_created - stats.customers_deleted + stats.imported
    want_followups = stats.followups_created - stats.followups_deleted
    conn = Connection(port)
    totals = {}
    for path in ("/api/customers", "/api/followups"):
        status, data = await conn.request("GET", path + "?pageSize=1", auth)
        totals[path] = json.loads(data)["total"] if status == 200 else None
    conn.close()
    in_files = {}
    for name in ("customers.json", "followups.json"):
        with open(os.path.join(workdir, "data", name), "rb") as f:
            in_files[name] = len(json.load(f))

    requests = sum(len(v) for v in stats.latency.values())
    print(f"connections {args.connections}, importers {args.importers}, {elapsed:.1f} s")
    print(f"requests {requests} ({requests / elapsed:.0f}/s), errors {len(stats.errors)}")
    print(f"{'operation':18} {'count':>7} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for op in sorted(stats.latency):
        v = stats.latency[op]
        print(f"{op:18} {len(v):7d} {percentile(v, 0.5) * 1000:8.1f} {percentile(v, 0.99) * 1000:8.1f} "
              f"{max(v) * 1000:8.1f}")
    print(f"imports {stats.imports}: {stats.imported} rows new, {stats.import_duplicates} duplicates")
    print(f"customers: created {stats.customers_created}, deleted {stats.customers_deleted}, imported "
          f"{stats.imported} -> expected {want_customers}, list {totals['/api/customers']}, "
          f"file {in_files['customers.json']}")
    print(f"follow-ups: created {stats.followups_created}, deleted {stats.followups_deleted} -> expected "
          f"{want_followups}, list {totals['/api/followups']}, file {in_files['followups.json']}")
    for e in stats.errors[:20]:
        print("error:", e)

    ok = (not stats.errors and totals["/api/customers"] == want_customers == in_files["customers.json"]
          and totals["/api/followups"] == want_followups == in_files["followups.json"])
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(here, "..", "..", "build", "release", "crm-server"))
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--duration", type=float, default=60)
    parser.add_argument("--importers", type=int, default=2)
    parser.add_argument("--import-rows", type=int, default=200)
    parser.add_argument("--import-repeats", type=int, default=20)
    parser.add_argument("--import-pause", type=float, default=1.0, help="seconds between one client's imports")
    parser.add_argument("--keep", action="store_true", help="keep the server's directory")
    args = parser.parse_args()

    server = os.path.abspath(args.server)
    if not os.access(server, os.X_OK):
        print(f"no server binary at {server}; build it first (./run builds build/release/crm-server)",
              file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix="crm-load-")
    os.makedirs(os.path.join(workdir, "frontend"))
    os.makedirs(os.path.join(workdir, "spool"))
    port = free_port()
    password = secrets.token_hex(12)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PORT", "JWT_SECRET", "ADMIN_USERNAME", "ADMIN_PASSWORD", "FEISHU_WEBHOOK_URL")}
    env.update(PORT=str(port), JWT_SECRET=secrets.token_hex(32), ADMIN_PASSWORD=password,
               TMPDIR=os.path.join(workdir, "spool"))
    log = open(os.path.join(workdir, "server.log"), "wb")
    proc = subprocess.Popen([server], cwd=workdir, env=env, stdout=log, stderr=log)
    try:
        for _ in range(500):
            if proc.poll() is not None:
                print("the server exited at start-up", file=sys.stderr)
                return 1
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        status = asyncio.run(run(args, port, workdir, password))
        if proc.poll() is not None:
            print(f"the server ended during the test (status {proc.returncode})")
            status = 1
        leftovers = os.listdir(os.path.join(workdir, "spool"))
        if leftovers:
            print(f"temporary upload files left: {leftovers[:5]}")
            status = 1
        return status
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        log.close()
        if args.keep:
            print(f"server directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
