#!/usr/bin/env python3
"""Checks the JSON Lines of a cpu_linear_bench run: every line one object with
a "case", the records of every case present, the machine record naming the
build (the library version of the repository's VERSION file, the git
commit, the compiler and flags, the date), and each projection row with its
figures as numbers (or null where the row has no such comparison)."""
import json
import math
import re
import sys
from pathlib import Path

VERSION = (Path(__file__).resolve().parent.parent / "VERSION").read_text().strip()
BUILD_FIELDS = {
    "library_version": re.escape(VERSION),
    "git_commit": r"[0-9a-f]{40}(-dirty)?|unknown",
    "compiler": r"\S+ \S+",
    "flags": r".*-ffp-contract=off.*",
    "date": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",
}

ENCODINGS = {"int8", "e4m3", "e5m2", "fp4", "fp4_hi", "q8_0", "q4_k", "q5_k", "q6_k",
             "iq3_s", "iq2_s", "t128", "layer"}
PROJECTION_FIGURES = ["M", "threads", "seconds_median", "weight_gbps", "bandwidth_fraction",
                      "gflops", "peak_fraction"]
MAYBE_NULL = ["vs_ggml", "vs_openblas"]
MACHINE_FIGURES = ["cores", "llc_bytes", "read_gbps_1_thread", "read_gbps_all_threads",
                   "fma_gflops_1_thread", "fma_gflops_all_threads"]


def positive_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and v > 0


def main(path):
    errors = []
    records = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            obj = json.loads(line)
            if not isinstance(obj, dict) or not isinstance(obj.get("case"), str):
                errors.append(f"line {n}: not an object with a case")
                continue
            records.setdefault(obj["case"], []).append((n, obj))

    for case in ["machine", "projection", "tiny", "multi_item", "allocations", "oversubscribed"]:
        if case not in records:
            errors.append(f"no {case} record")
    for n, m in records.get("machine", []):
        for key in MACHINE_FIGURES:
            if not positive_number(m.get(key)):
                errors.append(f"line {n}: machine {key} = {m.get(key)!r}")
        for key, pattern in BUILD_FIELDS.items():
            if not isinstance(m.get(key), str) or not re.fullmatch(pattern, m[key]):
                errors.append(f"line {n}: machine {key} = {m.get(key)!r}")
    seen = set()
    for n, p in records.get("projection", []):
        seen.add(p.get("encoding"))
        if p.get("encoding") not in ENCODINGS:
            errors.append(f"line {n}: unknown encoding {p.get('encoding')!r}")
        if not isinstance(p.get("warm"), bool):
            errors.append(f"line {n}: warm = {p.get('warm')!r}")
        for key in PROJECTION_FIGURES:
            if not positive_number(p.get(key)):
                errors.append(f"line {n}: {key} = {p.get(key)!r}")
        for key in MAYBE_NULL:
            if key not in p or not (p[key] is None or positive_number(p[key])):
                errors.append(f"line {n}: {key} = {p.get(key)!r}")
        if p.get("M", 0) >= 16 and not p.get("warm") and p.get("vs_openblas") is None and \
                records["machine"][0][1].get("openblas"):
            errors.append(f"line {n}: no OpenBLAS figure at M = {p.get('M')}")
        if p.get("vs_ggml") is None:
            errors.append(f"line {n}: no ggml figure")
    missing = ENCODINGS - seen
    if missing:
        errors.append(f"no projection rows for {sorted(missing)}")
    for n, t in records.get("tiny", []):
        for key in ["microseconds_median", "ggml_microseconds_median", "idle_microseconds_median",
                    "ggml_idle_microseconds_median"]:
            if not positive_number(t.get(key)):
                errors.append(f"line {n}: tiny {key} = {t.get(key)!r}")
    for n, a in records.get("allocations", []):
        if not a.get("measured"):
            errors.append(f"line {n}: no allocation figures")
    for n, o in records.get("oversubscribed", []):
        if o.get("measured") is not True:
            errors.append(f"line {n}: oversubscribed not measured: {o.get('note')!r}")

    for e in errors:
        print(e, file=sys.stderr)
    print(f"{path}: {sum(len(v) for v in records.values())} records, {len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
