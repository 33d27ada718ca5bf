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
3. pip: `pip wheel --no-index ./python` once (with build isolation: the
   backend needs nothing from an index), which builds both libraries with
   CMake from the ggml tree GGML_DIR (no download); the wheel holds them
   and both licenses; it is installed into a venv of each Python with numpy,
   where `import cpu_linear` computes with no variable set, with the
   libraries inside the package, and pip show knows it; a plain venv, which
   has no numpy, fails naming numpy.
The cmake --installed packages of 1. are known to importlib.metadata (and
pip show) too.

    check_python_install.py BUILD_DIR SOURCE_DIR WORK_DIR PYTHON GGML_DIR
"""
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

BUILD, SOURCE, WORK, PYTHON, GGML = (Path(a) for a in sys.argv[1:6])
VERSION = (SOURCE / "VERSION").read_text().strip()
_major, _minor = VERSION.split(".")[:2]
SOVERSION = f"{_major}.{_minor}" if _major == "0" else _major
LIBRARY, ENCODERS = f"libcpu_linear.so.{SOVERSION}", f"libcpu_linear_encoders.so.{SOVERSION}"
GGML_LICENSE = next(p for p in (GGML / "LICENSE", GGML.parent / "LICENSE") if p.is_file())
# Nothing of the test's environment may lead a Python to the package or the libraries.
ENV = {k: v for k, v in os.environ.items()
       if k not in ("PYTHONPATH", "PYTHONHOME", "CPU_LINEAR_LIBRARY", "CPU_LINEAR_ENCODERS_LIBRARY",
                    "LD_LIBRARY_PATH", "DESTDIR", "VIRTUAL_ENV")}
ENV["PYTHONDONTWRITEBYTECODE"] = "1"
failures = []
shutil.rmtree(WORK, ignore_errors=True)
WORK.mkdir(parents=True)


def run(*cmd, check=True, env=None, cwd=None, timeout=300):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env or ENV, cwd=cwd,
                       timeout=timeout)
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
                   f"/usr/bin/python3 with python3-numpy (a venv of it made with --system-site-packages sees it), "
                   f"or pip install numpy")
        expect(r.returncode != 0 and message in r.stderr, f"{python} without numpy: {message!r} in {r.stderr!r}")
    # pip show and importlib.metadata find its dist-info, with both licenses.
    r = run(vpython, "-I", "-c", "import importlib.metadata as m; d = m.distribution('cpu_linear'); "
                           "print(d.version, d.read_text('INSTALLER').strip(), "
                           "d.read_text('LICENSE.ggml') == open(%r).read())" % str(GGML_LICENSE), check=False, cwd=WORK)
    expect(r.stdout.split() == [VERSION, "cmake", "True"],
           f"{python}: the cmake --installed package has its dist-info: {r.stdout}{r.stderr}")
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

# 3. pip: one wheel, built by the backend with CMake, then installed into a
# venv of each Python.
wheels = WORK / "wheels"
r = run(PYTHON, "-m", "pip", "wheel", "--no-deps", "--no-index", "-w", wheels, SOURCE / "python", check=False,
        env=dict(ENV, CPU_LINEAR_GGML_SOURCE_DIR=str(GGML), CMAKE_BUILD_PARALLEL_LEVEL="2"), timeout=3000)
built = sorted(wheels.glob("cpu_linear-*.whl"))
expect(r.returncode == 0 and len(built) == 1, f"pip wheel --no-index ./python: {r.stdout[-3000:]}{r.stderr[-3000:]}")
if built:
    wheel = built[0]
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = f"cpu_linear-{VERSION}.dist-info"
        expect({f"cpu_linear/{LIBRARY}", f"cpu_linear/{ENCODERS}", f"{info}/METADATA", f"{info}/RECORD",
                f"{info}/LICENSE", f"{info}/LICENSE.ggml"} <= names, f"the wheel's files: {sorted(names)}")
        expect(z.read(f"{info}/LICENSE") == (SOURCE / "LICENSE").read_bytes()
               and z.read(f"{info}/LICENSE.ggml") == GGML_LICENSE.read_bytes()
               and f"Version: {VERSION}\n" in z.read(f"{info}/METADATA").decode(),
               "the wheel carries the version and both licenses")
    for i, python in enumerate(p for p in pythons if has_numpy(p)):
        venv = WORK / f"pip-venv{i}"
        run(python, "-m", "venv", "--without-pip", "--system-site-packages", venv)
        vpython = venv / "bin" / "python"
        r = run(vpython, "-m", "pip", "install", "--no-index", wheel, check=False)
        expect(r.returncode == 0, f"{python}: pip install --no-index {wheel.name}: {r.stdout[-2000:]}{r.stderr}")
        r = run(vpython, "-c", PRODUCT + "import importlib.metadata as m; print(m.version('cpu_linear'))",
                check=False, cwd=WORK)
        fields = r.stdout.split()
        package = run(vpython, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").stdout.strip()
        expect(r.returncode == 0 and fields[0] == VERSION and fields[3] == VERSION
               and fields[1:3] == [f"{package}/cpu_linear/{LIBRARY}", f"{package}/cpu_linear/{ENCODERS}"],
               f"{python}: the wheel computes with the libraries inside the package, no variable set: "
               f"{r.stdout}{r.stderr}")
        r = run(vpython, "-m", "pip", "show", "cpu_linear", check=False)
        expect(f"Version: {VERSION}" in r.stdout, f"{python}: pip show cpu_linear: {r.stdout}{r.stderr}")
    # A plain venv sees no numpy: pip stops and names it.
    plain = WORK / "plain-venv"
    r = run(PYTHON, "-m", "venv", plain, check=False)
    if r.returncode == 0:
        r = run(plain / "bin" / "python", "-m", "pip", "install", "--no-index", wheel, check=False)
        expect(r.returncode != 0 and "numpy" in r.stderr, f"a plain venv: pip names numpy: {r.stderr}")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("the Python package installs and imports as it should")
