#!/usr/bin/python3
"""The two stores side by side, called by bench/stores (which installs, builds
and starts the database cluster):

  stores_measure.py SERVER_BIN WORK_DIR FLOOR_BIN PG_URL|-

For each size of BENCH_STORES_JSON_SIZES (the data file) and of
BENCH_STORES_PG_SIZES (the database at PG_URL's cluster; "-" skips them), a
fresh Release server on loopback holding N generated customers answers, in
this order:
  * the plain page (GET /api/customers?page=1&pageSize=10): its first answer
    (on the file store: the file read), then p50 of BENCH_STORES_REPEATS
    requests, then requests/s under wrk (BENCH_THREADS, BENCH_CONNECTIONS,
    BENCH_SECONDS, after a 1 s warm-up);
  * one-word searches (q=), one each for 20 words of the generated data not
    asked before: p50;
  * sort=customerName: the first, then p50 of the repeats;
  * creates (POST /api/customers, one connection, back to back,
    BENCH_STORES_CREATES of them): p50 and p99; on the file store at 10,000
    in five slices alternating with the durable-save floor (bench/floor.cpp
    save: write, fsync, rename, directory fsync of the file's bytes) so that
    both meet the same disk;
  * the import of a generated 5,000-row workbook (BENCH_STORES_IMPORT_ROWS)
    through POST /api/customers/import: seconds, imported and duplicates;
  * the server's peak RSS over its whole life (VmHWM), loading included.
The database sizes are loaded once each into a database of their own
(`crm-server import-data` from the generated file: the load time is printed)
and measured on a copy of it (CREATE DATABASE ... TEMPLATE), so a kept cluster
(BENCH_STORES_KEEP=1) skips the load on the next run. Every request has a
time-out and every loop a fixed count.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lists_measure import NEW_WORDS, Server, say, status_kb, table  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
JSON_SIZES = [int(x) for x in os.environ.get("BENCH_STORES_JSON_SIZES", "10000 100000").split()]
PG_SIZES = [int(x) for x in os.environ.get("BENCH_STORES_PG_SIZES", "10000 100000 1000000").split()]
REPEATS = int(os.environ.get("BENCH_STORES_REPEATS", "30"))
CREATES = int(os.environ.get("BENCH_STORES_CREATES", "100"))
IMPORT_ROWS = int(os.environ.get("BENCH_STORES_IMPORT_ROWS", "5000"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
THREADS = int(os.environ.get("BENCH_THREADS", "2"))
CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "50"))
PSQL = os.environ.get("CRM_PG_BIN", "/usr/lib/postgresql/15/bin") + "/psql"
PAGE = "/api/customers?page=1&pageSize=10"

TARGETS = {  # on the database at 1,000,000 customers
    "create_p50": 5.0,
    "list_p50": 2.0,
    "search_p50": 100.0,
}
TARGET_RSS_MB = 64.0
TARGET_FLOOR_RATIO = 1.3


def p50(values):
    return statistics.median(values) if values else None


def p99(values):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def data_file(work, n):
    """The generated file of n customers (kept in WORK/data: the same seed gives the same bytes)."""
    path = os.path.join(work, "data", f"customers-{n}.json")
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        say(f"generating {n:,} customers")
        t0 = time.perf_counter()
        subprocess.run([sys.executable, os.path.join(BENCH, "gen_data.py"), "store", str(n), path + ".part",
                        "/dev/null"], check=True, timeout=3600)
        os.replace(path + ".part", path)
        say(f"generated in {time.perf_counter() - t0:.1f} s")
    return path


def workbook(work, rows):
    path = os.path.join(work, "data", f"import-{rows}.xlsx")
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(BENCH, "gen_data.py"), "workbook", str(rows), path],
                       check=True, timeout=600)
    return path


# ---------------------------------------------------------------- database

def with_db(url, name):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


def psql(url, sql):
    out = subprocess.run([PSQL, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         check=True, timeout=3600, capture_output=True, text=True)
    return out.stdout.strip()


def loaded_db(binary, work, url, n):
    """The database crm_load_N holding the n generated customers; (name, load seconds or None when kept)."""
    name = f"crm_load_{n}"
    exists = psql(url, f"SELECT count(*) FROM pg_database WHERE datname = '{name}'") == "1"
    if exists:
        try:
            if psql(with_db(url, name), "SELECT count(*) FROM crm_customers") == str(n):
                say(f"database {name} kept from an earlier run")
                return name, None
        except subprocess.CalledProcessError:
            pass
        psql(url, f"DROP DATABASE {name}")
    source = data_file(work, n)
    psql(url, f"CREATE DATABASE {name}")
    load_dir = os.path.join(work, f"stores-load-{n}")
    os.makedirs(os.path.join(load_dir, "data"), exist_ok=True)
    link = os.path.join(load_dir, "data", "customers.json")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(source, link)
    say(f"loading {n:,} customers into {name} with crm-server import-data")
    env = {k: v for k, v in os.environ.items()}
    env["DATABASE_URL"] = with_db(url, name)
    t0 = time.perf_counter()
    with open(os.path.join(load_dir, "import-data.log"), "wb") as log:
        subprocess.run([binary, "import-data"], cwd=load_dir, env=env, stdout=log, stderr=subprocess.STDOUT,
                       check=True, timeout=7200)
    seconds = time.perf_counter() - t0
    # Fresh statistics, as autovacuum would gather them soon after a load this size.
    psql(with_db(url, name), "VACUUM ANALYZE")
    say(f"loaded {n:,} in {seconds:.1f} s (plus VACUUM ANALYZE)")
    return name, seconds


def run_db(url, template, n):
    name = f"crm_run_{n}"
    psql(url, f"DROP DATABASE IF EXISTS {name}")
    # A file copy: logging a copy of a million rows to the WAL would take minutes.
    psql(url, f"CREATE DATABASE {name} TEMPLATE {template} STRATEGY FILE_COPY")
    return name


# ------------------------------------------------------------------ requests

def post(server, target, body, content_type):
    t0 = time.perf_counter()
    server.conn.request("POST", target, body=body,
                        headers={"Authorization": "Bearer " + server.token, "Content-Type": content_type})
    reply = server.conn.getresponse()
    data = reply.read()
    return (time.perf_counter() - t0) * 1000, reply.status, data


def create_body(i):
    return json.dumps({
        "customerName": "杭州云启科技有限公司", "intendedProduct": "CRM Cloud Enterprise", "version": "v3.1.2",
        "description": "Sales managers need a weekly pipeline view per region without exporting data; "
                       f"销售经理希望每周按区域查看商机进展。(bench stores create {i} {time.time_ns()})",
        "solution": "Offer a pilot for one region, then extend to all teams after the review.",
        "type": "New lead", "module": "Reporting", "statusProgress": "Contacted", "reporter": "王芳",
    }, ensure_ascii=False).encode()


def creates(server, count, start):
    times = []
    for i in range(count):
        ms, status, data = post(server, "/api/customers", create_body(start + i), "application/json")
        if status not in (200, 201):
            raise RuntimeError(f"create: {status} {data[:200]!r}")
        times.append(ms)
    return times


def floor_save(floor_bin, work, source, rounds):
    """Mean ms of `rounds` durable saves of source's bytes."""
    d = os.path.join(work, "stores-floor")
    os.makedirs(d, exist_ok=True)
    out = subprocess.run([floor_bin, "save", source, d, "3600", str(rounds)], check=True, timeout=3600,
                         capture_output=True, text=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    return int(fields["rounds"]), float(fields["mean_us"]) / 1000


def import_workbook(server, path):
    boundary = "----crmbench" + os.urandom(8).hex()
    with open(path, "rb") as f:
        content = f.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"import.xlsx\"\r\n"
            "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n").encode()
    body += content + f"\r\n--{boundary}--\r\n".encode()
    ms, status, data = post(server, "/api/customers/import", body, f"multipart/form-data; boundary={boundary}")
    if status != 200:
        raise RuntimeError(f"import: {status} {data[:200]!r}")
    return ms / 1000, json.loads(data)


