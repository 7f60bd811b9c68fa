#!/usr/bin/env python3
"""Load on `sdctl serve`: several concurrent sessions (one qemu-io each)
writing and reading back disjoint regions of the card, every read verified
against its pattern. Prints iSCSI-level throughput per session and in all,
and the mean latency of one request as qemu-io measured it.

  bench/iscsi_load.py SDCTL [SESSIONS] [MIB_PER_SESSION] [REQUEST_KIB]
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "clients"))
from serve import Serve, TARGET  # noqa: E402


def session_commands(index, mib, request_kib):
    base = index * mib << 20
    step = request_kib << 10
    pattern = 0x11 * (index + 1) % 256
    offsets = range(base, base + (mib << 20), step)
    return ([c for o in offsets for c in ("-c", f"write -P {pattern} {o} {step}")] +
            [c for o in offsets for c in ("-c", f"read -P {pattern} {o} {step}")]), len(offsets)


def main():
    sdctl = sys.argv[1]
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    request_kib = int(sys.argv[4]) if len(sys.argv) > 4 else 64
    size = max(16, sessions * mib)
    with Serve(sdctl, "--size", f"{size}M", verbose=False) as s:
        opts = f"driver=iscsi,transport=tcp,portal={s.portal()},target={TARGET},lun=0"
        procs = []
        start = time.monotonic()
        for i in range(sessions):
            commands, count = session_commands(i, mib, request_kib)
            procs.append((subprocess.Popen(["qemu-io", "-t", "none", "--image-opts", opts, *commands],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), count))
        results = [(p.communicate(), count, time.monotonic() - start) for p, count in procs]
        total = time.monotonic() - start
        s.stop()
    ok = True
    latencies = {"wrote": [], "read": []}
    for i, ((out, err), count, elapsed) in enumerate(results):
        verified = out.count("read ") == count and "Pattern verification failed" not in out
        ok = ok and verified and out.count("wrote ") == count
        for kind, seconds in re.findall(r"^(wrote|read) .*\n.*; (\d+\.\d+) sec", out, flags=re.M):
            latencies[kind].append(float(seconds))
        print(f"session {i}: {mib} MiB written and {mib} MiB read back in {request_kib} KiB requests, "
              f"{elapsed:.2f} s, {2 * mib / elapsed:.1f} MiB/s, verified: {'yes' if verified else 'NO'}")
    moved = 2 * mib * sessions
    print(f"all {sessions} sessions: {moved} MiB in {total:.2f} s, {moved / total:.1f} MiB/s")
    for kind, values in latencies.items():
        if values:
            print(f"mean latency of a {request_kib} KiB {'write' if kind == 'wrote' else 'read'}: "
                  f"{1000 * sum(values) / len(values):.2f} ms ({len(values)} requests)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
