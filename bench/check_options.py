#!/usr/bin/env python3
"""Drives cpu_linear_bench as a user would: bad options must name themselves
and exit with status 2 before anything is measured (an output path that cannot
be written included), --key=value and --version work, every column of the
main table is explained in --help, in the run's own output and in
bench/README.md, a filtered run measures exactly the cells it was asked for
(checked by check_json.py and here) and --list names them beforehand, no section is printed empty, the goals
appear only with --targets, and --compare reads two runs back, keyed by kernel
path and thread count, warning when the machines differ.

usage: check_options.py CPU_LINEAR_BENCH CHECK_JSON_PY WORK_DIR"""
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MISSING_DIR = "/nonexistent-cpu-linear-bench-dir"

BAD = [
    (["--bogus"], "--bogus"),
    (["--threads", "abc"], "--threads: 'abc' is not a number"),
    (["--threads=0"], "--threads: 0 is out of range"),
    (["--M", "1,x"], "--M: 'x' is not a number"),
    (["--M", "8,"], "--M: '' is not a number"),
    (["--quick", "--square4096"], "--quick and --square4096 cannot be combined"),
    (["--smoke", "--quick"], "--quick and --smoke cannot be combined"),
    (["--enc", "int9"], "--enc: unknown encoding 'int9'"),
    (["--enc=q4_k,int9"], "--enc: unknown encoding 'int9'"),
    (["--shape", "q,x"], "--shape: unknown projection 'x'"),
    (["--cases", "tiny,nope"], "--cases: unknown case 'nope'"),
    (["--json"], "--json"),
    (["--json", "--quick"], "--json: needs a value, not the option '--quick'"),
    (["--compare", "a.jsonl"], "--compare"),
    (["--compare", "a.jsonl", "b.jsonl", "--quick"], "--quick and --compare cannot be combined"),
    (["--compare", "a.jsonl", "b.jsonl", "--json", "x.jsonl"], "--compare measures nothing and takes no --json"),
    (["--compare", "a.jsonl", "b.jsonl", "--targets"], "--compare measures nothing and takes no --targets"),
    (["--compare", "a.jsonl", "b.jsonl", "--list"], "--compare measures nothing and takes no --list"),
    (["--list", "--json", "x.jsonl"], "--list measures nothing and writes no --json"),
    # Output paths are checked before the run: a mistake costs nothing.
    (["--json", f"{MISSING_DIR}/x.jsonl"], f"cannot write {MISSING_DIR}/x.jsonl"),
    (["--quick", f"--markdown={MISSING_DIR}/x.md"], f"cannot write {MISSING_DIR}/x.md"),
    (["--smoke", "--plot", f"{MISSING_DIR}/x.svg"], f"cannot write {MISSING_DIR}/x.svg"),
]


def run(bench, args, cwd):
    return subprocess.run([bench] + args, cwd=cwd, capture_output=True, text=True, timeout=240)


def legend_headings(help_text):
    """The column headings --help explains, in order."""
    lines = help_text.split("columns of the main table:\n", 1)
    if len(lines) != 2:
        return []
    return [m.group(1) for m in re.finditer(r"^  (\S(?:.*?\S)?)  +\S", lines[1], re.M)]


def markdown_sections(text):
    """(heading, body) of every '## ' section."""
    parts = re.split(r"^## (.*)$", text, flags=re.M)
    return list(zip(parts[1::2], parts[2::2]))


