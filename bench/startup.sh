#!/usr/bin/env bash
# Start-up of Maravelkin under Xvfb: time from process start to the page's first app_info reply
# and the memory when idle with the page connected, beside the WebKitGTK window alone loading a
# blank page (bench_blank_window). Memory is the summed PSS of the whole process tree (WebKit's
# web and network processes included) on both sides, and the main process's RSS. Median of 5 runs
# each, the two sides alternating.
#
#   BEFORE=<build folder of another tree> runs that tree's program and blank window as well, in
#   the same rounds, and prints its lines first (a before and after in one run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MVK_BINARY_DIR:-${MVK_BUILD_DIR:-$root/build}}
core=$build/src/app/maravelkin
peer=$build/bench/bench_blank_window
before=${BEFORE:-}
if [ -n "$before" ]; then before=$(cd "$before" && pwd); fi
for p in "$core" "$peer" ${before:+"$before/src/app/maravelkin" "$before/bench/bench_blank_window"}; do
  if [ ! -x "$p" ]; then echo "startup: $p is not built" >&2; exit 1; fi
done
command -v Xvfb >/dev/null || { echo "startup: Xvfb is missing" >&2; exit 1; }
exec /usr/bin/python3 - "$core" "$peer" "$before" <<'PY'
import os, re, statistics, subprocess, sys, tempfile, time, shutil
from datetime import datetime, timezone
core, peer, before = sys.argv[1], sys.argv[2], sys.argv[3]

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(w)
display = ":" + os.read(r, 64).decode().strip()
env = dict(os.environ, DISPLAY=display)

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def children():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    return kids

def pss_tree_kib(root):
    """Summed PSS of root and all its descendants."""
    kids, total, todo = children(), 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(kids.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total

def ours(core):
    home = tempfile.mkdtemp(prefix=f"mvk-bench-startup-{os.getpid()}-")
    log = os.path.join(home, "io.maravelkin.desktop", "logs", "maravelkin.log")
    t0 = time.time_ns()
    p = subprocess.Popen([core], env=dict(env, XDG_DATA_HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            text = open(log).read() if os.path.exists(log) else ""
            m = re.search(r"^(\S+)Z info \S+: call command=app_info id=\d+ duration_ms=\S+ result=ok", text, re.M)
            if m:
                at = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc)
                ms = (at.timestamp() * 1e9 - t0) / 1e6
                time.sleep(2)
                return ms, rss_kib(p.pid), pss_tree_kib(p.pid)
            time.sleep(0.005)
        raise SystemExit("startup: the page never asked for app_info")
    finally:
        p.terminate(); p.wait()
        shutil.rmtree(home, ignore_errors=True)

def blank(peer):
    t0 = time.time_ns()
    p = subprocess.Popen([peer, "--hold"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    loaded = int(p.stdout.readline().split()[1])
    rss = int(p.stdout.readline().split()[1])
    pss = pss_tree_kib(p.pid)
    p.stdin.close()
    p.wait()
    return (loaded - t0) / 1e6, rss, pss

def headless_core():
    """The core alone (--no-window) with the page open in headless Chromium: its idle RSS."""
    home = tempfile.mkdtemp(prefix=f"mvk-bench-startup-{os.getpid()}-")
    profile = tempfile.mkdtemp(prefix=f"mvk-bench-chromium-{os.getpid()}-")
    log = os.path.join(home, "io.maravelkin.desktop", "logs", "maravelkin.log")
    p = subprocess.Popen([core, "--no-window"], env=dict(os.environ, XDG_DATA_HOME=home), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    url = p.stdout.readline().strip()
    browser = subprocess.Popen(["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", f"--user-data-dir={profile}", url],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(log) and "command=app_info" in open(log).read():
                time.sleep(2)
                return rss_kib(p.pid)
            time.sleep(0.02)
        return None
    finally:
        browser.terminate(); browser.wait()
        p.terminate(); p.wait()
        shutil.rmtree(home, ignore_errors=True); shutil.rmtree(profile, ignore_errors=True)

sides = [("before", before + "/src/app/maravelkin", before + "/bench/bench_blank_window")] if before else []
sides.append(("this tree", core, peer))
try:
    alone = headless_core() if os.path.exists("/usr/bin/chromium") else None
    runs = {name: ([], []) for name, _, _ in sides}
    for _ in range(5):
        for name, c, b in sides:
            runs[name][0].append(ours(c))
            runs[name][1].append(blank(b))
finally:
    xvfb.terminate(); xvfb.wait()
if alone is not None:
    print(f"maravelkin --no-window with the page connected from headless Chromium: idle core RSS {alone / 1024:.1f} MiB")
for name, _, _ in sides:
    runs_ours, runs_blank = runs[name]
    ms_o = statistics.median(x[0] for x in runs_ours)
    rss_o = statistics.median(x[1] for x in runs_ours) / 1024
    ms_b = statistics.median(x[0] for x in runs_blank)
    rss_b = statistics.median(x[1] for x in runs_blank) / 1024
    pss_o = statistics.median(x[2] for x in runs_ours) / 1024
    pss_b = statistics.median(x[2] for x in runs_blank) / 1024
    tag = f"[{name}] " if before else ""
    print(f"{tag}maravelkin: first app_info reply {ms_o:.0f} ms after start (best {min(x[0] for x in runs_ours):.0f}), idle core RSS {rss_o:.1f} MiB (window process, page connected)")
    print(f"{tag}blank WebKitGTK window: blank page loaded {ms_b:.0f} ms after start (best {min(x[0] for x in runs_blank):.0f}), idle RSS {rss_b:.1f} MiB")
    print(f"{tag}memory, summed PSS of the process tree: maravelkin {pss_o:.1f} MiB, blank WebKitGTK window {pss_b:.1f} MiB, ratio {pss_b / pss_o:.2f}")
    print(f"{tag}ratio={ms_b / ms_o:.2f} start-up time (blank window / maravelkin to first app_info)")
PY
