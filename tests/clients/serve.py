"""Runs `sdctl serve` for the real-client tests: on the loopback address,
on a port the system picks, stopped with SIGTERM and checked to exit 0."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TARGET = "iqn.2026-12.local.sdminiport:card"


class Serve:
    def __init__(self, sdctl, *card_args, serve_args=(), verbose=True):
        self.sdctl = sdctl
        self.log = tempfile.NamedTemporaryFile(prefix="serve-", suffix=".log", delete=False)
        self.out = tempfile.NamedTemporaryFile(prefix="serve-", suffix=".out", delete=False)
        args = [sdctl, *card_args, "serve", "--listen", "127.0.0.1:0", *serve_args]
        if verbose:
            args.append("-v")
        self.process = subprocess.Popen(args, stdout=self.out, stderr=self.log)
        deadline = time.monotonic() + 30
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            if self.process.poll() is not None:
                raise RuntimeError("sdctl serve exited early:\n" + self.stderr())
            with open(self.out.name) as f:
                m = re.search(r" on 127\.0\.0\.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.05)
        if self.port is None:
            self.process.kill()
            raise RuntimeError("sdctl serve did not start listening")

    def portal(self):
        return f"127.0.0.1:{self.port}"

    def url(self, user=None, secret=None, lun=0):
        credentials = f"{user}%{secret}@" if user else ""
        return f"iscsi://{credentials}127.0.0.1:{self.port}/{TARGET}/{lun}"

    def stderr(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise RuntimeError("sdctl serve did not stop on SIGTERM")
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for f in (self.log, self.out):
            os.unlink(f.name)


class Checks:
    """Collects failures so that one run shows all of them."""

    def __init__(self):
        self.failures = []

    def check(self, condition, what, detail=""):
        print(("ok   " if condition else "FAIL ") + what, flush=True)
        if not condition:
            if detail:
                print("     " + detail.replace("\n", "\n     "), flush=True)
            self.failures.append(what)
        return condition

    def finish(self):
        if self.failures:
            print(f"{len(self.failures)} check(s) failed: " + "; ".join(self.failures))
            sys.exit(1)
        print("all checks passed")


def run(args, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, errors="replace", **kwargs)
