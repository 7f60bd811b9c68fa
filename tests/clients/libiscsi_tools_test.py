#!/usr/bin/env python3
"""libiscsi's tools against `sdctl serve`: discovery, INQUIRY, READ
CAPACITY(16) failing the way the driver answers it, CHAP, several sessions at once, and the answers to a client that
misbehaves."""

import socket
import struct
import sys

from serve import Checks, Serve, TARGET, run


def main(sdctl):
    c = Checks()
    with Serve(sdctl, "--size", "16M") as s:
        r = run(["iscsi-ls", f"iscsi://{s.portal()}"])
        c.check(r.returncode == 0 and f"Target:{TARGET} Portal:{s.portal()},1" in r.stdout, "iscsi-ls finds the target",
                r.stdout + r.stderr)

        r = run(["iscsi-inq", s.url()])
        c.check(r.returncode == 0 and "Vendor:Kestrel" in r.stdout and "Product:Wrenwood Disk" in r.stdout
                and "Revision:0000" in r.stdout and "Removable:1" in r.stdout,
                "iscsi-inq shows the driver's INQUIRY data", r.stdout + r.stderr)

        r = run(["iscsi-readcapacity16", s.url()])
        c.check(r.returncode != 0 and "failed to send readcapacity command" in r.stderr,
                "iscsi-readcapacity16 fails: the driver refuses READ CAPACITY(16)", r.stdout + r.stderr)
        c.check("CDB 9e 10" in s.stderr() and "sense key 0x5" in s.stderr(),
                "the refusal is the driver's ILLEGAL REQUEST, logged with -v")

        # Several sessions at once: open connections are kept while others log in.
        sessions = [run_background_inq(s) for _ in range(3)]
        results = [p.communicate(timeout=60) for p in sessions]
        c.check(all(p.returncode == 0 and "Kestrel" in out for p, (out, _) in zip(sessions, results)),
                "three sessions at once", "\n".join(out + err for out, err in results))

        hostile(c, s)
        c.check(s.stop() == 0, "serve exits 0 on SIGTERM")

    with Serve(sdctl, "--size", "16M", serve_args=["--chap-user", "reader", "--chap-secret", "twelve-chars"]) as s:
        r = run(["iscsi-inq", s.url("reader", "twelve-chars")])
        c.check(r.returncode == 0 and "Kestrel" in r.stdout, "CHAP: the right secret logs in", r.stdout + r.stderr)
        for user, secret, what in (("reader", "wrong-secret", "a wrong secret"), (None, None, "no CHAP at all")):
            r = run(["iscsi-inq", s.url(user, secret)])
            c.check(r.returncode != 0 and "Kestrel" not in r.stdout, f"CHAP: {what} is refused", r.stdout + r.stderr)
        c.check(s.stop() == 0, "serve with CHAP exits 0 on SIGTERM")
    c.finish()


def run_background_inq(s):
    import subprocess
    return subprocess.Popen(["iscsi-inq", s.url()], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def login_pdu(keys, csg=0, nsg=1, transit=True):
    data = b"".join(k.encode() + b"=" + v.encode() + b"\0" for k, v in keys)
    bhs = bytearray(48)
    bhs[0] = 0x43
    bhs[1] = (0x80 if transit else 0) | csg << 2 | nsg
    bhs[5:8] = len(data).to_bytes(3, "big")
    bhs[8] = 0x80
    return bytes(bhs) + data + b"\0" * (-len(data) % 4)


def exchange(s, payload, read=True):
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as sock:
        sock.sendall(payload)
        if not read:
            return b""
        got = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        return got


def hostile(c, s):
    # A SCSI command before login: a login refusal, then the end.
    command = bytearray(48)
    command[0] = 0x01
    got = exchange(s, bytes(command))
    c.check(len(got) >= 48 and got[0] == 0x23 and got[36] == 0x02, "a command before login ends the login",
            got.hex())
    # A data segment longer than the login allows.
    big = bytearray(login_pdu([("InitiatorName", "iqn.x")]))
    big[5:8] = (1 << 20).to_bytes(3, "big")
    got = exchange(s, bytes(big[:48]))
    c.check(len(got) >= 48 and got[0] == 0x3F and got[2] == 0x04, "an oversized segment gets a Reject", got.hex())
    # A login that stops half way through a PDU, and one whose header is cut short.
    exchange(s, login_pdu([("InitiatorName", "iqn.x"), ("TargetName", TARGET)])[:60], read=False)
    exchange(s, b"\x43\x87", read=False)
    r = run(["iscsi-inq", s.url()])
    c.check(r.returncode == 0 and "Kestrel" in r.stdout, "the target still serves after hostile connections",
            r.stdout + r.stderr)


if __name__ == "__main__":
    main(sys.argv[1])
