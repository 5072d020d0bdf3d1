#!/usr/bin/python3
"""Measures the lists' search, sort, plain page and exports against a running
server binary, on loopback only, and prints two tables. bench/lists builds the
server and generates the data, then calls:

  lists_measure.py SERVER_BIN WORK_DIR DATA_JSON[...]

Per data file (one store size each):
  * COLD times (BENCH_LISTS_COLD, default 3) a fresh server reads the file (a
    plain page), then answers its first one-word search and its first sort by
    customerName (a new state: its list order and the name's order are made),
    then the other order of that sort (keys kept, a new selection);
  * on the last of them, p50 over many requests: the plain page, one-word
    searches for words not asked before (texts kept, new selections), the same
    search and sort repeated (a kept selection), and a new word and the sort
    by name right after each of REPEATS saves (a create: a new state again);
  * the choices (the stored values of type, module and status, counted once
    per state of the file: first after the load, then repeated) and a list
    narrowed to the most used type (first, then repeated);
  * exports of every record as CSV and .xlsx (BENCH_LISTS_EXPORTS runs each,
    default 3): seconds for the whole download and the server's peak RSS above
    its RSS just before (the store loaded: what exporting itself costs), from
    VmHWM after clear_refs, or VmRSS sampled every 20 ms where that reset is
    not allowed.
Every request has a time-out; every loop has a fixed count; each server is
stopped before the next starts.
"""
import http.client
import json
import os
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

COLD = int(os.environ.get("BENCH_LISTS_COLD", "3"))
EXPORTS = int(os.environ.get("BENCH_LISTS_EXPORTS", "3"))
REPEATS = int(os.environ.get("BENCH_LISTS_REPEATS", "30"))
TIMEOUT = 600  # seconds for any one request

FIRST_WORD = "pipeline"
# One-word searches for the "new word" figure: words of the generated data in
# both languages, each a selection the store has not made yet.
NEW_WORDS = ["region", "northwind", "审批流", "renewal", "上海", "invoices", "emily", "v3.1.2", "integration",
             "试点", "negotiating", "harbor", "报表中心", "trial", "sign-on", "杭州", "approvals", "sophie",
             "ledger", "工单"]
TARGET_MS = 50.0
TARGET_EXPORT_MB = 64.0