def check_bad_options(bench, work, problems):
    for args, message in BAD:
        try:
            # A refusal is immediate; a minute means it started measuring.
            p = subprocess.run([bench] + args, cwd=work, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            problems.append(f"{args}: still running after a minute, wanted status 2 and {message!r} at once")
            continue
        if p.returncode != 2 or message not in p.stderr or p.stdout:
            problems.append(f"{args}: status {p.returncode}, stderr {p.stderr!r}, stdout {p.stdout[:200]!r}; "
                            f"wanted status 2 and {message!r}")
        elif "[" in p.stderr or "machine:" in p.stderr:
            problems.append(f"{args}: measured before refusing: {p.stderr[:300]!r}")


def check_help_and_version(bench, work, problems):
    p = run(bench, ["--help"], work)
    headings = legend_headings(p.stdout)
    if p.returncode != 0 or "cpu_linear_bench" not in p.stdout or "--compare" not in p.stdout or not headings:
        problems.append(f"--help: status {p.returncode}, stdout {p.stdout[:300]!r}")
    readme = open(os.path.join(HERE, "README.md")).read()
    for h in headings:
        if f"| `{h}` |" not in readme:
            problems.append(f"column {h!r}: explained in --help, not in bench/README.md's legend")
    version = open(os.path.join(HERE, "..", "VERSION")).read().strip()
    p = run(bench, ["--version"], work)
    if p.returncode != 0 or not p.stdout.startswith(f"cpu_linear_bench {version}"):
        problems.append(f"--version: status {p.returncode}, stdout {p.stdout!r}, wanted 'cpu_linear_bench {version}'")
    return headings


def main(bench, check_json, work):
    bench, check_json, work = (os.path.abspath(x) for x in (bench, check_json, work))
    os.makedirs(work, exist_ok=True)
    problems = []
    check_bad_options(bench, work, problems)
    headings = check_help_and_version(bench, work, problems)

    # A filtered run: two encodings and the Q4_K_M layer, the K/V shape named
    # by one of its projections, M = 1, on 1 and 2 threads; options in both
    # spellings.  It has no 4096 x 4096 row and was not asked for the goals.
    out, md = os.path.join(work, "filtered.jsonl"), os.path.join(work, "filtered.md")
    p = run(bench, ["--smoke", "--enc=int8,q4_k,q4_k_m", "--shape", "k", "--M=1", "--threads", "1,2",
                    "--json", out, f"--markdown={md}"], work)
    if p.returncode != 0:
        problems.append(f"filtered run: status {p.returncode}: {p.stderr[-2000:]}")
        return report(problems)
    if not re.search(r"^\[ *1/\d+\] .*ETA \d+s$", p.stderr, re.M):
        problems.append("filtered run: no numbered progress with an ETA on stderr")
    table = [l for l in p.stdout.splitlines() if l.startswith("enc ")]
    if len(table) != 1 or [h for h in headings if h in table[0]] != headings:
        problems.append(f"filtered run: the table's headings {table!r} are not the columns --help explains")
    for h in headings:
        if f"\n  {h} " not in p.stdout:
            problems.append(f"filtered run: column {h!r} not explained in the run's output")
    if re.search(r"\bgoals\b|MISSED|\bmet\b", p.stdout):
        problems.append("filtered run: goals printed without --targets")
    c = subprocess.run([sys.executable, check_json, out], capture_output=True, text=True)
    if c.returncode != 0:
        problems.append(f"check_json.py on the filtered run: {c.stdout}{c.stderr}")
    records = [json.loads(line) for line in open(out)]
    header = records[0]
    if header.get("cases") != ["projection", "layer"] or header.get("all_threads") != 2:
        problems.append(f"filtered run: cases {header.get('cases')}, all_threads {header.get('all_threads')}")
    isas = header.get("kernel_isas") or ["avx2"]
    rows = {(r["encoding"], r["projections"], r["M"], r["threads"], r["warm"], r["isa"])
            for r in records if r["case"] == "projection"}
    want = {(e, "k,v", 1, t, w, i) for e in ("int8", "q4_k") for t in (1, 2) for w in (False, True) for i in isas}
    want |= {("q4_k_m", "q,k,v,o,gate,up,down", 1, t, False, header.get("default_isa")) for t in (1, 2)}
    if rows != want:
        problems.append(f"filtered run: rows {sorted(rows)}, wanted {sorted(want)}")
    # --list names the same rows, measuring nothing.
    p = run(bench, ["--smoke", "--enc=int8,q4_k,q4_k_m", "--shape", "k", "--M=1", "--threads", "1,2", "--list"], work)
    listed = set()
    for line in p.stdout.splitlines():
        e, proj, M, t, w, i = line.split()
        listed.add((e, proj, int(M[2:]), int(t.split("=")[1]), w == "warm", i))
    if p.returncode != 0 or listed != rows or p.stderr:
        problems.append(f"--list: status {p.returncode}, rows {sorted(listed)}, the run measured {sorted(rows)}; "
                        f"stderr {p.stderr[:300]!r}")
    others = {r["case"] for r in records} - {"machine", "projection"}
    if others:
        problems.append(f"filtered run: records of cases not asked for: {sorted(others)}")
    for heading, body in markdown_sections(open(md).read()):
        if not body.strip():
            problems.append(f"filtered run's Markdown: section {heading!r} is empty")
        if heading == "Goals":
            problems.append("filtered run's Markdown: goals without --targets")

    # The goals with --targets, in the JSON and on stdout.
    goals = os.path.join(work, "goals.jsonl")
    p = run(bench, ["--smoke", "--cases", "tiny", "--targets", "--json", goals], work)
    if p.returncode != 0 or "goals" not in p.stdout:
        problems.append(f"--targets: status {p.returncode}, no goals on stdout: {p.stdout[-500:]!r}")
    elif not any(json.loads(l).get("case") == "target" for l in open(goals)):
        problems.append("--targets: no target records in the JSON")

    check_compare(bench, work, out, records, isas, problems)
    return report(problems)


def check_compare(bench, work, out, records, isas, problems):
    # A run with itself: int8's four cells on each kernel path, all 1.00x.
    p = run(bench, ["--compare", out, out], work)
    lines = [l for l in p.stdout.splitlines() if l.strip().startswith("int8") and "k,v" in l]
    if p.returncode != 0 or len(lines) != 4 * len(isas) or not all("1.00x" in l for l in lines) or \
            any(sum(f" {i} " in l for l in lines) != 4 for i in isas) or "warning" in p.stdout:
        problems.append(f"--compare of a run with itself: status {p.returncode}, {p.stdout[:1500]!r}")
    # The same run as if "all cores" had been 4 threads, and q4_k's kernels
    # changed: the all-core rows still meet, with a warning and the kernels
    # shown as changed.
    moved = os.path.join(work, "moved.jsonl")
    with open(moved, "w") as f:
        for r in records:
            r = dict(r)
            if r["case"] == "machine":
                r["all_threads"] = 4
            elif r.get("threads") == 2:
                r["threads"] = 4
            if r.get("encoding") == "q4_k":
                r["kernels"] = "other kernels"
            f.write(json.dumps(r) + "\n")
    p = run(bench, ["--compare", out, moved], work)
    int8 = [l for l in p.stdout.splitlines() if l.strip().startswith("int8") and " all " in l]
    if p.returncode != 0 or "warning: the machines differ" not in p.stdout or "2 threads before and 4 after" \
            not in p.stdout or len(int8) != 2 * len(isas) or "-> other kernels" not in p.stdout or \
            "rows only in" in p.stdout:
        problems.append(f"--compare of two machines: status {p.returncode}, {p.stdout[:2000]!r}")
    p = run(bench, ["--compare", os.path.join(work, "missing.jsonl"), out], work)
    if p.returncode != 2 or "cannot read" not in p.stderr:
        problems.append(f"--compare of a missing file: status {p.returncode}, {p.stderr!r}")


def report(problems):
    for m in problems:
        print(m, file=sys.stderr)
    print(f"{len(BAD)} bad command lines, --help, --version, a filtered run, --targets and --compare: "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
