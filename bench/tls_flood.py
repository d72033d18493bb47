#!/usr/bin/env python3
"""UDP round trips of turn-server while TLS handshakes flood its TLS port.

Starts the given server binary with -threads 2, a TLS listener (a fresh
self-signed certificate) and trace output to /dev/null. Several UDP sockets
(the kernel spreads their source ports over the server's per-thread UDP
sockets) send a STUN Binding request every few milliseconds and time the
answers, first with no other load, then while `openssl s_time` processes
open new TLS sessions back to back. Prints, per phase, the handshakes per
second and the median and 90th percentile round trip of each UDP socket:
when every TLS connection lands on one io thread, the sockets served by that
thread slow down while the others do not.

  bench/tls_flood.py --server build/apps/turn-server/turn-server
  bench/tls_flood.py --server OLD --server NEW   # one after the other

A benchmark, not a test: CI does not run it, and the figures move with
whatever else the machine runs.
"""

import argparse
import os
import socket
import statistics
import subprocess
import tempfile
import time

from bench_server import binding_request, free_port, start_server as launch


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def start_server(binary, udp_port, tls_port, cert, key):
    args = [binary, "-public-ip", "127.0.0.1", "-port", str(udp_port), "-users", "bench=bench", "-threads", "2",
            "-tls-port", str(tls_port), "-tls-cert", cert, "-tls-key", key,
            "-max-tcp-connections", "0", "-max-tcp-connections-per-ip", "100000"]
    return launch(args, udp_port)


def probe(port, sockets, seconds, interval):
    """Round trips in ms per socket, one request per socket every `interval` s."""
    socks = []
    for _ in range(sockets):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.5)
        socks.append(s)
    rtts = [[] for _ in socks]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for i, s in enumerate(socks):
            tid = os.urandom(12)
            start = time.perf_counter()
            s.sendto(binding_request(tid), ("127.0.0.1", port))
            try:
                while True:
                    data, _ = s.recvfrom(2048)
                    if data[8:20] == tid:
                        break
                rtts[i].append((time.perf_counter() - start) * 1000)
            except socket.timeout:
                rtts[i].append(500.0)
        time.sleep(interval)
    for s in socks:
        s.close()
    return rtts


def flood(tls_port, processes, seconds):
    cmd = ["openssl", "s_time", "-connect", f"127.0.0.1:{tls_port}", "-new", "-time", str(seconds)]
    return [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for _ in range(processes)]


def handshakes_per_second(procs, seconds):
    total = 0
    for p in procs:
        out, _ = p.communicate()
        for line in out.splitlines():
            # "1234 connections in 5.00s; 246.80 connections/user sec, ..."
            if "connections in" in line and "real seconds" in line:
                total += int(line.split()[0])
                break
    return total / seconds


def report(label, rtts):
    cells = []
    for r in sorted(rtts, key=statistics.median):
        r = sorted(r)
        cells.append(f"{statistics.median(r):.3f}/{r[int(len(r) * 0.9)]:.3f}")
    print(f"  {label}: median/p90 ms per UDP socket: {'  '.join(cells)}")


def run(binary, args):
    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_cert(folder)
        udp_port, tls_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
        proc = start_server(binary, udp_port, tls_port, cert, key)
        try:
            print(binary)
            report("idle     ", probe(udp_port, args.sockets, args.seconds, args.interval))
            procs = flood(tls_port, args.flooders, args.seconds + 1)
            time.sleep(0.5)
            rtts = probe(udp_port, args.sockets, args.seconds, args.interval)
            rate = handshakes_per_second(procs, args.seconds + 1)
            report(f"TLS flood ({rate:.0f} handshakes/s)", rtts)
        finally:
            proc.terminate()
            proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", action="append", required=True, help="turn-server binary (repeatable)")
    p.add_argument("--sockets", type=int, default=8)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--interval", type=float, default=0.005)
    p.add_argument("--flooders", type=int, default=2)
    args = p.parse_args()
    for binary in args.server:
        run(binary, args)


if __name__ == "__main__":
    main()
