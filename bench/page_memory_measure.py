#!/usr/bin/python3
"""Measures what one very large list page costs the server in memory, on
loopback only. bench/page_memory builds the server and generates the data,
then calls:

  page_memory_measure.py SERVER_BIN WORK_DIR DATA_JSON

A fresh server loads DATA_JSON (a plain page of 10), and its RSS then is
"idle". Then GET /api/customers?pageSize=N (every record on one page) is read
to its end, RUNS times (BENCH_PAGE_RUNS, default 3) by one client, and RUNS
times by 8 clients at once, each on its own connection; for each the peak RSS
above idle is taken (VmHWM after clear_refs, or VmRSS sampled every 20 ms
where that reset is not allowed) and the largest of the runs printed, with
the seconds the slowest client took and the reply's size. Target: at most
64 MB above idle per request, so 8 at once within 8 x 64 MB.
"""
import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lists_measure import Peak, Server, say  # noqa: E402

RUNS = int(os.environ.get("BENCH_PAGE_RUNS", "3"))
TARGET_MB = 64.0
TIMEOUT = 600


def read_page(port, token, target, out, index):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    t0 = time.perf_counter()
    conn.request("GET", target, headers={"Authorization": "Bearer " + token})
    reply = conn.getresponse()
    size = 0
    while True:
        chunk = reply.read(1 << 20)
        if not chunk:
            break
        size += len(chunk)
    out[index] = (reply.status, size, time.perf_counter() - t0, reply.getheader("Content-Length"))
    conn.close()


def run(server, clients, target):
    results = [None] * clients
    threads = [threading.Thread(target=read_page, args=(server.port, server.token, target, results, i))
               for i in range(clients)]
    peak = Peak(server.proc.pid)
    peak.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    top = peak.stop()
    for status, size, _, length in results:
        if status != 200 or str(size) != length:
            raise RuntimeError(f"{target}: status {status}, {size} bytes read, Content-Length {length}")
    return top, max(r[2] for r in results), results[0][1]


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, work, data_json = (os.path.abspath(a) for a in argv[1:])
    with open(data_json, "rb") as f:
        n = sum(1 for line in f if line.startswith(b'    "id": '))
    server = Server(binary, work, data_json, "page-memory")
    try:
        ms, page = server.timed("/api/customers?page=1&pageSize=10")
        assert page["total"] == n, page["total"]
        target = f"/api/customers?page=1&pageSize={n}"
        # One page read first, so that what stays (the list order kept for
        # the store's state) counts as idle, not as the page's cost.
        run(server, 1, target)
        time.sleep(0.5)
        idle = server.rss_kb()
        print(f"N={n:,} customers, one page of all of them; server RSS idle {idle / 1024:.1f} MiB")
        print("| clients at once | peak above idle (MiB) | target (MiB) | slowest read (s) | reply (MiB) |")
        print("|---|---|---|---|---|")
        for clients in (1, 8):
            worst, seconds, size = 0, 0.0, 0
            for k in range(RUNS):
                top, took, size = run(server, clients, target)
                above = (top - idle) / 1024
                say(f"{clients} at once, run {k + 1}: +{above:.1f} MiB, {took:.2f} s")
                worst, seconds = max(worst, above), max(seconds, took)
                time.sleep(0.5)
            print(f"| {clients} | {worst:.1f} | {TARGET_MB * clients:.0f} | {seconds:.2f} | {size / 1048576:.1f} |")
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
