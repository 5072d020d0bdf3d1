#!/usr/bin/python3
"""The mapped import with updates: N customers (BENCH_IMPORT_UPDATE_ROWS,
20,000) imported from a CSV, then the same file with every status changed
imported again with match=name&mode=update through a mapping: its seconds
and the server's peak memory above its idle size (VmHWM after the import
less VmRSS before it, the peak reset with clear_refs first), then the undo
of that import. Usage: import_update_measure.py CRM_SERVER WORK_DIR."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def say(*args):
    print("bench:", *args, file=sys.stderr)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def curl(args):
    out = subprocess.run(["curl", "-s", "-w", "\n%{http_code} %{time_total}"] + args, check=True,
                         capture_output=True, text=True, timeout=3600).stdout
    body, _, tail = out.rpartition("\n")
    code, secs = tail.split()
    return int(code), float(secs), body


def write_csv(path, rows, status):
    with open(path, "w", encoding="utf-8") as f:
        f.write("公司名称,联系人,手机,邮箱,客户状态,备注\n")
        for i in range(rows):
            f.write(f"客户{i:06d},联系人{i},138{i:08d},c{i}@example.cn,{status},第 {i} 位客户的需求说明\n")


def main(argv):
    server, work = argv[1], argv[2]
    rows = int(os.environ.get("BENCH_IMPORT_UPDATE_ROWS", "20000"))
    os.makedirs(work, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=work) as d:
        first, second = os.path.join(d, "first.csv"), os.path.join(d, "second.csv")
        write_csv(first, rows, "初步接触")
        write_csv(second, rows, "已签约")
        os.makedirs(os.path.join(d, "frontend"))
        port, secret = free_port(), os.urandom(16).hex()
        env = {k: v for k, v in os.environ.items() if k not in ("FEISHU_WEBHOOK_URL", "DATABASE_URL")}
        env.update(JWT_SECRET=secret, ADMIN_PASSWORD=secret, PORT=str(port))
        log = open(os.path.join(d, "server.log"), "w")
        proc = subprocess.Popen([server], cwd=d, env=env, stdout=log, stderr=log)
        try:
            base = f"http://127.0.0.1:{port}"
            token = ""
            for _ in range(100):
                try:
                    code, _, body = curl([f"{base}/api/login", "-d",
                                          json.dumps({"username": "admin", "password": secret})])
                    if code == 200:
                        token = json.loads(body)["token"]
                        break
                except (subprocess.CalledProcessError, ValueError):
                    pass
                time.sleep(0.1)
            auth = ["-H", f"Authorization: Bearer {token}"]
            mapping = json.dumps({"0": "customerName", "1": "contactName", "2": "phone", "3": "email",
                                  "4": "statusProgress", "5": "description"})
            code, secs_new, body = curl(auth + ["-F", f"file=@{first}", "-F", f"mapping={mapping}",
                                                f"{base}/api/customers/import?match=name&mode=update"])
            say(f"first import: {code} {body[:200]}")
            idle = kb(proc.pid, "VmRSS")
            with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                f.write("5")
            code, secs_update, body = curl(auth + ["-F", f"file=@{second}", "-F", f"mapping={mapping}",
                                                   f"{base}/api/customers/import?match=name&mode=update"])
            peak = kb(proc.pid, "VmHWM")
            say(f"update import: {code} {body[:200]}")
            reply = json.loads(body) if code == 200 else {}
            code, secs_undo, undo = curl(auth + ["-X", "POST", f"{base}/api/imports/{reply.get('import', 'x')}/undo"])
            say(f"undo: {code} {undo[:200]}")
            history = os.path.getsize(os.path.join(d, "data", "history.jsonl"))
        finally:
            proc.kill()
            proc.wait()
    print(f"command: bench/import-update (BENCH_IMPORT_UPDATE_ROWS={rows})")
    print(f"machine: {os.cpu_count()} cores, {os.uname().release}")
    print()
    print("| rows | first import s | update import s | updated | peak MB above idle | undo s | history MB |")
    print("|---|---|---|---|---|---|---|")
    print(f"| {rows} | {secs_new:.2f} | {secs_update:.2f} | {reply.get('updatedCount', 'n/a')} | "
          f"{(peak - idle) / 1024:.1f} | {secs_undo:.2f} | {history / 1048576:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
