#!/usr/bin/python3
"""The cost of the history on the file store, called by bench/history:

  history_measure.py SERVER_BIN WORK_DIR FLOOR_BIN

A fresh server on loopback holding 10,000 generated customers (BENCH_HISTORY_N)
answers creates (POST /api/customers, one connection, back to back,
BENCH_HISTORY_CREATES of them), each saved with its history entry: the data
file's durable replace plus the history's appended, fdatasync'ed line. In five
slices alternating with them, so that all meet the same disk, bench/floor.cpp
measures the durable-save floor of the records file alone (write, fsync,
rename, directory fsync of the file as it then is) and the floor of the
history's part alone (append one entry-sized line, fdatasync). Prints each
figure, the ratio of the create's mean to the save floor (target: at most
1.5x) and the history's share.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lists_measure import Server, say  # noqa: E402
from stores_measure import creates, data_file, floor_save, p50, p99  # noqa: E402
import subprocess  # noqa: E402

N = int(os.environ.get("BENCH_HISTORY_N", "10000"))
CREATES = int(os.environ.get("BENCH_HISTORY_CREATES", "200"))
TARGET_RATIO = 1.5


def floor_append(floor_bin, work, line_bytes, rounds):
    d = os.path.join(work, "history-floor")
    os.makedirs(d, exist_ok=True)
    out = subprocess.run([floor_bin, "append", d, str(line_bytes), "3600", str(rounds)], check=True,
                         timeout=3600, capture_output=True, text=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    return int(fields["rounds"]), float(fields["mean_us"]) / 1000


def main(argv):
    binary, work, floor_bin = argv[1:]
    server = Server(binary, work, data_file(work, N), "history")
    try:
        data = os.path.join(server.dir, "data", "customers.json")
        history = os.path.join(server.dir, "data", "history.jsonl")
        create, save, append = [], [], []
        per = max(1, CREATES // 5)
        for s in range(5):
            create += creates(server, per, s * per)
            lines = open(history, "rb").read().splitlines()
            line_bytes = len(lines[-1]) + 1
            rounds, mean = floor_save(floor_bin, work, data, per)
            save += [mean] * rounds
            rounds, mean = floor_append(floor_bin, work, line_bytes, per)
            append += [mean] * rounds
        entries = len(open(history, "rb").read().splitlines())
        assert entries == len(create), (entries, len(create))
    finally:
        server.stop()
    mean = statistics.fmean(create)
    save_mean = statistics.fmean(save)
    append_mean = statistics.fmean(append)
    ratio = mean / save_mean
    print(f"files N={N:,}: {len(create)} creates, each with its history entry ({entries} entries of ~{line_bytes} bytes)")
    print(f"  create:                      mean {mean:.2f} ms, p50 {p50(create):.2f} ms, p99 {p99(create):.2f} ms")
    print(f"  floor, records file save:    mean {save_mean:.2f} ms (write, fsync, rename, fsync of the folder)")
    print(f"  floor, history append:       mean {append_mean:.2f} ms (append one line, fdatasync)")
    print(f"  create / save floor:         {ratio:.2f}x (target <= {TARGET_RATIO}x): "
          + ("met" if ratio <= TARGET_RATIO else "NOT met"))
    print(f"  history append / save floor: {append_mean / save_mean:.2f}x")


if __name__ == "__main__":
    main(sys.argv)
