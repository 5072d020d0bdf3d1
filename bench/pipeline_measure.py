#!/usr/bin/python3
"""The pipeline board's reply, called by bench/pipeline (which installs, builds
and starts the database cluster):

  pipeline_measure.py SERVER_BIN WORK_DIR PG_URL|-

For each size of BENCH_PIPELINE_JSON_SIZES (the data file) and of
BENCH_PIPELINE_PG_SIZES (the database at PG_URL's cluster; "-" skips them), a
fresh Release server on loopback holding N generated customers (bench/gen_data.py's,
each given a deal amount with two decimals in 7 of 10 and one of five owners;
the stages are the generator's six statuses, saved through the API) answers:
  * GET /api/pipeline: its first answer, then p50 and p90 of
    BENCH_PIPELINE_REPEATS requests;
  * the same narrowed to one owner (owner=<name>);
  * the same with cards=20 (the board's own request).
It checks that the columns' counts and sums equal those counted here in
integer cents. On the database the customers are loaded with `crm-server
import-data` (the load time is printed) and then VACUUM ANALYZE; the plan
of the grouped statement is printed. Every request has a time-out and every
loop a fixed count.
"""
import http.client
import json
import os
import random
import secrets
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_data  # noqa: E402
from lists_measure import free_port, say  # noqa: E402

JSON_SIZES = [int(x) for x in os.environ.get("BENCH_PIPELINE_JSON_SIZES", "100000").split()]
PG_SIZES = [int(x) for x in os.environ.get("BENCH_PIPELINE_PG_SIZES", "1000000").split()]
REPEATS = int(os.environ.get("BENCH_PIPELINE_REPEATS", "30"))
PSQL = os.environ.get("CRM_PG_BIN", "/usr/lib/postgresql/15/bin") + "/psql"
OWNERS = ["ana", "bo", "chen", "dana", "eli"]


