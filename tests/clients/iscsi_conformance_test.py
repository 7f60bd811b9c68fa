#!/usr/bin/env python3
"""libiscsi's conformance suite (iscsi-test-cu), its SCSI family, against
`sdctl serve`, checked against the table of expected outcomes in
iscsi_test_cu_expected.tsv: every test with passed, skipped or failed and
the reason. Each suite runs on a fresh target, so that what one suite does
to the card (START STOP UNIT switches it off) does not decide the next.

  iscsi_conformance_test.py SDCTL            run and compare with the table
  iscsi_conformance_test.py SDCTL --record   print the outcomes as a table
"""

import os
import re
import sys

from serve import Serve, run

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "iscsi_test_cu_expected.tsv")
SUITE_TIMEOUT = 180  # a suite takes seconds; the margin is for a loaded machine


def load_table():
    table = {}
    with open(TABLE) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, outcome, reason = (line.split("\t") + ["", ""])[:3]
            if outcome not in ("passed", "skipped", "failed", "not-run"):
                raise SystemExit(f"{TABLE}:{number}: unknown outcome {outcome!r}")
            table[name] = (outcome, reason)
    return table


def suites():
    r = run(["iscsi-test-cu", "--list"])
    names = []
    for line in r.stdout.splitlines():
        parts = line.strip().split(".")
        if len(parts) == 2 and parts[0] == "SCSI":
            names.append(parts[1])
    return names


def parse(suite, output):
    """The outcome of every test in one suite's verbose output, with the
    first message that explains it. CUnit lists a failed test's assertions
    right after it; libiscsi reports a skip as a message before "passed"."""
    body = output.split("\nRun Summary:")[0]
    results = {}
    pieces = re.split(r"^  Test: (\S+) \.\.\.", body, flags=re.M)
    for i in range(1, len(pieces), 2):
        test, text = pieces[i], pieces[i + 1]
        during = re.split(r"^passed|passed$", text, maxsplit=1, flags=re.M)[0]
        if re.search(r"^\s+\d+\. \S+\.c:\d+", text, flags=re.M):
            outcome, marker = "failed", ("[FAILED]", "[FAILURE]")
        elif "[SKIPPED]" in during:
            outcome, marker = "skipped", ("[SKIPPED]",)
        else:
            outcome, marker = "passed", ()
        lines = [l.strip() for l in text.splitlines() if any(m in l for m in marker)]
        results[f"SCSI.{suite}.{test}"] = (outcome, lines[0] if lines else "")
    return results


def main(sdctl, record):
    table = {} if record else load_table()
    outcomes = {}
    for suite in suites():
        names_in_suite = [n for n in table if n.startswith(f"SCSI.{suite}.")]
        if names_in_suite and all(table[n][0] == "not-run" for n in names_in_suite):
            for n in names_in_suite:
                outcomes[n] = ("not-run", "")
            continue
        with Serve(sdctl, "--size", "16M", verbose=False) as s:
            try:
                r = run(["iscsi-test-cu", "--dataloss", "--verbose", f"--test=SCSI.{suite}", s.url()],
                        timeout=SUITE_TIMEOUT)
                outcomes.update(parse(suite, r.stdout))
            except Exception as e:  # a suite that never ends
                print(f"SCSI.{suite}: {e}")
                outcomes[f"SCSI.{suite}.*"] = ("timed-out", str(e))
            status = s.stop()
            if status != 0:
                outcomes[f"SCSI.{suite}.(serve)"] = (f"serve exited {status}", "")

    if record:
        for name, outcome in outcomes.items():
            print(f"{name}\t{outcome[0]}\t{outcome[1]}")
        return

    wrong = []
    for name, (outcome, message) in outcomes.items():
        expected = table.get(name)
        if expected is None:
            wrong.append(f"{name}: {outcome}, not in the table")
        elif expected[0] != outcome:
            wrong.append(f"{name}: {outcome} ({message}), the table expects {expected[0]} ({expected[1]})")
    for name in table:
        if name not in outcomes:
            wrong.append(f"{name}: in the table but not run")
    counts = {}
    for outcome, _ in outcomes.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    print("outcomes: " + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())))
    for line in wrong:
        print("MISMATCH " + line)
    if wrong:
        sys.exit(1)
    print(f"all {len(outcomes)} tests as the table expects")


if __name__ == "__main__":
    main(sys.argv[1], "--record" in sys.argv[2:])
