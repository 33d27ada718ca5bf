#!/usr/bin/env python3
"""Checks the JSON Lines of a cpu_linear_bench run: every line one object with
a "case"; the header record with the build and run record; the records of every
case the run says it measured (all of them in an unfiltered run); each
projection row with its figures as numbers at full precision (its flops exactly
2 x M x rows x K), or null where the row has no such comparison, its ggml
figures each naming its build, soundness and, for the IQ types, the IQ panel
mode, and "vs_ggml" against the fastest sound one; the kernel paths: every
encoding with a row on every path the header lists ("avx2", and "avx512" where
the processor has it), each row naming its kernels; both layer cases; the
goals' records only when the run was asked for them (--targets); and in a
filtered run, exactly the rows the filters ask for.

usage: check_json.py FILE.jsonl"""
import json
import math
import sys

LIBRARY_ENCODINGS = ["int8", "e4m3", "e5m2", "fp4", "fp4_hi", "q8_0", "q4_k", "q5_k", "q6_k",
                     "iq3_s", "iq2_s", "t128"]
LAYERS = ["layer", "q4_k_m"]
ENCODINGS = set(LIBRARY_ENCODINGS) | set(LAYERS)
IQ_TYPES = {"iq3_s", "iq2_s"}
SHAPES = {"q,o": ("q", "o"), "k,v": ("k", "v"), "gate,up": ("gate", "up"), "down": ("down",)}
ALL_CASES = ["projection", "layer", "tiny", "wake", "allocations", "oversubscribed",
             "one_thread_on_pool", "noisy"]
PROJECTION_FIGURES = ["M", "threads", "seconds_median", "weight_gbps", "bandwidth_fraction",
                      "gflops", "peak_fraction"]
MAYBE_NULL = ["vs_ggml", "vs_openblas"]
MACHINE_FIGURES = ["cores", "llc_bytes", "read_gbps_1_thread", "read_gbps_all_threads",
                   "fma_gflops_1_thread", "fma_gflops_all_threads", "scheduler_slice_milliseconds"]
HEADER_TEXTS = ["date", "library_version", "git_commit", "compiler", "compiler_flags", "mode"]
GGML_BUILDS = {"avx2", "native"}
DENSE = {"int8", "e4m3", "e5m2", "fp4", "fp4_hi"}
ISAS = ["avx2", "avx512"]


def positive_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and v > 0


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def check_ggml(n, p, errors):
    figures = p.get("ggml")
    if not isinstance(figures, list):
        errors.append(f"line {n}: ggml = {figures!r}")
        return
    fastest_sound = None
    for g in figures:
        where = f"line {n}: ggml {g.get('type')!r} {g.get('build')!r}"
        if g.get("build") not in GGML_BUILDS:
            errors.append(f"{where}: build")
        if not isinstance(g.get("sound"), bool):
            errors.append(f"{where}: sound = {g.get('sound')!r}")
        if g.get("type") in IQ_TYPES:
            if not isinstance(g.get("iq_panel"), bool):
                errors.append(f"{where}: iq_panel = {g.get('iq_panel')!r}")
        elif "iq_panel" in g:
            errors.append(f"{where}: iq_panel on a type without the IQ panel path")
        if g.get("sound") is False and not g.get("unsound_reason"):
            errors.append(f"{where}: unsound without a reason")
        if not positive_number(g.get("seconds_median")):
            errors.append(f"{where}: seconds_median = {g.get('seconds_median')!r}")
            continue
        if g.get("sound") and (fastest_sound is None or g["seconds_median"] < fastest_sound):
            fastest_sound = g["seconds_median"]
    if p.get("threads") == 1 and any(g.get("sound") is False for g in figures):
        errors.append(f"line {n}: a 1-thread ggml figure marked unsound")
    if not isinstance(p.get("ggml_sound"), bool):
        errors.append(f"line {n}: ggml_sound = {p.get('ggml_sound')!r}")
    elif p["ggml_sound"] != (fastest_sound is not None):
        errors.append(f"line {n}: ggml_sound = {p['ggml_sound']} but the sound figures say otherwise")
    if fastest_sound is not None and positive_number(p.get("vs_ggml")) and \
            positive_number(p.get("seconds_median")):
        want = fastest_sound / p["seconds_median"]
        if abs(p["vs_ggml"] - want) > 1e-3 * want:
            errors.append(f"line {n}: vs_ggml {p['vs_ggml']} is not against the fastest sound figure ({want:.6g})")
    if fastest_sound is None and p.get("vs_ggml") is not None:
        errors.append(f"line {n}: vs_ggml without a sound ggml figure")
    builds = {g.get("build") for g in figures}
    if figures and "avx2" not in builds:
        errors.append(f"line {n}: no figure of ggml's AVX2 build")
    if p.get("encoding") in IQ_TYPES and p.get("M", 0) >= 8:
        modes = {g.get("iq_panel") for g in figures}
        if modes != {True, False}:
            errors.append(f"line {n}: IQ type at M >= 8 without both IQ panel modes")