def say(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Peak:
    """The largest RSS of a process between start() and stop(), in kB."""

    def __init__(self, pid):
        self.pid = pid
        self.sampler = None
        self.samples_max = 0
        self.running = False

    def start(self):
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w", encoding="ascii") as f:
                f.write("5")
            self.sampler = None
            return
        except OSError:
            pass
        self.running = True
        self.samples_max = status_kb(self.pid, "VmRSS") or 0

        def sample():
            while self.running:
                v = status_kb(self.pid, "VmRSS")
                if v is not None and v > self.samples_max:
                    self.samples_max = v
                time.sleep(0.02)

        self.sampler = threading.Thread(target=sample, daemon=True)
        self.sampler.start()

    def stop(self):
        if self.sampler is None:
            return status_kb(self.pid, "VmHWM")
        self.running = False
        self.sampler.join(timeout=5)
        return self.samples_max


class Server:
    """A fresh server in WORK/NAME holding DATA_JSON as its customers file (none when it is None);
    extra_env is added to its environment (DATABASE_URL for a database-backed one)."""

    def __init__(self, binary, work, data_json, name, extra_env=None):
        self.dir = os.path.join(work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.dir, "data"))
        os.makedirs(os.path.join(self.dir, "frontend"))
        os.makedirs(os.path.join(self.dir, "tmp"))
        if data_json is not None:
            shutil.copyfile(data_json, os.path.join(self.dir, "data", "customers.json"))
        self.port = free_port()
        password = secrets.token_hex(12)
        env = {k: v for k, v in os.environ.items()
               if k not in ("FEISHU_WEBHOOK_URL", "FEISHU_WEBHOOK_SECRET", "ADMIN_USERNAME")}
        env.update(JWT_SECRET=secrets.token_hex(32), ADMIN_PASSWORD=password, PORT=str(self.port),
                   TMPDIR=os.path.join(self.dir, "tmp"))
        env.update(extra_env or {})
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.token = None
        body = json.dumps({"username": "admin", "password": password})
        for _ in range(200):
            if self.proc.poll() is not None:
                break
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("POST", "/api/login", body=body, headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                data = reply.read()
                conn.close()
                if reply.status == 200:
                    self.token = json.loads(data)["token"]
                    break
            except OSError:
                pass
            time.sleep(0.1)
        if self.token is None:
            self.stop()
            raise RuntimeError(f"the server did not start; see {self.dir}/server.log")
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)

    def get(self, target, sink=False):
        """(seconds, status, body or its length) of one request on the kept connection."""
        t0 = time.perf_counter()
        self.conn.request("GET", target, headers={"Authorization": "Bearer " + self.token})
        reply = self.conn.getresponse()
        if sink:
            size = 0
            while True:
                chunk = reply.read(1 << 20)
                if not chunk:
                    break
                size += len(chunk)
            body = size
        else:
            body = reply.read()
        return time.perf_counter() - t0, reply.status, body

    def create_customer(self, name):
        body = json.dumps({"customerName": name, "description": f"{name} {time.time_ns()}"})
        self.conn.request("POST", "/api/customers", body=body,
                          headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status != 201 and reply.status != 200:
            raise RuntimeError(f"create: {reply.status} {data[:200]!r}")

    def timed(self, target):
        seconds, status, body = self.get(target)
        if status != 200:
            raise RuntimeError(f"{target}: {status} {body[:200]!r}")
        return seconds * 1000, json.loads(body)

    def rss_kb(self):
        return status_kb(self.proc.pid, "VmRSS")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


def p50(values):
    return statistics.median(values) if values else None


def measure(binary, work, data_json):
    with open(data_json, "rb") as f:
        n = sum(1 for line in f if line.startswith(b'    "id": '))
    say(f"N={n:,}: {os.path.getsize(data_json) / 1048576:.1f} MB data file")
    row = {"n": n, "search_first": [], "sort_first": [], "sort_other": [], "load_ms": [],
           "choices_first": [], "filter_first": []}
    server = None
    for round_no in range(COLD):
        if server is not None:
            server.stop()
        server = Server(binary, work, data_json, f"lists-{n}")
        idle = server.rss_kb()
        ms, page = server.timed("/api/customers?page=1&pageSize=10")
        assert page["total"] == n, page["total"]
        row["load_ms"].append(ms)
        ms, page = server.timed(f"/api/customers?page=1&pageSize=10&q={FIRST_WORD}")
        row["search_first"].append(ms)
        row["search_total"] = page["total"]
        ms, page = server.timed("/api/customers?page=1&pageSize=10&sort=customerName")
        row["sort_first"].append(ms)
        row["sort_head"] = page["customers"][0]["customerName"]
        ms, page = server.timed("/api/customers?page=1&pageSize=10&sort=customerName&order=desc")
        row["sort_other"].append(ms)
        ms, choices = server.timed("/api/customers/choices")
        row["choices_first"].append(ms)
        row["filter_type"] = choices["type"][0]
        ms, page = server.timed("/api/customers?page=1&pageSize=10&type=" + urllib.parse.quote(row["filter_type"]))
        row["filter_first"].append(ms)
        row["filter_total"] = page["total"]
        say(f"N={n:,} cold round {round_no + 1}: file read {row['load_ms'][-1]:.0f} ms, "
            f"first search {row['search_first'][-1]:.1f} ms ({row['search_total']:,} found), "
            f"first sort {row['sort_first'][-1]:.1f} ms, other order {row['sort_other'][-1]:.1f} ms")
    row["idle_start_mb"] = idle / 1024 if idle else None

    row["list"] = [server.timed("/api/customers?page=1&pageSize=10")[0] for _ in range(REPEATS)]
    row["search_new"] = [server.timed(f"/api/customers?page=1&pageSize=10&q={urllib.parse.quote(w)}")[0]
                         for w in NEW_WORDS]
    row["search_repeat"] = [server.timed(f"/api/customers?page=1&pageSize=10&q={FIRST_WORD}")[0]
                            for _ in range(REPEATS)]
    row["sort_repeat"] = [server.timed("/api/customers?page=1&pageSize=10&sort=customerName")[0]
                          for _ in range(REPEATS)]
    row["choices_repeat"] = [server.timed("/api/customers/choices")[0] for _ in range(REPEATS)]
    row["filter_repeat"] = [server.timed("/api/customers?page=1&pageSize=10&type=" +
                                         urllib.parse.quote(row["filter_type"]))[0] for _ in range(REPEATS)]

    # After a save: the state is new, so a search and a sort by name are
    # first ones again (a new word and a sort not yet asked since the save).
    row["search_after_save"], row["sort_after_save"] = [], []
    for k in range(REPEATS):
        server.create_customer(f"Bench save {k}")
        row["search_after_save"].append(server.timed(
            f"/api/customers?page=1&pageSize=10&q={urllib.parse.quote(NEW_WORDS[k % len(NEW_WORDS)])}")[0])
        row["sort_after_save"].append(server.timed("/api/customers?page=1&pageSize=10&sort=customerName")[0])

    loaded = server.rss_kb()
    row["idle_loaded_mb"] = loaded / 1024 if loaded else None
    row["exports"] = {}
    for fmt in ("csv", "xlsx"):
        runs = []
        for _ in range(EXPORTS):
            before = server.rss_kb()
            peak = Peak(server.proc.pid)
            peak.start()
            seconds, status, size = server.get(f"/api/customers/export?format={fmt}", sink=True)
            top = peak.stop()
            if status != 200:
                raise RuntimeError(f"export {fmt}: status {status}")
            above = (top - before) / 1024 if top and before else None
            runs.append((seconds, above, size))
            say(f"N={n:,} export {fmt}: {seconds:.2f} s, {size / 1048576:.1f} MB, "
                f"peak {top / 1024 if top else float('nan'):.1f} MB, {above if above is not None else float('nan'):.1f} MB "
                f"above {before / 1024 if before else float('nan'):.1f} MB")
        row["exports"][fmt] = runs
    leftovers = os.listdir(os.path.join(server.dir, "tmp"))
    if leftovers:
        say(f"N={n:,}: temporary files left after the exports: {leftovers}")
    server.stop()

    # The export as the first request of a fresh server: its peak then also
    # holds the store's first read of the file, as any first request's does.
    row["exports_cold"] = {}
    for fmt in ("csv", "xlsx"):
        server = Server(binary, work, data_json, f"lists-{n}-cold-{fmt}")
        start = server.rss_kb()
        peak = Peak(server.proc.pid)
        peak.start()
        seconds, status, size = server.get(f"/api/customers/export?format={fmt}", sink=True)
        top = peak.stop()
        server.stop()
        if status != 200:
            raise RuntimeError(f"export {fmt}: status {status}")
        above = (top - start) / 1024 if top and start else None
        row["exports_cold"][fmt] = (seconds, above)
        say(f"N={n:,} export {fmt} as the first request: {seconds:.2f} s, peak {above if above else float('nan'):.1f} MB "
            "above the start-up RSS")
    return row


def fmt_ms(x):
    return "n/a" if x is None else f"{x:.1f}"


def met(x, limit):
    return "?" if x is None else ("yes" if x <= limit else "NO")


def table(head, lines):
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        print("| " + " | ".join(c.rjust(w) for c, w in zip(line, widths)) + " |")


def print_tables(rows):
    print("\nList queries, one page of 10 on loopback, p50 in ms "
          f"(first: {COLD} fresh servers; new word: {len(NEW_WORDS)} words; repeated: {REPEATS} requests)")
    head = ["N", "plain page", "search first", "search new word", "search repeated", "search after a save",
            "sort first", "sort other order", "sort repeated", "sort after a save"]
    lines = []
    for r in rows:
        plain = p50(r["list"])
        judged = [p50(r["search_first"]), p50(r["search_new"]), p50(r["search_repeat"]), p50(r["search_after_save"]),
                  p50(r["sort_first"]), p50(r["sort_other"]), p50(r["sort_repeat"]), p50(r["sort_after_save"])]
        lines.append([f"{r['n']:,}", fmt_ms(plain)] + [f"{fmt_ms(x)} {met(x, TARGET_MS)}" for x in judged])
    table(head, lines)
    print(f"(yes/NO: within the target of {TARGET_MS:.0f} ms)")

    print("\nChoices and choice filters, p50 in ms (first: after the file is read; repeated: "
          f"{REPEATS} requests)")
    head = ["N", "choices first", "choices repeated", "filter by type", "found", "filter first", "filter repeated"]
    lines = []
    for r in rows:
        lines.append([f"{r['n']:,}", f"{fmt_ms(p50(r['choices_first']))} {met(p50(r['choices_first']), TARGET_MS)}",
                      fmt_ms(p50(r["choices_repeat"])), r["filter_type"], f"{r['filter_total']:,}",
                      f"{fmt_ms(p50(r['filter_first']))} {met(p50(r['filter_first']), TARGET_MS)}",
                      fmt_ms(p50(r["filter_repeat"]))])
    table(head, lines)

    print(f"\nExports of every record (seconds: median of {EXPORTS} runs; peak: the largest of them, above "
          "the server's RSS just before the export, its store loaded)")
    head = ["N", "format", "seconds", "file MB", "RSS start MB", "RSS loaded MB", "peak above MB",
            f"Met (<= {TARGET_EXPORT_MB:.0f} MB)", "as first request: s", "peak above start MB"]
    lines = []
    for r in rows:
        for fmt, runs in r["exports"].items():
            seconds = p50([s for s, _, _ in runs])
            aboves = [a for _, a, _ in runs if a is not None]
            above = max(aboves) if aboves else None
            size = runs[0][2] / 1048576
            lines.append([f"{r['n']:,}", fmt, f"{seconds:.2f}", f"{size:.1f}",
                          fmt_ms(r["idle_start_mb"]), fmt_ms(r["idle_loaded_mb"]),
                          fmt_ms(above), met(above, TARGET_EXPORT_MB),
                          f"{r['exports_cold'][fmt][0]:.2f}", fmt_ms(r["exports_cold"][fmt][1])])
    table(head, lines)


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    binary, work = argv[1], argv[2]
    rows = [measure(binary, work, data) for data in argv[3:]]
    print_tables(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
