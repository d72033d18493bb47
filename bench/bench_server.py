"""What the Python benchmarks share: free loopback ports, a STUN Binding
request, and starting turn-server until it answers one."""

import os
import socket
import struct
import subprocess
import sys

MAGIC = 0x2112A442


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def binding_request(tid):
    return struct.pack("!HHI12s", 0x0001, 0, MAGIC, tid)


def start_server(args, udp_port, preexec_fn=None):
    """Starts `args` (trace output to /dev/null); returns once the server
    answers a Binding request on 127.0.0.1:`udp_port`, or exits the script."""
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    for _ in range(50):
        s.sendto(binding_request(os.urandom(12)), ("127.0.0.1", udp_port))
        try:
            s.recvfrom(2048)
            s.close()
            return proc
        except socket.timeout:
            if proc.poll() is not None:
                break
    proc.kill()
    sys.exit(f"server did not start: {proc.stderr.read().decode(errors='replace')}")