def check_kernels(n, p, isas, default_isa, errors):
    """The row's path and kernels agree with its encoding."""
    enc, isa, kernels = p.get("encoding"), p.get("isa"), p.get("kernels")
    if isa not in isas:
        errors.append(f"line {n}: isa = {isa!r}, not one of the run's paths {isas}")
    if not isinstance(kernels, str) or not kernels:
        errors.append(f"line {n}: kernels = {kernels!r}")
        return
    if not isinstance(p.get("default_path"), bool):
        errors.append(f"line {n}: default_path = {p.get('default_path')!r}")
    if enc in LAYERS:
        if isa != default_isa:
            errors.append(f"line {n}: the layer on {isa!r}, not the default path {default_isa!r}")
        return
    if p.get("default_path") != (isa == default_isa):
        errors.append(f"line {n}: {enc} on {isa}: default_path = {p.get('default_path')!r}")
    if enc in DENSE:
        if not kernels.endswith(f"_{isa}"):
            errors.append(f"line {n}: {enc} on {isa} names kernels {kernels!r}")
        return
    # The registry's name of the kernel: the type's tile of this path or of
    # a narrower one it falls back to, or ggml's dot.
    want = {f"{enc}_tile_{i}" for i in isas[:isas.index(isa) + 1]} if isa in isas else set()
    if enc != "t128":
        want.add("ggml vec_dot")
    if kernels not in want:
        errors.append(f"line {n}: {enc} on {isa} names kernels {kernels!r}, not one of {sorted(want)}")


def check_paths(rows, isas, errors):
    """Every cell of an encoding measured on every path of the run."""
    cells = {}
    for _, p in rows:
        if p.get("encoding") in LIBRARY_ENCODINGS:
            key = (p.get("encoding"), p.get("projections"), p.get("M"), p.get("threads"), p.get("warm"))
            cells.setdefault(key, []).append(p.get("isa"))
    for key, got in sorted(cells.items(), key=str):
        if sorted(got) != sorted(isas):
            errors.append(f"{key[0]} {key[1]} M={key[2]} t={key[3]} warm={key[4]}: rows on {got}, want one on each "
                          f"of {isas}")


def check_flops(n, p, errors):
    """Counts are integers written in full: a single matrix's flops are
    exactly 2 x M x rows x K (a writer with 6 significant digits fails)."""
    for key in ("rows", "K", "M", "weight_bytes", "repetitions"):
        if not isinstance(p.get(key), int) or isinstance(p.get(key), bool):
            errors.append(f"line {n}: {key} = {p.get(key)!r}, not an integer")
            return
    if p.get("encoding") not in LAYERS and p.get("flops") != 2 * p["M"] * p["rows"] * p["K"]:
        errors.append(f"line {n}: flops = {p.get('flops')!r}, not 2 x M x rows x K = {2 * p['M'] * p['rows'] * p['K']}")


def wanted_layers(header):
    """The layer cases the run's filters ask for."""
    f = (header.get("filters") or {}).get("enc") or []
    return [c for c in LAYERS if not f or c in f]


def expected_cells(header):
    """The (encoding, shape, M, threads) a filtered run must have measured, or None."""
    f = header.get("filters") or {}
    if not any(f.get(k) for k in ("enc", "shape", "M", "threads")):
        return None
    encs = [e for e in LIBRARY_ENCODINGS if not f.get("enc") or e in f["enc"]]
    shapes = [s for s, ps in SHAPES.items() if not f.get("shape") or any(x in f["shape"] for x in ps)]
    return set(encs), set(shapes), set(f.get("M") or []), set(f.get("threads") or [])


