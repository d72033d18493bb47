#!/usr/bin/env python3
"""Side-by-side load and memory comparison of turn-server and coturn's turnserver.

Called by bench/compare.sh (loads) and bench/alloc_memory.sh (memory); see the
headers of those scripts and bench/README.md for what is measured and how.
"""

import argparse
import dataclasses
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

USER, PASSWORD, REALM = "bench", "bench", "bench.example.org"
LOOPBACK = "127.0.0.1"
CLK_TCK = os.sysconf("SC_CLK_TCK")



@dataclasses.dataclass(frozen=True)
class Load:
    label: str
    send: bool  # Send/Data indications instead of ChannelData
    clients: int
    messages: int  # per client
    size: int  # bytes
    interval: int  # ms between a client's messages; 0 = as fast as uclient sends
    saturated: bool


LOADS = {
    "ch1": Load("channel, 1 client (client-paced)", False, 1, 60000, 100, 0, False),
    "ch10": Load("channel, 10 clients", False, 10, 10000, 100, 0, True),
    "ch100": Load("channel, 100 clients", False, 100, 1000, 100, 0, True),
    "ch10-1k": Load("channel, 10 clients, 1000 B", False, 10, 10000, 1000, 0, True),
    "ch100-1k": Load("channel, 100 clients, 1000 B", False, 100, 1000, 1000, 0, True),
    "send10": Load("Send/Data, 10 clients", True, 10, 10000, 100, 0, True),
    "send100": Load("Send/Data, 100 clients", True, 100, 1000, 100, 0, True),
    "send10-1k": Load("Send/Data, 10 clients, 1000 B", True, 10, 10000, 1000, 0, True),
    "send100-1k": Load("Send/Data, 100 clients, 1000 B", True, 100, 1000, 1000, 0, True),
    "paced-ch": Load("paced 100 clients x 50 msg/s, channel", False, 100, 250, 100, 20, False),
    "paced-send": Load("paced 100 clients x 50 msg/s, Send/Data", True, 100, 250, 100, 20, False),
}


def uclient_flags(load, clients):
    return (["-c", "-m", str(clients), "-n", str(load.messages), "-l", str(load.size), "-z", str(load.interval)] +
            (["-s"] if load.send else []))


PROGRESS = re.compile(r"start_mclient: msz=\d+, tot_send_msgs=(\d+), tot_recv_msgs=(\d+)")
SUMMARY = re.compile(r"start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$")
LOST = re.compile(r"Total lost packets (\d+)")


def log(*args):
    print(*args, flush=True)


# --- processes and /proc ------------------------------------------------------


def cpu_seconds(pid):
    """User plus system time of the whole process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_drops(pid):
    """Datagrams dropped at the process's UDP sockets (receive queue full)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    drops = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[9] in inodes:
                        drops += int(cols[-1])
        except FileNotFoundError:
            pass
    return drops


def udp_bound(port):
    want = f":{port:04X}"
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(want) for line in list(f)[1:])


def wait_for(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def free_port(pair=False):
    """A port free for UDP on all addresses and for TCP (coturn listens on both);
    with pair, the next port is free too (turnutils_peer binds both)."""
    for _ in range(200):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("0.0.0.0", 0))
        port = u.getsockname()[1]
        held = [u]
        try:
            ports = [port, port + 1] if pair else [port]
            for p in ports:
                if p > 65535:
                    raise OSError
                t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.append(t)
                t.bind(("0.0.0.0", p))
                if p != port:
                    u2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    held.append(u2)
                    u2.bind(("0.0.0.0", p))
            return port
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free port")


def stun_binding_answered(port):
    """True when a STUN Binding request to 127.0.0.1:port gets an answer."""
    tid = os.urandom(12)
    request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + tid
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(request, (LOOPBACK, port))
            data = s.recv(2048)
            return len(data) >= 20 and data[8:20] == tid
        except OSError:
            return False


