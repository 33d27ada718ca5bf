#!/usr/bin/env python3
"""Drives cpu_linear_bench as a user would: bad options must name themselves
and exit with status 2, conflicting modes are refused, a filtered run measures
exactly the cells it was asked for (checked by check_json.py and here), and
--compare reads two runs back.

usage: check_options.py CPU_LINEAR_BENCH CHECK_JSON_PY WORK_DIR"""
import json
import os
import re
import subprocess
import sys

BAD = [
    (["--bogus"], "unknown option '--bogus'"),
    (["--threads", "abc"], "--threads: 'abc' is not a number"),
    (["--threads", "0"], "--threads: 0 is out of range"),
    (["--M", "1,x"], "--M: 'x' is not a number"),
    (["--M", "8,"], "--M: '' is not a number"),
    (["--quick", "--square4096"], "--quick and --square4096 cannot be combined"),
    (["--smoke", "--quick"], "--smoke and --quick cannot be combined"),
    (["--enc", "int9"], "--enc: unknown encoding 'int9'"),
    (["--shape", "q,x"], "--shape: unknown projection 'x'"),
    (["--cases", "tiny,nope"], "--cases: unknown case 'nope'"),
    (["--json"], "--json: needs a value"),
    (["--json", "--quick"], "--json: needs a value"),
    (["--compare", "a.jsonl"], "--compare: needs two files"),
    (["--compare", "a.jsonl", "b.jsonl", "--quick"], "--compare and --quick cannot be combined"),
    (["--compare", "a.jsonl", "b.jsonl", "--json", "x.jsonl"], "--compare measures nothing and takes no --json"),
]


def run(bench, args, cwd):
    return subprocess.run([bench] + args, cwd=cwd, capture_output=True, text=True, timeout=240)


def main(bench, check_json, work):
    bench, check_json, work = (os.path.abspath(x) for x in (bench, check_json, work))
    os.makedirs(work, exist_ok=True)
    problems = []
    for args, message in BAD:
        p = run(bench, args, work)
        if p.returncode != 2 or message not in p.stderr or p.stdout:
            problems.append(f"{args}: status {p.returncode}, stderr {p.stderr!r}, stdout {p.stdout[:200]!r}; "
                            f"wanted status 2 and {message!r}")
    p = run(bench, ["--help"], work)
    if p.returncode != 0 or "usage: cpu_linear_bench" not in p.stdout or "--compare" not in p.stdout:
        problems.append(f"--help: status {p.returncode}, stdout {p.stdout[:200]!r}")

    # A filtered run: two encodings, the K/V shape named by one of its
    # projections, M = 1, on 1 and 2 threads.
    out = os.path.join(work, "filtered.jsonl")
    p = run(bench, ["--smoke", "--enc", "int8,q4_k", "--shape", "k", "--M", "1", "--threads", "1,2",
                    "--json", out], work)
    if p.returncode != 0:
        problems.append(f"filtered run: status {p.returncode}: {p.stderr[-2000:]}")
    else:
        if not re.search(r"^\[ *1/\d+\] .*ETA \d+s$", p.stderr, re.M):
            problems.append("filtered run: no numbered progress with an ETA on stderr")
        c = subprocess.run([sys.executable, check_json, out], capture_output=True, text=True)
        if c.returncode != 0:
            problems.append(f"check_json.py on the filtered run: {c.stdout}{c.stderr}")
        records = [json.loads(line) for line in open(out)]
        header = records[0]
        if header.get("cases") != ["projection"] or header.get("all_threads") != 2:
            problems.append(f"filtered run: cases {header.get('cases')}, all_threads {header.get('all_threads')}")
        rows = {(r["encoding"], r["projections"], r["M"], r["threads"], r["warm"])
                for r in records if r["case"] == "projection"}
        want = {(e, "k,v", 1, t, w) for e in ("int8", "q4_k") for t in (1, 2) for w in (False, True)}
        if rows != want:
            problems.append(f"filtered run: rows {sorted(rows)}, wanted {sorted(want)}")
        others = {r["case"] for r in records} - {"machine", "projection", "target"}
        if others:
            problems.append(f"filtered run: records of cases not asked for: {sorted(others)}")

        # int8's four cells on each kernel path of the run.
        isas = header.get("kernel_isas") or ["avx2"]
        p = run(bench, ["--compare", out, out], work)
        lines = [l for l in p.stdout.splitlines() if l.strip().startswith("int8") and "k,v" in l]
        if p.returncode != 0 or len(lines) != 4 * len(isas) or not all("1.00x" in l for l in lines) or \
                any(sum(f" {i} " in l for l in lines) != 4 for i in isas):
            problems.append(f"--compare of a run with itself: status {p.returncode}, {p.stdout[:1500]!r}")
    p = run(bench, ["--compare", os.path.join(work, "missing.jsonl"), out], work)
    if p.returncode != 2 or "cannot read" not in p.stderr:
        problems.append(f"--compare of a missing file: status {p.returncode}, {p.stderr!r}")

    for m in problems:
        print(m, file=sys.stderr)
    print(f"{len(BAD)} bad command lines, a filtered run and --compare: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
