#!/usr/bin/python3
"""Measures what a stored account's login costs, against a running server
binary on loopback, and prints the figures. bench/login builds the server and
calls:

  login_measure.py SERVER_BIN WORK_DIR

  * the CPU time of one login: LOGINS (BENCH_LOGIN_COUNT, default 20) logins
    of a member one after another, the server's user+system CPU time
    (/proc/PID/stat) over them divided by their count, beside their wall time;
    the settings administrator's login (no hash) for comparison;
  * other requests during a burst of logins: the p50/p99/max of a customers
    page (20 of 300 customers) fetched by one client back to back, first
    alone, then while BURST (BENCH_LOGIN_BURST, default 20) clients log in at
    once, ROUNDS (3) times over; and how long the last login of a burst waited.
Every request has a time-out; every loop has a fixed count or ends with the
burst; the server is stopped at the end.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

TIMEOUT = 30
PASSWORD = "bench-password-1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def login(port, user, password):
    status, data = request(port, "POST", "/api/login", {"username": user, "password": password})
    if status != 200:
        raise SystemExit(f"login of {user} answered {status}: {data!r}")
    return json.loads(data)["token"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def page_times(port, token, stop, limit=100000):
    times = []
    while not stop() and len(times) < limit:
        t0 = time.perf_counter()
        status, _ = request(port, "GET", "/api/customers?page=1&pageSize=20", token=token)
        times.append((time.perf_counter() - t0) * 1000)
        if status != 200:
            raise SystemExit(f"the page answered {status}")
    return times


def main():
    server_bin, work = sys.argv[1], sys.argv[2]
    count = int(os.environ.get("BENCH_LOGIN_COUNT", "20"))
    burst = int(os.environ.get("BENCH_LOGIN_BURST", "20"))
    rounds = 3
    run_dir = os.path.join(work, "login-run")
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    port = free_port()
    env = dict(os.environ, PORT=str(port), JWT_SECRET="bench-login-signing-key-0123456789abcdef",
               ADMIN_PASSWORD="bench-admin-password")
    env.pop("DATABASE_URL", None)
    server = subprocess.Popen([server_bin], cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(work, "login-server.log"), "w"))
    try:
        for _ in range(150):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        admin = login(port, "admin", "bench-admin-password")
        status, data = request(port, "POST", "/api/users", {"username": "bench-member", "password": PASSWORD}, admin)
        if status != 201:
            raise SystemExit(f"creating the member answered {status}: {data!r}")
        for i in range(300):
            request(port, "POST", "/api/customers", {"customerName": f"Customer {i}", "description": f"need {i}"},
                    admin)

        def timed_logins(user, password):
            cpu0, t0 = cpu_seconds(server.pid), time.perf_counter()
            for _ in range(count):
                login(port, user, password)
            return ((cpu_seconds(server.pid) - cpu0) / count * 1000, (time.perf_counter() - t0) / count * 1000)

        member_cpu, member_wall = timed_logins("bench-member", PASSWORD)
        admin_cpu, admin_wall = timed_logins("admin", "bench-admin-password")
        print(f"one member login (Argon2id, {count} in a row): {member_cpu:.0f} ms of CPU, {member_wall:.0f} ms wall")
        print(f"one settings-administrator login (no hash):   {admin_cpu:.1f} ms of CPU, {admin_wall:.1f} ms wall")
        target = "within" if 50 <= member_cpu <= 500 else "OUTSIDE"
        print(f"target 50-500 ms of one core per login: {target}")

        alone = page_times(port, admin, lambda: False, limit=300)
        during, waits = [], []
        for _ in range(rounds):
            done = threading.Event()
            finished = []

            def one_login():
                t0 = time.perf_counter()
                login(port, "bench-member", PASSWORD)
                finished.append((time.perf_counter() - t0) * 1000)
                if len(finished) == burst:
                    done.set()

            threads = [threading.Thread(target=one_login) for _ in range(burst)]
            for t in threads:
                t.start()
            during += page_times(port, admin, done.is_set)
            for t in threads:
                t.join()
            waits.append(max(finished))
        print()
        print("customers page (20 of 300), ms   n     p50    p99    max")
        for name, xs in (("alone", alone), (f"during {burst} logins at once", during)):
            print(f"  {name:<30} {len(xs):>4} {percentile(xs, 50):>7.1f} {percentile(xs, 99):>6.1f} {max(xs):>6.1f}")
        print(f"the last login of a burst of {burst} answered after {max(waits):.0f} ms (worst of {rounds} bursts)")
    finally:
        server.send_signal(signal.SIGKILL)
        server.wait()


if __name__ == "__main__":
    main()
