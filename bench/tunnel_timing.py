#!/usr/bin/env python3
"""Clocks for bench/agent_vs_autossh.sh.

  fault       times one fault for the agent and for autossh side by side:
              when each noticed it (the agent left `connected`, autossh's ssh
              ended) and when a page came through each SOCKS port again after
              the fault ended; one JSON object on standard output
  first-page  starts a command and times it until a page comes through its
              SOCKS port, then ends it
  table       prints the results (JSON lines) as a table

The caller drives a fault through files in a directory: this program writes
`ready` once it watches, the caller writes `start` (epoch seconds, when the
fault began) and `end` (when it ended). Times are epoch seconds from the one
wall clock that the agent's `since` fields use too.
"""
import argparse
import datetime
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time


def fetch_once(port, url, page, limit=1.0):
    try:
        out = subprocess.run(
            ["curl", "-s", "--max-time", str(limit), "--socks5-hostname",
             f"127.0.0.1:{port}", url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=limit + 2)
    except subprocess.TimeoutExpired:
        return False
    return out.returncode == 0 and out.stdout.decode(errors="replace").strip() == page


def fetch_until_page(port, url, page, deadline):
    """Epoch seconds when a page first came through PORT, or None by DEADLINE."""
    while time.time() < deadline:
        if fetch_once(port, url, page):
            return time.time()
        time.sleep(0.05)
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The state follows the command name in parentheses; a zombie
            # has ended already, autossh just has not reaped it yet.
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_file(path, deadline):
    while time.time() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return float(text)
        except OSError:
            pass
        time.sleep(0.005)
    raise SystemExit(f"no {path} in time")


def epoch(iso):
    return datetime.datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp()


def agent_changes(events, since):
    """(epoch, state, reason) of every status line whose change came after SINCE."""
    changes = []
    try:
        with open(events) as f:
            lines = f.read().splitlines()
    except OSError:
        return changes
    for line in lines:
        try:
            status = json.loads(line)
            when = epoch(status["since"])
        except (ValueError, KeyError, TypeError):
            continue
        # `since` is kept to the millisecond.
        if when >= since - 0.001:
            change = (when, status.get("state"), status.get("reason"))
            if not changes or changes[-1] != change:
                changes.append(change)
    return changes


def network_changes(log, since, until):
    """Epoch seconds of the agent's log lines that tell of a network change."""
    found = []
    try:
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return found
    for line in lines:
        if "the network changed" not in line:
            continue
        try:
            # "2026-12-11 11:13:46.111 moletrail-agent[...]": local time
            when = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
        except ValueError:
            continue
        if since <= when < until:
            found.append(when)
    return found


def run_fault(a):
    gone = {}

    def watch_ssh():
        while not a.stop.is_set():
            if not alive(a.ssh_pid):
                gone["at"] = time.time()
                return
            time.sleep(0.005)

    a.stop = threading.Event()
    watcher = threading.Thread(target=watch_ssh, daemon=True)
    watcher.start()
    open(os.path.join(a.control, "ready"), "w").close()
    t0 = wait_file(os.path.join(a.control, "start"), time.time() + 120)
    t1 = wait_file(os.path.join(a.control, "end"), time.time() + 600)

    back = {}

    def fetch(name, port):
        back[name] = fetch_until_page(port, a.url, a.page, t1 + a.timeout)

    fetchers = [threading.Thread(target=fetch, args=(n, p))
                for n, p in (("agent", a.agent_port), ("autossh", a.autossh_port))]
    for t in fetchers:
        t.start()
    for t in fetchers:
        t.join()
    # autossh may not have noticed yet when its page came through an old
    # connection that survived; then it never noticed.
    a.stop.set()
    watcher.join()

    # The page may come through before the agent's own check has passed:
    # give the list of its states a moment to end in `connected`.
    deadline = time.time() + 10
    while True:
        changes = agent_changes(a.events, t0)
        left = next((c for c in changes if c[1] != "connected"), None)
        if not left or changes[-1][1] == "connected" or time.time() > deadline:
            break
        time.sleep(0.1)
    retry = None
    if left:
        retry = next((c for c in changes if c[0] >= left[0] and c[1] == "connecting"), None)

    def rel(t, base):
        return None if t is None else round(t - base, 3)

    during = network_changes(a.agent_log, t0, t1) if a.agent_log else []
    after = network_changes(a.agent_log, t1, t1 + a.timeout) if a.agent_log else []
    print(json.dumps({
        "fault": a.name,
        "start": datetime.datetime.fromtimestamp(t0).isoformat(timespec="milliseconds"),
        "end": datetime.datetime.fromtimestamp(t1).isoformat(timespec="milliseconds"),
        "agent_network_changes_during": len(during),
        "agent_network_change_after_end": rel(after[0], t1) if after else None,
        "agent_notice": rel(left[0], t0) if left else None,
        "agent_retry": rel(retry[0], left[0]) if retry else None,
        "agent_back": rel(back.get("agent"), t1),
        "autossh_notice": rel(gone.get("at"), t0),
        "autossh_back": rel(back.get("autossh"), t1),
        "agent_states": [f"{c[0] - t0:+.3f} {c[1]}" + (f" ({c[2]})" if c[2] else "")
                         for c in changes],
    }))


def start_ticks(pid):
    """When PID started, in clock ticks since boot."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def ssh_child(parent):
    """(pid, argv) of the ssh that PARENT started, or None."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except (OSError, ValueError, IndexError):
            continue
        if ppid == parent and argv and os.path.basename(argv[0]) == b"ssh":
            return int(pid), argv
    return None


def run_first_page(a):
    start = time.time()
    child = subprocess.Popen(a.command, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=a.log)
    got = ssh_started = None
    try:
        while time.time() < start + a.timeout and child.poll() is None:
            if fetch_once(a.port, a.url, a.page):
                got = time.time()
                break
            time.sleep(0.02)
        # The ssh that the command started: when it started (to tell the
        # command's own start-up from ssh's time), and its options, so that
        # the same options can be timed without the command.
        found = ssh_child(child.pid)
        if found:
            ssh_started = round((start_ticks(found[0]) - start_ticks(child.pid))
                                / os.sysconf("SC_CLK_TCK"), 3)
            if a.argv_out:
                with open(a.argv_out, "wb") as f:
                    f.write(b"\0".join(found[1]) + b"\0")
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    print(json.dumps({"first_page": a.name,
                      "seconds": None if got is None else round(got - start, 3),
                      "ssh_started": ssh_started}))


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def run_table(a):
    rows = [json.loads(line) for line in open(a.results) if line.strip()]
    faults = {}
    for r in rows:
        if "fault" in r:
            faults.setdefault(r["fault"], []).append(r)
    print("seconds: median of the runs (min-max); '-' = never (or not within the time limit)")
    print(f"{'fault':<26} {'n':>2} | {'notices: agent':>19} {'autossh':>19} | "
          f"{'back: agent':>19} {'autossh':>19} | {'agent 1st retry':>19}")
    for name, runs in faults.items():
        missing = sum(1 for r in runs for k in ("agent_back", "autossh_back") if r[k] is None)
        print(f"{name:<26} {len(runs):>2} | "
              f"{spread([r['agent_notice'] for r in runs]):>19} "
              f"{spread([r['autossh_notice'] for r in runs]):>19} | "
              f"{spread([r['agent_back'] for r in runs]):>19} "
              f"{spread([r['autossh_back'] for r in runs]):>19} | "
              f"{spread([r['agent_retry'] for r in runs]):>19}"
              + (f"  ({missing} not back)" if missing else ""))
    pages = {}
    for r in rows:
        if "first_page" in r:
            pages.setdefault(r["first_page"], []).append(r["seconds"])
    started = [r.get("ssh_started") for r in rows
               if r.get("first_page") == "moletrail connect" and r.get("ssh_started") is not None]
    if pages.get("moletrail connect") and pages.get("ssh -N -D"):
        c = [v for v in pages["moletrail connect"] if v is not None]
        s = [v for v in pages["ssh -N -D"] if v is not None]
        ratio = statistics.median(c) / statistics.median(s) if c and s else float("nan")
        print(f"first page after start, {len(c)} runs each: moletrail connect {spread(c)} s, "
              f"ssh -N -D {spread(s)} s; ratio of medians {ratio:.2f}x")
        if started:
            print(f"  moletrail connect started its ssh {spread(started)} s after its own start")
    for name, runs in faults.items():
        during = [r.get("agent_network_changes_during") for r in runs]
        after = [r.get("agent_network_change_after_end") for r in runs]
        if any(during) or any(v is not None for v in after):
            print(f"{name}: the agent logged 'the network changed' {sum(d or 0 for d in during)} "
                  f"times during the faults; after their end: {spread(after)} s "
                  f"({sum(v is not None for v in after)} of {len(runs)})")
    for r in rows:
        if "idle" in r:
            print(r["idle"])


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    f = sub.add_parser("fault")
    f.add_argument("--name", required=True)
    f.add_argument("--events", required=True)
    f.add_argument("--agent-log")
    f.add_argument("--ssh-pid", type=int, required=True)
    f.add_argument("--agent-port", type=int, required=True)
    f.add_argument("--autossh-port", type=int, required=True)
    f.add_argument("--url", required=True)
    f.add_argument("--page", required=True)
    f.add_argument("--control", required=True)
    f.add_argument("--timeout", type=float, default=120)
    g = sub.add_parser("first-page")
    g.add_argument("--name", required=True)
    g.add_argument("--port", type=int, required=True)
    g.add_argument("--url", required=True)
    g.add_argument("--page", required=True)
    g.add_argument("--timeout", type=float, default=60)
    g.add_argument("--log", type=argparse.FileType("ab"), default=subprocess.DEVNULL)
    g.add_argument("--argv-out")
    g.add_argument("command", nargs=argparse.REMAINDER)
    t = sub.add_parser("table")
    t.add_argument("results")
    a = p.parse_args()
    if a.mode == "fault":
        run_fault(a)
    elif a.mode == "first-page":
        if a.command and a.command[0] == "--":
            a.command = a.command[1:]
        run_first_page(a)
    else:
        run_table(a)


if __name__ == "__main__":
    sys.exit(main())
