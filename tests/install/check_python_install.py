"""The Python package as users install it, into fresh prefixes:

1. `cmake --install` for each Python found (the configured one, Debian's
   /usr/bin/python3 here, and every other python3 on the PATH, such as a
   pyenv one): into a new venv of that Python as the prefix, the package must
   land where that venv imports from, so that `import cpu_linear` works with
   no variable set and finds the libraries of the same prefix; a Python
   without numpy must say so, naming itself;
2. the default prefixes, staged with DESTDIR: /usr/local and /usr for the
   configured Python, its own prefix for each other: the package lands in a
   directory on that Python's sys.path;
3. `pip install --no-build-isolation --no-index ./python` into a venv, from a
   copy of the sources: the version is the project's VERSION, in the package
   and in its metadata.

    check_python_install.py BUILD_DIR SOURCE_DIR WORK_DIR PYTHON
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

BUILD, SOURCE, WORK, PYTHON = (Path(a) for a in sys.argv[1:5])
VERSION = (SOURCE / "VERSION").read_text().strip()
# Nothing of the test's environment may lead a Python to the package or the libraries.
ENV = {k: v for k, v in os.environ.items()
       if k not in ("PYTHONPATH", "PYTHONHOME", "CPU_LINEAR_LIBRARY", "CPU_LINEAR_ENCODERS_LIBRARY",
                    "LD_LIBRARY_PATH", "DESTDIR", "VIRTUAL_ENV")}
ENV["PYTHONDONTWRITEBYTECODE"] = "1"
failures = []
shutil.rmtree(WORK, ignore_errors=True)
WORK.mkdir(parents=True)


def run(*cmd, check=True, env=None, cwd=None):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env or ENV, cwd=cwd, timeout=300)
    if check and r.returncode != 0:
        raise SystemExit(f"failed ({r.returncode}): {' '.join(map(str, cmd))}\n{r.stdout}\n{r.stderr}")
    return r


def expect(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def executable(python) -> str:
    return run(python, "-c", "import sys; print(sys.executable)").stdout.strip()


def interpreters():
    """The configured Python, then each other python3 on the PATH, once per
    interpreter (pyenv's shims and the like resolve to their executable)."""
    found, seen = [], set()
    candidates = [str(PYTHON)] + [str(Path(d) / "python3") for d in ENV.get("PATH", "").split(os.pathsep) if d]
    for c in candidates:
        if not os.access(c, os.X_OK):
            continue
        r = run(c, "-c", "import sys, venv; print(sys.executable)", check=False)
        if r.returncode != 0:
            continue
        exe = os.path.realpath(r.stdout.strip())
        if exe not in seen:
            seen.add(exe)
            found.append(c)
    return found


def install(prefix, python, destdir=None):
    """cmake_install.cmake for `python`, into prefix (under destdir)."""
    env = dict(ENV)
    if destdir:
        env["DESTDIR"] = str(destdir)
    r = run("cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", f"-DCPU_LINEAR_PYTHON={python}",
            "-P", BUILD / "cmake_install.cmake", env=env)
    return r.stdout


def has_numpy(python) -> bool:
    return run(python, "-c", "import numpy", check=False).returncode == 0


PRODUCT = """
import numpy as np, cpu_linear as cl
w = np.linspace(-1, 1, 4 * 256, dtype=np.float32).reshape(4, 256)
x = np.ones((1, 256), dtype=np.float32)
item = cl.encode(w, 'int8')
(out,) = cl.linear(x, [item])
assert np.allclose(out, x @ cl.decode(item).T, rtol=1e-5, atol=1e-4), out
print(cl.__version__, cl.library_path(), cl.encoders_library_path())
"""

# 1. cmake --install into a venv of each Python.
pythons = interpreters()
print("Pythons:", ", ".join(f"{p} ({executable(p)})" for p in pythons))
for i, python in enumerate(pythons):
    venv = WORK / f"venv{i}"
    run(python, "-m", "venv", "--without-pip", "--system-site-packages", venv)
    vpython = venv / "bin" / "python"
    log = install(venv, vpython)
    expect(f"(on the path of {vpython})" in log, f"{python}: cmake --install says the package is on its path")
    origin = run(vpython, "-c", "import importlib.util; print(importlib.util.find_spec('cpu_linear').origin)",
                 check=False, cwd=WORK).stdout.strip()
    purelib = run(vpython, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").stdout.strip()
    expect(origin == f"{purelib}/cpu_linear/__init__.py", f"{python}: the package is in {purelib} ({origin})")
    if has_numpy(vpython):
        r = run(vpython, "-c", PRODUCT, check=False, cwd=WORK)
        fields = r.stdout.split()
        libdir = os.path.realpath(venv / "lib")
        expect(r.returncode == 0 and fields[0] == VERSION and all(f.startswith(f"{libdir}/") for f in fields[1:]),
               f"{python}: import cpu_linear, version {VERSION}, the libraries of {venv}/lib: {r.stdout}{r.stderr}")
    else:
        r = run(vpython, "-c", "import cpu_linear", check=False, cwd=WORK)
        message = (f"numpy is missing from {vpython}; use a Python with numpy, for example Debian's "
                   f"/usr/bin/python3 with python3-numpy")
        expect(r.returncode != 0 and message in r.stderr, f"{python} without numpy: {message!r} in {r.stderr!r}")
expect(has_numpy(PYTHON), f"{PYTHON} has numpy (the package has been imported and run)")

# 2. The default prefixes, staged.
staged = [(PYTHON, "/usr/local"), (PYTHON, "/usr")]
staged += [(p, run(p, "-c", "import sys; print(sys.prefix)").stdout.strip()) for p in pythons[1:]]
for j, (python, prefix) in enumerate(staged):
    stage = WORK / f"stage{j}"
    log = install(prefix, python, destdir=stage)
    line = next((l for l in log.splitlines() if "The Python package: " in l), "")
    directory = line.split("The Python package: ", 1)[-1].split(" (", 1)[0].rsplit("/cpu_linear", 1)[0]
    on_path = run(python, "-c", "import sys; print('\\n'.join(sys.path))").stdout.split("\n")
    expect(directory in on_path and (stage / directory.lstrip("/") / "cpu_linear" / "__init__.py").is_file()
           and "(on the path of" in line,
           f"{python}, prefix {prefix}: the package goes to {directory}, on its sys.path")

# 3. pip, from a copy of the sources (the repository's python/ and VERSION only).
src = WORK / "src"
shutil.copytree(SOURCE / "python", src / "python",
                ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "_installed.py", "_version.py"))
shutil.copy(SOURCE / "VERSION", src / "VERSION")
venv = WORK / "pip-venv"
run(PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", venv)
vpython = venv / "bin" / "python"
r = run(vpython, "-m", "pip", "install", "--no-build-isolation", "--no-index", src / "python", check=False)
expect(r.returncode == 0, f"pip install --no-build-isolation --no-index ./python: {r.stdout[-2000:]}{r.stderr}")
core = next(BUILD.glob("libcpu_linear.so.*.*.*"))
encoders = next(BUILD.glob("libcpu_linear_encoders.so.*.*.*"))
r = run(vpython, "-c", PRODUCT + "import importlib.metadata as m; print(m.version('cpu_linear'), cl.__file__)",
        check=False, cwd=WORK,
        env=dict(ENV, CPU_LINEAR_LIBRARY=str(core), CPU_LINEAR_ENCODERS_LIBRARY=str(encoders)))
fields = r.stdout.split()
expect(r.returncode == 0 and fields[0] == VERSION and fields[3] == VERSION and fields[4].startswith(str(venv)),
       f"pip: version {VERSION} in the package and its metadata, installed in {venv}: {r.stdout}{r.stderr}")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("the Python package installs and imports as it should")
