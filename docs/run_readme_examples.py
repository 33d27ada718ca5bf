#!/usr/bin/env python3
"""Runs the C and the Python example of README.md against a build, so that
what a newcomer copies from it works.

    run_readme_examples.py README.md WORK_DIR CC INCLUDE_DIR... -- LIBRARY...

The C example is the fenced c block with a main(); it is compiled with
-std=c11 -Wall -Werror against the include directories and the given
libraries, and run.  The Python examples are the fenced python blocks that
call cl.linear; each runs in its own directory with CPU_LINEAR_LIBRARY and
CPU_LINEAR_ENCODERS_LIBRARY set to the given libraries and the package of this
repository on PYTHONPATH.  The one that imports gguf also has llama.cpp's
gguf-py on it, from $CPU_LINEAR_GGUF_PY (set by CMake from the ggml source);
without it that example is skipped, and says so.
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

    calls = [b for b in fenced_blocks(text, "python") if "cl.linear(" in b]
    imports_gguf = [bool(re.search(r"^(from|import) gguf\b", b, flags=re.M)) for b in calls]
    if sorted(imports_gguf) != [False, True]:
        sys.exit(f"README.md: expected two python blocks calling cl.linear, one of them importing gguf; found "
                 f"{len(calls)}, {sum(imports_gguf)} importing gguf")
    core = next(lib for lib in libraries if lib.name.startswith("libcpu_linear.so"))
    encoders = next(lib for lib in libraries if lib.name.startswith("libcpu_linear_encoders.so"))
    package = str(Path(readme).resolve().parent / "python")
    gguf_py = os.environ.get("CPU_LINEAR_GGUF_PY", "")
    for block, needs_gguf in zip(calls, imports_gguf):
        name = "python_gguf_example" if needs_gguf else "python_example"
        path = [package]
        if needs_gguf:
            if not gguf_py or not (Path(gguf_py) / "gguf" / "__init__.py").is_file():
                print(f"{name}: skipped, llama.cpp's gguf-py was not found (CPU_LINEAR_GGUF_PY={gguf_py!r})")
                continue
            path.append(gguf_py)
        where = work / name
        where.mkdir(exist_ok=True)
        py_source = where / f"{name}.py"
        py_source.write_text(block)
        env = dict(os.environ, CPU_LINEAR_LIBRARY=str(core), CPU_LINEAR_ENCODERS_LIBRARY=str(encoders),
                   PYTHONPATH=os.pathsep.join(path), PYTHONDONTWRITEBYTECODE="1")
        run([sys.executable, str(py_source)], env=env, cwd=where)
    print("README examples: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
