#!/usr/bin/env python3
"""Memory of turn-server under two cheap attacks, read from /proc/PID/status.

  flood     Unauthenticated Allocate requests (28 bytes: header and
            REQUESTED-TRANSPORT) from many source addresses 127.0.X.Y, which
            Linux lets any process bind on loopback. Each address sends its
            requests and then reads the 401 answers, so every request has been
            handled when the memory is read. Default: 200,000 requests from
            20,000 addresses.
  idle-tcp  N TCP connections to the server's -tcp listener that send
            nothing (or, with --binding, one Binding request each and then
            nothing). Default: 1,000 connections.

For each it starts the given server binary on free ports (trace output to
/dev/null), warms it up, reads VmRSS and VmHWM, runs the attack, reads them
again and prints the growth.

  bench/abuse_memory.py flood --server build/apps/turn-server/turn-server
  bench/abuse_memory.py idle-tcp --server build/apps/turn-server/turn-server --count 1000

A benchmark, not a test: CI does not run it. idle-tcp needs about N
descriptors in the server and in this script; it raises the soft limit of
both to the hard one.
"""

import argparse
import os
import resource
import socket
import struct
import sys
import time

from bench_server import MAGIC, binding_request, free_port, start_server as launch


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])  # kB
    return out


def allocate_request(tid):
    # REQUESTED-TRANSPORT (0x0019): protocol 17 (UDP) and three reserved bytes.
    attr = struct.pack("!HHB3x", 0x0019, 4, 17)
    return struct.pack("!HHI12s", 0x0003, len(attr), MAGIC, tid) + attr


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_server(binary, udp_port, tcp_connections):
    """tcp_connections: 0 for UDP only, else the TCP connections the run holds."""
    args = [binary, "-public-ip", "127.0.0.1", "-port", str(udp_port), "-users", "bench=bench"]
    if tcp_connections:
        # No cap, and a share of one source above the connections measured:
        # they all come from 127.0.0.1.
        args += ["-tcp", "-max-tcp-connections", "0", "-max-tcp-connections-per-ip", str(tcp_connections)]
    return launch(args, udp_port, preexec_fn=raise_nofile)


def flood_from(address, port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.settimeout(2.0)
    for _ in range(count):
        s.sendto(allocate_request(os.urandom(12)), ("127.0.0.1", port))
    got = 0
    try:
        while got < count:
            s.recvfrom(2048)
            got += 1
    except socket.timeout:
        pass
    s.close()
    return got


def source(i):
    return f"127.0.{10 + i // 250}.{1 + i % 250}"


def run_flood(args):
    port = free_port(socket.SOCK_DGRAM)
    proc = start_server(args.server, port, 0)
    try:
        # Warm-up from other addresses: allocator arenas, pools and the
        # output queue reach their working size.
        for i in range(200):
            flood_from(f"127.1.0.{1 + i}", port, args.per_address)
        time.sleep(0.5)
        before = status(proc.pid)
        answered = 0
        start = time.monotonic()
        for i in range(args.addresses):
            answered += flood_from(source(i), port, args.per_address)
        took = time.monotonic() - start
        time.sleep(0.5)
        after = status(proc.pid)
    finally:
        proc.terminate()
        proc.wait()
    sent = args.addresses * args.per_address
    report(f"flood: {sent} unauthenticated Allocate requests from {args.addresses} addresses "
           f"({answered} answered, {took:.1f} s)", before, after, sent, "request")


def run_idle_tcp(args):
    port = free_port(socket.SOCK_STREAM)
    proc = start_server(args.server, port, args.count + 20)
    raise_nofile()
    conns = []
    try:
        warm = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
        time.sleep(0.5)
        for c in warm:
            c.close()
        time.sleep(0.5)
        before = status(proc.pid)
        for _ in range(args.count):
            c = socket.create_connection(("127.0.0.1", port))
            if args.binding:
                c.sendall(binding_request(os.urandom(12)))
            conns.append(c)
        if args.binding:
            for c in conns:
                c.settimeout(2.0)
                c.recv(2048)
        # Well within the first-frame deadline (10 s) of servers that have one.
        time.sleep(1.0)
        after = status(proc.pid)
        alive = proc.poll() is None
    finally:
        for c in conns:
            c.close()
        proc.terminate()
        proc.wait()
    what = "one Binding request each, then silent" if args.binding else "silent"
    report(f"idle-tcp: {args.count} connections, {what} (server alive: {alive})", before, after,
           args.count, "connection")


def report(title, before, after, n, unit):
    print(title)
    for key in ("VmRSS", "VmHWM"):
        grow = after[key] - before[key]
        print(f"  {key}: {before[key]} kB -> {after[key]} kB, growth {grow} kB "
              f"({grow * 1024 / n:.0f} bytes per {unit})")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["flood", "idle-tcp"])
    p.add_argument("--server", default="build/apps/turn-server/turn-server")
    p.add_argument("--addresses", type=int, default=20000, help="flood: source addresses")
    p.add_argument("--per-address", type=int, default=10, help="flood: requests per address")
    p.add_argument("--count", type=int, default=1000, help="idle-tcp: connections")
    p.add_argument("--binding", action="store_true", help="idle-tcp: one Binding request per connection first")
    args = p.parse_args()
    if args.addresses > 250 * 240:
        sys.exit("at most 60,000 addresses")
    run_flood(args) if args.mode == "flood" else run_idle_tcp(args)


if __name__ == "__main__":
    main()
