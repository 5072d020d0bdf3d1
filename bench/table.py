#!/usr/bin/python3
"""Prints the benchmark table from the key=value lines bench/run collected.

Every figure has its peer, the ratio and the target beside it; a figure that
could not be measured shows as n/a and its target as unknown.
"""
import statistics
import sys


def load(path):
    """Each key with the list of values put for it (list runs put one per round)."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and value != "":
                values.setdefault(key, []).append(value)
    return values


def num(values, key):
    """The median of a key's values, or None when it has none that read."""
    try:
        return statistics.median(float(x) for x in values[key])
    except (KeyError, ValueError, statistics.StatisticsError):
        return None


def fmt(x, digits=0):
    if x is None:
        return "n/a"
    return f"{x:,.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def met(value, limit, at_least):
    if value is None:
        return "?"
    ok = value >= limit if at_least else value <= limit
    return "yes" if ok else "NO"


def rows(v):
    out = []
    for n, nginx_target in ((1000, 0.5), (10000, 0.3)):
        crm_rps, crm_p99 = num(v, f"list_{n}_crm_rps"), num(v, f"list_{n}_crm_p99_ms")
        label = f"List N={n:,}"
        peers = [("json-server", "js", 30.0), ("nginx static", "nginx", nginx_target)]
        if f"list_{n}_base_rps" in v:
            peers.append(("baseline build", "base", 0.95))
        for peer, key, target in peers:
            peer_rps = num(v, f"list_{n}_{key}_rps")
            r = ratio(crm_rps, peer_rps)
            out.append((f"{label}: requests/s", fmt(crm_rps), peer, fmt(peer_rps),
                        fmt(r, 2) + "x" if r is not None else "n/a", f">= {target:g}x", met(r, target, True)))
        for peer, key, _ in peers:
            peer_p99 = num(v, f"list_{n}_{key}_p99_ms")
            r = ratio(crm_p99, peer_p99)
            out.append((f"{label}: p99 latency ms", fmt(crm_p99, 2), peer, fmt(peer_p99, 2),
                        fmt(r, 2) + "x" if r is not None else "n/a", "", ""))

    c, f = num(v, "create_crm_ms"), num(v, "create_floor_ms")
    r = ratio(c, f)
    out.append(("Create N=10,000: mean ms", fmt(c, 2), "storage floor", fmt(f, 2),
                fmt(r, 2) + "x" if r is not None else "n/a", "<= 1.5x", met(r, 1.5, False)))

    c, f = num(v, "import_crm_s"), num(v, "import_floor_s")
    r = ratio(c, f)
    out.append(("Import 5,000 rows: seconds", fmt(c, 3), "per-row floor", fmt(f, 3),
                fmt(r, 3) + "x" if r is not None else "n/a", "<= 0.05x", met(r, 0.05, False)))

    o = num(v, "order_ms")
    out.append(("Order of 10,000 distinct times: ms", fmt(o, 3), "", "", "", "<= 5 ms", met(o, 5, False)))

    idle = num(v, "rss_idle_mb")
    out.append(("RSS idle: MB", fmt(idle, 2), "", "", "", "<= 15 MB", met(idle, 15, False)))
    for label, rss_key, file_key in (("list N=1,000", "rss_list_1000_mb", "file_1000_bytes"),
                                     ("list N=10,000", "rss_list_10000_mb", "file_10000_bytes"),
                                     ("create N=10,000", "rss_create_mb", "file_create_bytes"),
                                     ("import 5,000 rows", "rss_import_mb", "file_import_bytes")):
        rss, size = num(v, rss_key), num(v, file_key)
        size_mb = size / 2**20 if size is not None else None
        limit = 3 * size_mb + 15 if size_mb is not None else None
        out.append((f"Peak RSS {label}: MB", fmt(rss, 2), "data file MB", fmt(size_mb, 2),
                    fmt(ratio(rss, size_mb), 1) + "x" if ratio(rss, size_mb) is not None else "n/a",
                    f"<= {limit:.2f} MB" if limit is not None else "3x file + 15 MB",
                    met(rss, limit, False) if limit is not None else "?"))
    return out


def main(argv):
    v = load(argv[1])
    header = ("Measure", "crm-server", "Peer", "Peer figure", "crm/peer", "Target", "Met")
    body = rows(v)
    widths = [max(len(r[i]) for r in [header] + body) for i in range(len(header))]
    right = {1, 3, 4}

    def line(r):
        cells = [r[i].rjust(widths[i]) if i in right else r[i].ljust(widths[i]) for i in range(len(r))]
        return "| " + " | ".join(cells) + " |"

    sizes = ", ".join(f"N={n:,}: {fmt(num(v, f'reply_{n}_bytes'))} bytes"
                      for n in (1000, 10000))
    print(f"Loopback; wrk {v.get('wrk_settings', ['?'])[-1]}; list reply {sizes}; "
          f"create: 1 connection, {fmt(num(v, 'create_count'))} creates")
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in body:
        print(line(r))
    failures = [k[: -len("_failures")] for k, xs in v.items()
                if k.endswith("_failures") and any(x != "0" for x in xs)]
    if failures:
        print("Failed requests (status 400 or above, or socket errors) in: " + ", ".join(failures))
    if "base_note" in v:
        print("Warning: " + "; ".join(v["base_note"]))
    if "layout_note" in v:
        print("Warning: " + v["layout_note"][-1])
    if "import_reply" in v:
        print("Import reply: " + v["import_reply"][-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