def main(path):
    errors = []
    records = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            try:
                obj = json.loads(line)
            except ValueError as e:
                errors.append(f"line {n}: not JSON: {e}")
                continue
            if not isinstance(obj, dict) or not isinstance(obj.get("case"), str):
                errors.append(f"line {n}: not an object with a case")
                continue
            records.setdefault(obj["case"], []).append((n, obj))

    headers = records.get("machine", [])
    if len(headers) != 1:
        errors.append(f"{len(headers)} header (machine) records")
    header = headers[0][1] if headers else {}
    for n, m in headers:
        for key in MACHINE_FIGURES:
            if not positive_number(m.get(key)):
                errors.append(f"line {n}: machine {key} = {m.get(key)!r}")
        for key in HEADER_TEXTS:
            if not isinstance(m.get(key), str) or not m[key]:
                errors.append(f"line {n}: machine {key} = {m.get(key)!r}")
        builds = m.get("ggml_builds")
        if not isinstance(builds, list) or not any(b.get("build") == "avx2" and b.get("loaded") for b in builds):
            errors.append(f"line {n}: ggml_builds = {builds!r}")
    isas = header.get("kernel_isas")
    if not isinstance(isas, list) or not isas or isas[0] != "avx2" or \
            any(i not in ISAS for i in isas) or len(set(isas)) != len(isas):
        errors.append(f"header: kernel_isas = {isas!r}")
        isas = ["avx2"]
    if header.get("fma_peak_isa") != isas[-1]:
        errors.append(f"header: fma_peak_isa = {header.get('fma_peak_isa')!r}, not the widest path of {isas}")
    default_isa = header.get("default_isa")
    if default_isa != isas[-1]:
        errors.append(f"header: default_isa = {default_isa!r}, not the widest of {isas}")
    ran = header.get("cases")
    if not isinstance(ran, list) or not all(c in ALL_CASES for c in ran):
        errors.append(f"header: cases = {ran!r}")
        ran = []
    filtered = any((header.get("filters") or {}).values())
    if not filtered and header.get("mode") in ("full", "quick", "smoke") and sorted(ran) != sorted(ALL_CASES):
        errors.append(f"header: an unfiltered {header.get('mode')} run ran only {ran}")

    present = {"projection": bool(records.get("projection"))}
    for case in ran:
        if case == "layer":
            for layer in wanted_layers(header):
                if not any(p.get("encoding") == layer for _, p in records.get("projection", [])):
                    errors.append(f"no {layer} rows")
        elif case == "projection":
            if not any(p.get("encoding") not in LAYERS for _, p in records.get("projection", [])):
                errors.append("no projection rows")
        elif case not in records:
            errors.append(f"no {case} record")
    for case in ["tiny", "wake", "allocations", "oversubscribed", "one_thread_on_pool", "noisy",
                 "multi_item"]:
        owner = "layer" if case == "multi_item" else case
        if case in records and owner not in ran:
            errors.append(f"{case} records, but the run says it did not measure {owner}")

    seen = set()
    for n, p in records.get("projection", []):
        seen.add(p.get("encoding"))
        if p.get("encoding") not in ENCODINGS:
            errors.append(f"line {n}: unknown encoding {p.get('encoding')!r}")
        check_kernels(n, p, isas, default_isa, errors)
        check_flops(n, p, errors)
        if not isinstance(p.get("warm"), bool):
            errors.append(f"line {n}: warm = {p.get('warm')!r}")
        for key in PROJECTION_FIGURES:
            if not positive_number(p.get(key)):
                errors.append(f"line {n}: {key} = {p.get(key)!r}")
        for key in MAYBE_NULL:
            if key not in p or not (p[key] is None or positive_number(p[key])):
                errors.append(f"line {n}: {key} = {p.get(key)!r}")
        if p.get("M", 0) >= 16 and not p.get("warm") and p.get("vs_openblas") is None and \
                header.get("openblas"):
            errors.append(f"line {n}: no OpenBLAS figure at M = {p.get('M')}")
        if not p.get("ggml"):
            errors.append(f"line {n}: no ggml figure")
        check_ggml(n, p, errors)
    check_paths(records.get("projection", []), isas, errors)
    if "projection" in ran:
        want = set(LIBRARY_ENCODINGS)
        cells = expected_cells(header)
        if cells is not None:
            want = cells[0]
        missing = want - seen
        if missing:
            errors.append(f"no projection rows for {sorted(missing)}")
    cells = expected_cells(header)
    if cells is not None:
        encs, shapes, Ms, threads = cells
        for n, p in records.get("projection", []):
            if p.get("encoding") in LAYERS:
                continue
            if p.get("encoding") not in encs or p.get("projections") not in shapes or \
                    (Ms and p.get("M") not in Ms) or (threads and p.get("threads") not in threads):
                errors.append(f"line {n}: a row the filters leave out: {p.get('encoding')} "
                              f"{p.get('projections')} M={p.get('M')} t={p.get('threads')}")
        got = {(p.get("encoding"), p.get("projections"), p.get("M"), p.get("threads"))
               for _, p in records.get("projection", []) if p.get("encoding") not in LAYERS and not p.get("warm")}
        for e in encs:
            for s in shapes:
                for M in Ms:
                    for t in threads:
                        if (e, s, M, t) not in got:
                            errors.append(f"no row for {e} {s} M={M} t={t}")

    for n, t in records.get("tiny", []):
        for key in ["microseconds_median", "one_thread_microseconds_median", "ggml_microseconds_median",
                    "idle_microseconds_median", "ggml_idle_microseconds_median"]:
            if not positive_number(t.get(key)):
                errors.append(f"line {n}: tiny {key} = {t.get(key)!r}")
        for key in ["idle_cpu_milliseconds", "ggml_idle_cpu_milliseconds"]:
            if not number(t.get(key)) or t[key] < 0:
                errors.append(f"line {n}: tiny {key} = {t.get(key)!r}")
    for n, w in records.get("wake", []):
        if w.get("measured") is not True:
            errors.append(f"line {n}: wake not measured")
        if not isinstance(w.get("helpers"), int) or w["helpers"] < 0:
            errors.append(f"line {n}: wake helpers = {w.get('helpers')!r}")
        for key in ["idle_microseconds_median", "ggml_idle_microseconds_median", "microseconds_median"]:
            if not positive_number(w.get(key)):
                errors.append(f"line {n}: wake {key} = {w.get(key)!r}")
    for n, o in records.get("one_thread_on_pool", []):
        if o.get("measured") is not True:
            errors.append(f"line {n}: one_thread_on_pool not measured: {o.get('note')!r}")
            continue
        if not isinstance(o.get("pool_threads"), int) or o["pool_threads"] < 1:
            errors.append(f"line {n}: pool_threads = {o.get('pool_threads')!r}")
        if not positive_number(o.get("ratio")):
            errors.append(f"line {n}: ratio = {o.get('ratio')!r}")
    for n, o in records.get("noisy", []):
        if o.get("measured") is not True:
            errors.append(f"line {n}: noisy not measured: {o.get('note')!r}")
            continue
        if not isinstance(o.get("busy_processes"), int) or o["busy_processes"] < 1:
            errors.append(f"line {n}: busy_processes = {o.get('busy_processes')!r}")
        for key in ["slowdown", "ggml_slowdown"]:
            if not positive_number(o.get(key)):
                errors.append(f"line {n}: noisy {key} = {o.get(key)!r}")
    for n, a in records.get("allocations", []):
        if not a.get("measured"):
            errors.append(f"line {n}: no allocation figures")
    for n, o in records.get("oversubscribed", []):
        if o.get("measured") is not True:
            errors.append(f"line {n}: oversubscribed not measured: {o.get('note')!r}")
    if header.get("targets") is True and "target" not in records:
        errors.append("a run with --targets and no target records")
    if header.get("targets") is not True and "target" in records:
        errors.append("target records in a run not asked for the goals (--targets)")
    for n, t in records.get("target", []):
        if not isinstance(t.get("goal"), str) or not isinstance(t.get("met"), bool):
            errors.append(f"line {n}: target = {t!r}")

    for e in errors:
        print(e, file=sys.stderr)
    print(f"{path}: {sum(len(v) for v in records.values())} records, {len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