def stop(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Server:
    """One fresh server process: ours or coturn's, on a free port."""

    def __init__(self, kind, args):
        self.kind = kind
        self.port = free_port()
        self.tmp = tempfile.mkdtemp(prefix=f"bench-{kind}-")
        self.stderr = open(os.path.join(self.tmp, "stderr"), "w+")
        if kind in ("ours", "base"):
            cmd = [args.ours if kind == "ours" else args.base, "-public-ip", LOOPBACK, "-users",
                   f"{USER}={PASSWORD}", "-realm", REALM, "-port", str(self.port),
                   # The echo peer is on loopback, which the server denies by
                   # default (coturn's --allow-loopback-peers, below).
                   "-allow-peers", "127.0.0.0/8"]
            cmd += (args.ours_args if kind == "ours" else args.base_args).split()
        else:
            cmd = [args.coturn, "-n", "--lt-cred-mech", "--user", f"{USER}:{PASSWORD}", "--realm", REALM,
                   "--listening-ip", LOOPBACK, "--relay-ip", LOOPBACK, "--allow-loopback-peers", "--no-cli",
                   "--no-tls", "--no-dtls", "--no-tcp-relay", "--listening-port", str(self.port),
                   "--userdb", os.path.join(self.tmp, "turndb"), "--pidfile", os.path.join(self.tmp, "turnserver.pid")]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.stderr, stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        try:
            wait_for(lambda: self.proc.poll() is None and stun_binding_answered(self.port), 10, f"{kind} to answer")
        except RuntimeError:
            self.close()
            self.stderr.seek(0)
            raise RuntimeError(f"{kind} did not start: {self.stderr.read()[-2000:]}")

    def close(self):
        stop(self.proc)
        self.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        # coturn writes its log to /var/tmp/turn_<pid>_<date>.log whatever the flags say.
        if self.kind == "coturn":
            for name in os.listdir("/var/tmp"):
                if name.startswith(f"turn_{self.pid}_"):
                    try:
                        os.remove(os.path.join("/var/tmp", name))
                    except OSError:
                        pass


class Peer:
    """turnutils_peer, the echo peer every load relays to."""

    def __init__(self):
        self.port = free_port(pair=True)
        self.proc = subprocess.Popen(["turnutils_peer", "-L", LOOPBACK, "-p", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        wait_for(lambda: udp_bound(self.port), 5, "turnutils_peer")

    def close(self):
        stop(self.proc)


# --- one run of a load ----------------------------------------------------------


class UClient:
    """One turnutils_uclient process and the reports it printed, each stamped
    with the time it arrived and the server's CPU time then."""

    def __init__(self, load, clients, server, peer):
        self.total = clients * load.messages
        cmd = (["stdbuf", "-oL", "turnutils_uclient", "-u", USER, "-w", PASSWORD, "-p", str(server.port), "-e",
                LOOPBACK, "-r", str(peer.port)] + uclient_flags(load, clients) + [LOOPBACK])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        self.samples = []  # (time, sent, received, server cpu seconds)
        self.summary = False
        self.lost = None
        self.done = False

    def feed(self, line, now, cpu):
        if m := PROGRESS.search(line):
            self.samples.append((now, int(m[1]), int(m[2]), cpu))
            s = self.samples
            # Everything sent and nothing more arrived for a whole second:
            # what is missing is lost. uclient would wait 10 s more; stop it.
            if len(s) >= 2 and s[-1][1] == self.total and s[-2][1] == self.total and s[-1][2] == s[-2][2]:
                self.done = True
        elif m := SUMMARY.search(line):
            self.samples.append((now, int(m[1]), int(m[2]), cpu))
            self.summary = True
        elif m := LOST.search(line):
            self.lost = int(m[1])
            self.done = True

    def window(self):
        """The steady window: from the first report with traffic under way to
        the last report before deliveries stopped, or the final summary, which
        uclient prints at once when nothing was lost."""
        received = self.samples[-1][2]
        first = next((s for s in self.samples if s[1] > 0), None)
        if self.summary and self.lost == 0:
            last = self.samples[-1]
        else:
            last = next((s for s in reversed(self.samples) if s[2] < received), None)
        return first, last


def interpolate(samples, t, index):
    """Field `index` of a series of samples at time t, linear between samples."""
    if t <= samples[0][0]:
        return samples[0][index]
    for a, b in zip(samples, samples[1:]):
        if a[0] <= t <= b[0]:
            return a[index] + (b[index] - a[index]) * (t - a[0]) / max(b[0] - a[0], 1e-9)
    return samples[-1][index]


def run_uclients(load, procs, server, peer):
    """Runs the load as `procs` concurrent turnutils_uclient processes (the
    clients split between them) against the server; returns the figures."""
    clients, total = load.clients, load.clients * load.messages
    shares = [clients // procs + (1 if i < clients % procs else 0) for i in range(procs)]
    # Set-up takes about 0.1 s per client; sending at least 1,000 msg/s.
    deadline = time.monotonic() + 30 + 0.3 * max(shares) + total / 1000
    cpu0 = cpu_seconds(server.pid)
    t0 = time.monotonic()
    ucs = [UClient(load, n, server, peer) for n in shares if n]
    cpu_series = [(t0, 0, 0, cpu0)]
    try:
        while not all(u.done for u in ucs):
            if time.monotonic() > deadline:
                raise RuntimeError("turnutils_uclient did not finish in time")
            live = {u.proc.stdout: u for u in ucs if not u.done}
            ready, _, _ = select.select(list(live), [], [], 0.5)
            for f in ready:
                u = live[f]
                line = f.readline()
                if not line:
                    u.done = True
                    continue
                now, cpu = time.monotonic(), cpu_seconds(server.pid)
                cpu_series.append((now, 0, 0, cpu))
                u.feed(line, now, cpu)
                if u.done:
                    stop(u.proc, grace=2)
    finally:
        for u in ucs:
            stop(u.proc, grace=2)
    t1, cpu1 = time.monotonic(), cpu_seconds(server.pid)
    cpu_series.append((t1, 0, 0, cpu1))
    if any(not u.samples for u in ucs):
        raise RuntimeError("turnutils_uclient printed no progress")
    sent = sum(u.samples[-1][1] for u in ucs)
    received = sum(u.samples[-1][2] for u in ucs)
    lost = sum(u.lost if u.lost is not None else u.samples[-1][1] - u.samples[-1][2] for u in ucs)
    # Rate and CPU over the time every process was in its steady window:
    # set-up, ramp-up and the wait for lost messages stay out of both.
    windows = [u.window() for u in ucs]
    start = max((w[0][0] for w in windows if w[0]), default=None)
    end = min((w[1][0] for w in windows if w[1]), default=None)
    if all(w[0] and w[1] for w in windows) and end - start >= 0.9:
        delivered = sum(interpolate(u.samples, end, 2) - interpolate(u.samples, start, 2) for u in ucs)
        cpu = interpolate(cpu_series, end, 3) - interpolate(cpu_series, start, 3)
    else:  # too short for a window: the whole run
        start = min(u.samples[0][0] for u in ucs)
        end = max(u.samples[-1][0] for u in ucs)
        delivered, cpu = received, cpu1 - cpu0
    return {
        "rate": delivered / max(end - start, 1e-3),
        "loss": 100.0 * lost / max(sent, 1),
        "cpu_us": 1e6 * cpu / max(delivered, 1),
        "cpu_run_us": 1e6 * (cpu1 - cpu0) / max(received, 1),
        "rss_mb": status_kb(server.pid, "VmHWM") / 1024,
        "drops": socket_drops(server.pid),
        "sent": sent,
        "received": received,
    }


def tool_load(load, args):
    """The load as turn_load and udp_load run it: paced loads long enough for
    --paced-seconds of sending, the others --capacity-scale times longer."""
    if load.interval:
        messages = args.paced_seconds * 1000 // load.interval
    else:
        messages = load.messages * args.capacity_scale
    return dataclasses.replace(load, messages=max(1, int(messages * args.scale)))


def tool_flags(load, args):
    return (["-clients", str(load.clients), "-messages", str(load.messages), "-size", str(load.size)] +
            (["-interval-ms", str(load.interval)] if load.interval else ["-window", str(args.window)]))


def load_as_run(name, args, capacity=False):
    """The load as a run drives it: the tools' message counts, or uclient's times --scale."""
    load = LOADS[name]
    if capacity:
        return tool_load(load, args)
    if args.scale != 1.0:
        return dataclasses.replace(load, messages=max(1, int(load.messages * args.scale)))
    return load


def describe(name, args, capacity=False):
    load = load_as_run(name, args, capacity)
    if capacity:
        return f"{name}: {load.label}; turn_load/udp_load {' '.join(tool_flags(load, args))}" + (
            " -send" if load.send else "")
    procs = senders(load, args)
    split = f" in {procs} uclient processes" if procs > 1 else ""
    return f"{name}: {load.label}{split}; uclient {' '.join(uclient_flags(load, load.clients))}"


def senders(load, args):
    return args.procs if load.saturated else 1


def run_server(kind, load, args):
    peer = Peer()
    server = None
    try:
        server = Server(kind, args)
        return run_uclients(load, senders(load, args), server, peer)
    finally:
        if server:
            server.close()
        peer.close()


def run_load_tool(cmd, pid):
    """Runs udp_load or turn_load against the process pid; returns its figures,
    pid's CPU counted from the tool's "sending" (the allocations made) to its
    end, which is also the whole run's."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        before = []
        for line in proc.stderr:
            if line.strip() == "sending":
                break
            before.append(line)
        cpu0 = cpu_seconds(pid)
        out, err = proc.communicate(timeout=300)
        cpu = cpu_seconds(pid) - cpu0
    finally:
        stop(proc, grace=2)
    if proc.returncode:
        raise RuntimeError(f"{os.path.basename(cmd[0])} failed: {''.join(before)}{err}"[-2000:])
    fig = windowed_figures(out, cpu, pid)
    fig["cpu_run_us"] = fig["cpu_us"]
    return fig


def windowed_figures(out, cpu, proc_pid):
    f = dict(kv.split("=") for kv in out.split())
    received = int(f["received"])
    return {
        "rate": float(f["rate"]),
        "loss": 100.0 * int(f["lost"]) / max(int(f["sent"]), 1),
        "cpu_us": 1e6 * cpu / max(received, 1),
        "rss_mb": status_kb(proc_pid, "VmHWM") / 1024,
        "drops": socket_drops(proc_pid),
        "sent": int(f["sent"]),
        "received": received,
    }


class Bare:
    """bench/bare_forwarder in front of an echo peer."""

    def __init__(self, peer, args):
        self.proc = subprocess.Popen([os.path.join(args.tools, "bare_forwarder"), "-peer", f"{LOOPBACK}:{peer.port}"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     text=True)
        self.pid = self.proc.pid
        m = re.match(r"listening [\d.]+:(\d+)", self.proc.stdout.readline())
        if not m:
            self.close()
            raise RuntimeError("bare_forwarder did not start")
        self.port = int(m[1])

    def close(self):
        stop(self.proc)


def drive_udp_load(load, fwd, args):
    """bench/udp_load against the bare forwarder."""
    cmd = [os.path.join(args.tools, "udp_load"), "-target", f"{LOOPBACK}:{fwd.port}"] + tool_flags(load, args)
    return run_load_tool(cmd, fwd.pid)


def run_bare(load, args):
    """The bare forwarder and its load generator on the same echo peer."""
    peer = Peer()
    fwd = None
    try:
        fwd = Bare(peer, args)
        return drive_udp_load(load, fwd, args)
    finally:
        if fwd:
            fwd.close()
        peer.close()


def drive_turn_load(load, server, peer, args):
    """bench/turn_load (udp_load's sending loop, over TURN) against a server."""
    cmd = ([os.path.join(args.tools, "turn_load"), "-server", f"{LOOPBACK}:{server.port}", "-user", USER,
            "-password", PASSWORD, "-peer", f"{LOOPBACK}:{peer.port}"] + tool_flags(load, args) +
           (["-send"] if load.send else []))
    return run_load_tool(cmd, server.pid)


def run_turn_load(kind, load, args):
    peer = Peer()
    server = None
    try:
        server = Server(kind, args)
        return drive_turn_load(load, server, peer, args)
    finally:
        if server:
            server.close()
        peer.close()


# --- the loads mode ---------------------------------------------------------------


def fmt_ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def loads_mode(args):
    # capacity and paced: turn_load and udp_load drive every server, the bare
    # forwarder included; loads: uclient, and udp_load on the bare forwarder.
    capacity = args.mode in ("capacity", "paced")
    if args.loads == "all":
        names = [n for n, load in LOADS.items()
                 if {"loads": True, "capacity": load.saturated, "paced": load.interval > 0}[args.mode]]
    else:
        names = args.loads.split(",")
    for n in names:
        if n not in LOADS:
            sys.exit(f"compare: unknown load {n!r}; known: {', '.join(LOADS)}")
    kinds = ["ours"] + ([] if args.no_coturn else ["coturn"]) + (["base"] if args.base else [])
    results = {}
    started = time.monotonic()
    for name in names:
        load = load_as_run(name, args, capacity)
        order = kinds + (["bare"] if (load.saturated or capacity) and not args.no_bare else [])
        per = {k: [] for k in order}
        for r in range(args.runs):
            # Alternate who goes first, run by run.
            shift = r % len(order)
            for kind in order[shift:] + order[:shift]:
                t0 = time.monotonic()
                if kind == "bare":
                    fig = run_bare(load, args)
                elif capacity:
                    fig = run_turn_load(kind, load, args)
                else:
                    fig = run_server(kind, load, args)
                per[kind].append(fig)
                log(f"[{name} {r + 1}/{args.runs}] {kind:6}: {fig['rate']:8.0f} msg/s  loss {fig['loss']:5.1f} %  "
                    f"cpu {fig['cpu_us']:6.1f} us/msg  rss {fig['rss_mb']:5.1f} MB  drops {fig['drops']:6d}  "
                    f"({time.monotonic() - t0:.0f} s)")
        results[name] = {k: {key: statistics.median(f[key] for f in v) for key in ("rate", "loss", "cpu_us", "rss_mb",
                                                                                    "drops")}
                         for k, v in per.items()}
        results[name]["runs"] = per
    log(f"\n{args.runs} run(s) per server and load, medians; {time.monotonic() - started:.0f} s in all.\n")
    print_loads_table(names, results, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"loads": results, "runs": args.runs}, f, indent=1)


def print_loads_table(names, results, args):
    capacity = args.mode in ("capacity", "paced")
    # At a fixed rate the question is what a message costs, bare included.
    paced = args.mode == "paced"
    cols = ["load", "msg/s ours", "msg/s coturn", "ratio", "loss % ours vs coturn", "CPU us/msg ours", "CPU coturn",
            "ratio", "peak RSS MB ours", "RSS coturn", "ratio", "drops ours vs coturn", "bare fwd msg/s",
            "ours % of bare"]
    if paced:
        cols += ["CPU us/msg bare", "CPU ours / bare"]
    if args.base:
        cols += ["msg/s base", "CPU us/msg base", "CPU ours / base"] + (["CPU base / coturn", "CPU base / bare"]
                                                                       if paced else [])
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    for name in names:
        r = results[name]
        o, c, b, base = r.get("ours"), r.get("coturn"), r.get("bare"), r.get("base")
        row = [name,
               f"{o['rate']:.0f}", f"{c['rate']:.0f}" if c else "-", fmt_ratio(o["rate"], c["rate"]) if c else "-",
               f"{o['loss']:.1f} vs {c['loss']:.1f}" if c else f"{o['loss']:.1f}",
               f"{o['cpu_us']:.1f}", f"{c['cpu_us']:.1f}" if c else "-",
               fmt_ratio(o["cpu_us"], c["cpu_us"]) if c else "-",
               f"{o['rss_mb']:.1f}", f"{c['rss_mb']:.1f}" if c else "-",
               fmt_ratio(o["rss_mb"], c["rss_mb"]) if c else "-",
               f"{o['drops']:.0f} vs {c['drops']:.0f}" if c else f"{o['drops']:.0f}",
               f"{b['rate']:.0f}" if b else "-", f"{100 * o['rate'] / b['rate']:.0f} %" if b else "-"]
        if paced:
            row += [f"{b['cpu_us']:.1f}" if b else "-", fmt_ratio(o["cpu_us"], b["cpu_us"]) if b else "-"]
        if base:
            row += [f"{base['rate']:.0f}", f"{base['cpu_us']:.1f}", fmt_ratio(o["cpu_us"], base["cpu_us"])]
            if paced:
                row += [fmt_ratio(base["cpu_us"], c["cpu_us"]) if c else "-",
                        fmt_ratio(base["cpu_us"], b["cpu_us"]) if b else "-"]
        print("| " + " | ".join(row) + " |")
    print()
    for name in names:
        print(describe(name, args, capacity))


# --- the memory mode --------------------------------------------------------------


def memory_mode(args):
    checkpoints = sorted({int(c) for c in args.checkpoints.split(",") if c} | {args.count})
    checkpoints = [c for c in checkpoints if c <= args.count]
    kinds = ["ours"] + ([] if args.no_coturn else ["coturn"])
    table = {}
    for kind in kinds:
        peer = Peer() if args.channel else None
        server = Server(kind, args)
        try:
            rows = [(0, status_kb(server.pid, "VmRSS"), fd_count(server.pid), 0.0)]
            cmd = [os.path.join(args.tools, "alloc_client"), "-server", f"{LOOPBACK}:{server.port}", "-user", USER,
                   "-password", PASSWORD, "-count", str(args.count), "-burst", str(args.burst), "-checkpoints",
                   ",".join(map(str, checkpoints))]
            if peer:
                cmd += ["-peer", f"{LOOPBACK}:{peer.port}"]
            client = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            try:
                for _ in checkpoints:
                    line = client.stdout.readline()
                    m = re.match(r"reached (\d+) seconds=([\d.]+) failed=(\d+)", line)
                    if not m:
                        raise RuntimeError(f"alloc_client stopped: {line!r}")
                    time.sleep(0.5)  # let the last answers and log lines settle
                    rows.append((int(m[1]), status_kb(server.pid, "VmRSS"), fd_count(server.pid), float(m[2])))
                    log(f"{kind:6}: {m[1]:>6} allocations  rss {rows[-1][1] / 1024:7.1f} MB  fds {rows[-1][2]:6d}  "
                        f"({m[2]} s to make, {m[3]} failed)")
                    client.stdin.write("\n")
                    client.stdin.flush()
            finally:
                client.stdin.close()
                client.wait(30)
        finally:
            server.close()
            if peer:
                peer.close()
        table[kind] = rows
    print()
    print("| server | allocations | RSS MB | descriptors | RSS growth KB/allocation | descriptors/allocation "
          "| seconds to make |")
    print("|---|---|---|---|---|---|---|")
    for kind, rows in table.items():
        base = rows[0]
        for n, rss, fds, secs in rows:
            per_kb = f"{(rss - base[1]) / n:.1f}" if n else "-"
            per_fd = f"{(fds - base[2]) / n:.2f}" if n else "-"
            print(f"| {kind} | {n} | {rss / 1024:.1f} | {fds} | {per_kb} | {per_fd} | {secs:.1f} |")
    print()
    print(f"Each allocation: Allocate with long-term credentials"
          + (", then ChannelBind to the echo peer" if args.channel else "")
          + f"; bursts of {args.burst}; VmRSS and /proc/PID/fd read 0.5 s after each checkpoint.")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(table, f, indent=1)


# --- the profile mode -------------------------------------------------------------


def profile_mode(args):
    """One load against one server with `perf record -g` and `perf stat` of
    every system call attached to the server for the whole uclient run."""
    load = LOADS[args.load]
    out = args.out or tempfile.mkdtemp(prefix="turn-profile-")
    os.makedirs(out, exist_ok=True)
    peer = Peer()
    server = Bare(peer, args) if args.server == "bare" else Server(args.server, args)
    perf = []
    try:
        pid = str(server.pid)
        stat_file = os.path.join(out, "stat.txt")
        perf.append(subprocess.Popen(["perf", "stat", "-e", "syscalls:sys_enter_*,context-switches,cpu-migrations,"
                                      "task-clock", "-p", pid, "-o", stat_file], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
        perf.append(subprocess.Popen(["perf", "record", "-g", "-F", "1999", "-p", pid, "-o",
                                      os.path.join(out, "perf.data")], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
        time.sleep(1)  # let perf attach
        if args.server == "bare":
            fig = drive_udp_load(tool_load(load, args), server, args)
        elif args.turn_load:
            fig = drive_turn_load(tool_load(load, args), server, peer, args)
        else:
            fig = run_uclients(load, senders(load, args), server, peer)
    finally:
        for p in perf:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
            p.wait(60)
        server.close()
        peer.close()
    generator = " (udp_load)" if args.server == "bare" else " (turn_load)" if args.turn_load else ""
    log(f"{args.server} under {args.load}{generator}: {fig['received']} echoes of {fig['sent']} sent, {fig['rate']:.0f} msg/s, "
        f"{fig['cpu_run_us']:.1f} us CPU per echo over the whole run; perf data in {out}\n")
    counts = []
    with open(stat_file) as f:
        for line in f:
            m = re.match(r"\s*([\d,.]+)\s+(?:msec\s+)?(syscalls:sys_enter_\w+|context-switches|cpu-migrations|task-clock)",
                         line)
            if m and m[2] == "task-clock":
                task_ms = float(m[1].replace(",", ""))
                log(f"task-clock (perf, exact on-CPU time): {1e3 * task_ms / max(fig['received'], 1):.1f} us per echo")
            elif m and m[2] == "context-switches":
                n = float(m[1].replace(",", ""))
                log(f"context switches: {n / max(fig['received'], 1):.2f} per echo")
            elif m:
                n = float(m[1].replace(",", ""))
                if n:
                    counts.append((n, m[2].replace("syscalls:sys_enter_", "")))
    log("per delivered echo (client -> peer -> client: two relayed datagrams):")
    for n, name in sorted(counts, reverse=True)[:20]:
        log(f"  {name:24} {n / max(fig['received'], 1):8.3f}   ({n:.0f})")
    report = subprocess.run(["perf", "report", "-i", os.path.join(out, "perf.data"), "--no-children", "--stdio",
                             "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.7"], capture_output=True,
                            text=True).stdout
    log("\ntop symbols (self time, % of the server's samples):")
    for line in report.splitlines():
        if line.strip() and not line.startswith("#"):
            log("  " + re.sub(r"\s+-\s+-\s*$", "", line.strip()))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("mode", choices=["loads", "capacity", "paced", "memory", "profile", "list"])
    p.add_argument("--ours", default=os.path.join(root, "build/apps/turn-server/turn-server"))
    p.add_argument("--coturn", default=shutil.which("turnserver") or "turnserver")
    p.add_argument("--tools", default=os.path.join(root, "build/bench"), help="folder of bare_forwarder, udp_load, "
                   "alloc_client")
    p.add_argument("--no-coturn", action="store_true", help="measure our server only")
    p.add_argument("--ours-args", default="", help="extra flags for our server (one string)")
    p.add_argument("--base", help="another build of our server to run beside it (before/after)")
    p.add_argument("--base-args", default="", help="extra flags for the --base server")
    p.add_argument("--json", help="also write the figures to this file")
    g = p.add_argument_group("loads")
    g.add_argument("--loads", default="all", help="comma-separated load names (see 'list'), or all")
    g.add_argument("--runs", type=int, default=3, help="runs per server and load; the table shows medians")
    g.add_argument("--scale", type=float, default=1.0, help="multiply every load's message count")
    g.add_argument("--no-bare", action="store_true", help="skip the bare forwarder")
    g.add_argument("--procs", type=int, default=1, help="uclient processes sharing a saturated load's clients")
    g.add_argument("--window", type=int, default=32, help="datagrams in flight per udp_load/turn_load socket")
    g.add_argument("--capacity-scale", type=float, default=5.0, help="capacity mode: multiply message counts")
    g.add_argument("--paced-seconds", type=int, default=10, help="capacity and paced modes: how long a paced load "
                   "sends (its message count follows from its interval)")
    g = p.add_argument_group("profile")
    g.add_argument("--load", default="ch10", help="the load to profile under")
    g.add_argument("--server", choices=["ours", "coturn", "base", "bare"], default="ours")
    g.add_argument("--turn-load", action="store_true", help="drive the load with turn_load instead of uclient "
                   "(the bare forwarder always gets udp_load)")
    g.add_argument("--out", help="folder for perf.data and stat.txt (default: a new temporary folder)")
    g = p.add_argument_group("memory")
    g.add_argument("--count", type=int, default=10000)
    g.add_argument("--checkpoints", default="100,1000,5000")
    g.add_argument("--burst", type=int, default=20)
    g.add_argument("--no-channel", dest="channel", action="store_false", help="Allocate only, no ChannelBind")
    args = p.parse_args()
    if args.mode == "list":
        for name in LOADS:
            print(describe(name, args))
        return
    uclient = args.mode not in ("capacity", "paced") and not (args.mode == "profile" and (args.turn_load or args.server == "bare"))
    for tool in ["turnutils_peer"] + (["turnutils_uclient", "stdbuf"] if uclient else []) + ([] if args.no_coturn else [args.coturn]):
        if not shutil.which(tool):
            sys.exit(f"compare: {tool} is not installed (scripts/setup.sh installs coturn)")
    if not os.access(args.ours, os.X_OK):
        sys.exit(f"compare: no server binary at {args.ours}")
    {"loads": loads_mode, "capacity": loads_mode, "paced": loads_mode, "memory": memory_mode,
     "profile": profile_mode}[args.mode](args)


if __name__ == "__main__":
    main()
