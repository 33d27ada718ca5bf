"""The layer examples refuse a NaN output: each is run with a NaN written into
one output of one of its cpu_linear calls, for a table of places, and must
exit with 1 and name the NaN (C) or the disagreeing projection (Python).

    check_nan_injection.py c EXAMPLE_BINARY NAN_INJECT_LIBRARY
    check_nan_injection.py py PYTHON EXAMPLE_SCRIPT
    check_nan_injection.py --inject CALL:ITEM:ELEMENT SCRIPT ARGS...   (the Python harness)

The C example's calls are intercepted by nan_inject.c through LD_PRELOAD;
the Python example's by this script wrapping cpu_linear.linear before it
runs the example.
"""
import os
import runpy
import subprocess
import sys

# (call, item, element): the first output of the first call (Q, whose NaN
# spreads through attention into every later step), a middle output of the
# MLP's second item (up), the last output of the last call (down).
PLACES = [(0, 0, 0), (2, 1, 1000), (3, 0, -1)]
ARGS = ["8", "2"]


def inject(place: str, script: str, args: list) -> None:
    import numpy as np
    import cpu_linear as cl

    call, item, element = (int(v) for v in place.split(":"))
    library_linear = cl.linear
    calls = 0

    def linear(*a, **k):
        nonlocal calls
        outs = library_linear(*a, **k)
        if calls == call:
            outs[item].reshape(-1)[element] = np.nan
            print(f"nan_inject: call {call}, item {item}, output {element} is NaN", file=sys.stderr)
        calls += 1
        return outs

    cl.linear = linear
    sys.argv = [script, *args]
    runpy.run_path(script, run_name="__main__")


def main() -> int:
    if sys.argv[1] == "--inject":
        inject(sys.argv[2], sys.argv[3], sys.argv[4:])
        return 0
    kind, failures = sys.argv[1], 0
    for place in PLACES:
        at = ":".join(map(str, place))
        if kind == "c":
            binary, library = sys.argv[2:4]
            cmd, env = [binary, *ARGS], dict(os.environ, LD_PRELOAD=library, CPU_LINEAR_NAN_AT=at)
            refusal = "NaN OUTPUTS"
        else:
            python, script = sys.argv[2:4]
            cmd, env = [python, os.path.abspath(__file__), "--inject", at, script, *ARGS], dict(os.environ)
            refusal = "DISAGREES"
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
        ok = r.returncode == 1 and "nan_inject: call" in r.stderr and refusal in r.stdout and "FAILED" in r.stdout
        print(f"{'ok:  ' if ok else 'FAIL:'} NaN at {at}: exit {r.returncode}")
        if not ok:
            failures += 1
            print(r.stdout + r.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