def wrk_rps(server):
    url = f"http://127.0.0.1:{server.port}{PAGE}"
    auth = ["-H", "Authorization: Bearer " + server.token]
    subprocess.run(["wrk", "--timeout", "10s", f"-t{THREADS}", f"-c{CONNECTIONS}", "-d1s", *auth, url],
                   capture_output=True, timeout=120)
    out = subprocess.run(["wrk", "--timeout", "10s", f"-t{THREADS}", f"-c{CONNECTIONS}", f"-d{SECONDS}s",
                          "-s", os.path.join(BENCH, "wrk", "report.lua"), *auth, url],
                         capture_output=True, text=True, timeout=SECONDS + 120).stdout
    line = next((x for x in out.splitlines() if x.startswith("WRK ")), None)
    if line is None:
        say(f"wrk printed no figures: {out[-300:]}")
        return None, None
    f = dict(kv.split("=") for kv in line[4:].split())
    failures = int(f["non2xx"]) + int(f["socket_errors"])
    return int(f["requests"]) / (int(f["duration_us"]) / 1e6), failures


def measure(store, n, server, floor_bin=None, work=None):
    row = {"store": store, "n": n}
    ms, page = server.timed(PAGE)
    assert page["total"] == n, (page["total"], n)
    row["first_page"] = ms
    row["list"] = [server.timed(PAGE)[0] for _ in range(REPEATS)]
    row["rps"], row["rps_failures"] = wrk_rps(server)
    found = []
    search = []
    for w in NEW_WORDS:
        ms, page = server.timed(f"{PAGE}&q={urllib.parse.quote(w)}")
        search.append(ms)
        found.append(page["total"])
    row["search"] = search
    row["search_found"] = p50(found)
    ms, page = server.timed(f"{PAGE}&sort=customerName")
    row["sort_first"] = ms
    row["sort"] = [server.timed(f"{PAGE}&sort=customerName")[0] for _ in range(REPEATS)]
    say(f"{store} N={n:,}: page p50 {p50(row['list']):.2f} ms, {row['rps'] or 0:.0f} req/s, "
        f"search p50 {p50(search):.1f} ms, sort p50 {p50(row['sort']):.1f} ms")

    if store == "files" and n == 10000 and floor_bin:
        # Creates and the floor alternate in five slices; the floor saves the file as it then is.
        row["create"], floor = [], []
        data = os.path.join(server.dir, "data", "customers.json")
        per = max(1, CREATES // 5)
        for s in range(5):
            row["create"] += creates(server, per, s * per)
            rounds, mean = floor_save(floor_bin, work, data, per)
            floor += [mean] * rounds
        row["floor_mean"] = statistics.fmean(floor)
    else:
        row["create"] = creates(server, CREATES, 0)
    say(f"{store} N={n:,}: create p50 {p50(row['create']):.2f} ms"
        + (f", floor {row['floor_mean']:.2f} ms" if "floor_mean" in row else ""))

    row["import_s"], row["import_reply"] = import_workbook(server, workbook(work, IMPORT_ROWS))
    say(f"{store} N={n:,}: import {row['import_s']:.2f} s {row['import_reply']}")
    hwm = status_kb(server.proc.pid, "VmHWM")
    row["rss_mb"] = hwm / 1024 if hwm else None
    return row


def fmt(x, digits=1):
    return "n/a" if x is None else f"{x:,.{digits}f}"


def met(x, limit):
    return "?" if x is None else ("yes" if x <= limit else "NO")


def print_tables(rows):
    print(f"\nStores side by side, on loopback (p50 of {REPEATS} requests; search: p50 of {len(NEW_WORDS)} "
          f"different words; create: {CREATES} back to back on one connection; wrk {THREADS} threads, "
          f"{CONNECTIONS} connections, {SECONDS} s)")
    head = ["store", "N", "load s", "first page ms", "create p50 ms", "create p99 ms", "page p50 ms", "page req/s",
            "search p50 ms", "found p50", "sort first ms", "sort p50 ms", f"import {IMPORT_ROWS:,} s",
            "peak RSS MB"]
    lines = []
    for r in rows:
        lines.append([r["store"], f"{r['n']:,}", fmt(r.get("load_s")), fmt(r["first_page"]),
                      fmt(p50(r["create"]), 2), fmt(p99(r["create"]), 2), fmt(p50(r["list"]), 2),
                      fmt(r["rps"], 0), fmt(p50(r["search"])), fmt(r["search_found"], 0), fmt(r["sort_first"]),
                      fmt(p50(r["sort"]), 2), fmt(r["import_s"], 2), fmt(r["rss_mb"])])
    table(head, lines)
    print("(load s: generating aside, `crm-server import-data` of the file into an empty database; "
          "n/a: files, or a database kept from an earlier run)")

    print("\nTargets")
    head = ["target", "figure", "met"]
    lines = []
    for r in rows:
        if r["store"] == "postgres" and r["n"] == 1000000:
            for key, label, values in (("create_p50", "create p50", r["create"]), ("list_p50", "page p50", r["list"]),
                                       ("search_p50", "one-word search p50", r["search"])):
                x = p50(values)
                lines.append([f"postgres N=1,000,000 {label} <= {TARGETS[key]:g} ms", f"{fmt(x, 2)} ms",
                              met(x, TARGETS[key])])
        if r["store"] == "postgres":
            lines.append([f"postgres N={r['n']:,} server peak RSS <= {TARGET_RSS_MB:g} MB", f"{fmt(r['rss_mb'])} MB",
                          met(r["rss_mb"], TARGET_RSS_MB)])
        if "floor_mean" in r:
            mean = statistics.fmean(r["create"])
            ratio = mean / r["floor_mean"]
            lines.append([f"files N=10,000 create <= {TARGET_FLOOR_RATIO}x the durable-save floor",
                          f"mean {mean:.2f} ms / floor {r['floor_mean']:.2f} ms = {ratio:.2f}x "
                          f"(p50 {p50(r['create']):.2f} ms)", met(ratio, TARGET_FLOOR_RATIO)])
    table(head, lines)
    failures = sum(r["rps_failures"] or 0 for r in rows)
    if failures:
        print(f"wrk saw {failures} failed requests")


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    binary, work, floor_bin, url = argv[1:]
    rows = []
    for n in JSON_SIZES:
        server = Server(binary, work, data_file(work, n), f"stores-files-{n}")
        try:
            rows.append(measure("files", n, server, floor_bin, work))
        finally:
            server.stop()
    if url != "-":
        for n in PG_SIZES:
            template, load_s = loaded_db(binary, work, url, n)
            name = run_db(url, template, n)
            server = Server(binary, work, None, f"stores-pg-{n}", {"DATABASE_URL": with_db(url, name)})
            try:
                row = measure("postgres", n, server, None, work)
            finally:
                server.stop()
            row["load_s"] = load_s
            rows.append(row)
            psql(url, f"DROP DATABASE {name}")
    print_tables(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
