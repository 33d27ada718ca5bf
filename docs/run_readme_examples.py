#!/usr/bin/env python3
"""Runs the C and the Python example of README.md against a build, so that
what a newcomer copies from it works.

    run_readme_examples.py README.md WORK_DIR CC INCLUDE_DIR... -- LIBRARY...

The C example is the fenced c block with a main(); it is compiled with
-std=c11 -Wall -Werror against the include directories and the given
libraries, and run.  The Python example is the fenced python block that calls
cl.linear; it runs with CPU_LINEAR_LIBRARY and CPU_LINEAR_ENCODERS_LIBRARY set
to the given libraries and the package of this repository on PYTHONPATH.
"""
import os
import re
import subprocess
import sys
from pathlib import Path


def fenced_blocks(text: str, language: str) -> list:
    return re.findall(rf"^```{language}\n(.*?)^```", text, flags=re.S | re.M)


def only(blocks: list, needle: str, what: str) -> str:
    found = [b for b in blocks if needle in b]
    if len(found) != 1:
        sys.exit(f"README.md: expected one {what} containing {needle!r}, found {len(found)}")
    return found[0]


def run(cmd, **kw):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    if r.returncode != 0:
        sys.exit(f"failed with status {r.returncode}")
    return r


def main() -> int:
    readme, work, cc, *rest = sys.argv[1:]
    split = rest.index("--")
    include_dirs, libraries = rest[:split], [Path(p) for p in rest[split + 1:]]
    text = Path(readme).read_text()
    work = Path(work)
    work.mkdir(parents=True, exist_ok=True)

    c_source = work / "readme_example.c"
    c_source.write_text(only(fenced_blocks(text, "c"), "int main", "c block"))
    exe = work / "readme_example"
    link = []
    for lib in libraries:
        link += [str(lib), f"-Wl,-rpath,{lib.parent}"]
    run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", *[f"-I{d}" for d in include_dirs], str(c_source),
         *link, "-o", str(exe)])
    run([str(exe)])

    py_source = work / "readme_example.py"
    py_source.write_text(only(fenced_blocks(text, "python"), "cl.linear(", "python block"))
    core = next(lib for lib in libraries if lib.name.startswith("libcpu_linear.so"))
    encoders = next(lib for lib in libraries if lib.name.startswith("libcpu_linear_encoders.so"))
    env = dict(os.environ, CPU_LINEAR_LIBRARY=str(core), CPU_LINEAR_ENCODERS_LIBRARY=str(encoders),
               PYTHONPATH=str(Path(readme).resolve().parent / "python"), PYTHONDONTWRITEBYTECODE="1")
    run([sys.executable, str(py_source)], env=env, cwd=work)
    print("README examples: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