class Server:
    """A fresh server in WORK/NAME holding DATA_JSON as its customers file (none when it is None), logged in as
    the administrator; a busy machine gets START_S seconds for the start."""

    START_S = 300

    def __init__(self, binary, work, data_json, name, extra_env=None):
        self.dir = os.path.join(work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("data", "frontend", "tmp"):
            os.makedirs(os.path.join(self.dir, sub))
        if data_json is not None:
            shutil.copyfile(data_json, os.path.join(self.dir, "data", "customers.json"))
        self.port = free_port()
        password = secrets.token_hex(12)
        env = {k: v for k, v in os.environ.items()
               if k not in ("FEISHU_WEBHOOK_URL", "FEISHU_WEBHOOK_SECRET", "ADMIN_USERNAME")}
        env.update(JWT_SECRET=secrets.token_hex(32), ADMIN_PASSWORD=password, PORT=str(self.port),
                   TMPDIR=os.path.join(self.dir, "tmp"), **(extra_env or {}))
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.token = None
        body = json.dumps({"username": "admin", "password": password})
        deadline = time.monotonic() + self.START_S
        while self.token is None and time.monotonic() < deadline and self.proc.poll() is None:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                conn.request("POST", "/api/login", body=body, headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                data = reply.read()
                conn.close()
                if reply.status == 200:
                    self.token = json.loads(data)["token"]
            except OSError:
                time.sleep(0.2)
        if self.token is None:
            self.stop()
            raise RuntimeError(f"the server did not start; see {self.dir}/server.log")
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def data_file(work, n):
    """The generated customers with deals, and the expected columns: {status: [count, cents]} overall and per owner."""
    path = os.path.join(work, "data", f"pipeline-{n}.json")
    rng = random.Random(7)
    records = gen_data.customers(n)
    expected = {}
    for r in records:
        owner = rng.choice(OWNERS)
        r["owner"] = owner
        cents = None
        if rng.random() < 0.7:
            cents = rng.randint(0, 99_999_999_99)
            r["dealAmount"] = f"{cents // 100}.{cents % 100:02d}"
        for key in ("", owner):
            slot = expected.setdefault(key, {}).setdefault(r["statusProgress"], [0, 0])
            slot[0] += 1
            slot[1] += cents or 0
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".part", "w", encoding="utf-8") as f:
            json.dump(records, f, ensure_ascii=False, indent=2)
        os.replace(path + ".part", path)
    return path, expected


def cents_text(cents):
    return f"{cents // 100}.{cents % 100:02d}"


def request(server, target, method="GET", body=None):
    t0 = time.perf_counter()
    headers = {"Authorization": "Bearer " + server.token}
    if body is not None:
        headers["Content-Type"] = "application/json"
    server.conn.request(method, target, body=body, headers=headers)
    reply = server.conn.getresponse()
    data = reply.read()
    ms = (time.perf_counter() - t0) * 1000
    if reply.status != 200:
        raise RuntimeError(f"{target}: {reply.status} {data[:200]!r}")
    return ms, json.loads(data)


def check(board, expected):
    for column in board["columns"]:
        count, cents = expected.get(column["name"], [0, 0])
        if column["count"] != count or column["sum"] != cents_text(cents):
            raise RuntimeError(f"column {column['name']}: {column['count']} {column['sum']}, expected {count} "
                               f"{cents_text(cents)}")


def measure(store, n, server, expected):
    stages = sorted(s for s in expected[""] if s)
    request(server, "/api/pipeline/stages", "PUT", json.dumps({"stages": [{"name": s} for s in stages]}))
    rows = []
    for label, target, want in (("whole", "/api/pipeline", expected[""]),
                                ("one owner", "/api/pipeline?owner=" + OWNERS[0], expected[OWNERS[0]]),
                                ("cards=20", "/api/pipeline?cards=20", expected[""])):
        first, board = request(server, target)
        check(board, want)
        times = sorted(request(server, target)[0] for _ in range(REPEATS))
        rows.append((store, n, label, first, times[len(times) // 2], times[int(len(times) * 0.9)]))
        say(f"{store} {n:,} {label}: first {first:.1f} ms, p50 {rows[-1][4]:.1f} ms")
    return rows


def psql(url, sql):
    out = subprocess.run([PSQL, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         check=True, timeout=7200, capture_output=True, text=True)
    return out.stdout.strip()


def with_db(url, name):
    return urllib.parse.urlunsplit(urllib.parse.urlsplit(url)._replace(path="/" + name))


def load_db(binary, work, url, n, source):
    name = f"crm_pipeline_{n}"
    if psql(url, f"SELECT count(*) FROM pg_database WHERE datname = '{name}'") == "1":
        psql(url, f"DROP DATABASE {name}")
    psql(url, f"CREATE DATABASE {name}")
    load_dir = os.path.join(work, f"pipeline-load-{n}")
    os.makedirs(os.path.join(load_dir, "data"), exist_ok=True)
    link = os.path.join(load_dir, "data", "customers.json")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(source, link)
    env = dict(os.environ, DATABASE_URL=with_db(url, name))
    t0 = time.perf_counter()
    with open(os.path.join(load_dir, "import-data.log"), "wb") as log:
        subprocess.run([binary, "import-data"], cwd=load_dir, env=env, stdout=log, stderr=subprocess.STDOUT,
                       check=True, timeout=7200)
    seconds = time.perf_counter() - t0
    psql(with_db(url, name), "VACUUM ANALYZE")
    say(f"loaded {n:,} in {seconds:.1f} s (plus VACUUM ANALYZE)")
    return name, seconds


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    binary, work, url = argv[1:]
    rows = []
    loads = []
    for n in JSON_SIZES:
        path, expected = data_file(work, n)
        server = Server(binary, work, path, f"pipeline-files-{n}")
        try:
            rows += measure("files", n, server, expected)
        finally:
            server.stop()
    if url != "-":
        for n in PG_SIZES:
            path, expected = data_file(work, n)
            name, seconds = load_db(binary, work, url, n, path)
            loads.append((n, seconds))
            server = Server(binary, work, None, f"pipeline-pg-{n}", {"DATABASE_URL": with_db(url, name)})
            try:
                rows += measure("postgres", n, server, expected)
            finally:
                server.stop()
            print(f"plan of the grouped statement at {n:,}:")
            print(psql(with_db(url, name), "EXPLAIN (ANALYZE, COSTS OFF) SELECT \"statusProgress\", count(*), "
                       "sum(deal_cents) FROM crm_customers GROUP BY \"statusProgress\""))
            psql(url, f"DROP DATABASE {name}")
    print()
    print("| store | customers | request | first ms | p50 ms | p90 ms |")
    print("|---|---:|---|---:|---:|---:|")
    for store, n, label, first, p50, p90 in rows:
        print(f"| {store} | {n:,} | {label} | {first:.1f} | {p50:.1f} | {p90:.1f} |")
    for n, seconds in loads:
        print(f"database load of {n:,} customers (import-data): {seconds:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
