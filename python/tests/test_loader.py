"""Finding the libraries: from the environment, beside each other, in the
build tree, and a clear account of where the package looked when it cannot.

Each case runs a fresh interpreter on a copy of the package, so that the
libraries it loads and the places it sees are those of the case alone."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import cpu_linear as cl
from cpu_linear import _loader

PACKAGE = Path(cl.__file__).resolve().parent
LIB, ENC = _loader.LIBRARY_FILE, _loader.ENCODERS_FILE  # the SONAMEs
CORE = cl.library_path()
ENCODERS = cl.encoders_library_path()


def run_python(code: str, python_dir: Path, **env_overrides) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items()
           if k not in ("CPU_LINEAR_LIBRARY", "CPU_LINEAR_ENCODERS_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(PYTHONPATH=str(python_dir), PYTHONDONTWRITEBYTECODE="1", **env_overrides)
    # Run from python_dir, so that the current directory's cpu_linear is the copy.
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=python_dir, capture_output=True, text=True,
                          timeout=120)


COPY_IGNORE = shutil.ignore_patterns("__pycache__", "_installed.py", "_version.py", "libcpu_linear*.so*")


@pytest.fixture
def package_copy(tmp_path):
    """tmp/python/cpu_linear, a copy of the package in a repository of its own
    (tmp/CMakeLists.txt, tmp/src/, the repository's VERSION at tmp/VERSION),
    without a build tree."""
    python_dir = tmp_path / "python"
    shutil.copytree(PACKAGE, python_dir / "cpu_linear", ignore=COPY_IGNORE)
    shutil.copy(PACKAGE.parent.parent / "VERSION", tmp_path / "VERSION")
    (tmp_path / "CMakeLists.txt").write_text("# a repository's top\n")
    (tmp_path / "src").mkdir()
    return python_dir


@pytest.fixture
def installed_copy(tmp_path):
    """tmp/lib/python3/site-packages/cpu_linear, a copy of the package as an
    installer leaves it (its _version.py written), in no repository."""
    site = tmp_path / "lib" / "python3" / "site-packages"
    shutil.copytree(PACKAGE, site / "cpu_linear", ignore=COPY_IGNORE)
    (site / "cpu_linear" / "_version.py").write_text(f'__version__ = "{cl.__version__}"\n')
    return site


def test_a_library_named_in_the_environment_is_the_only_place_looked_at(package_copy, tmp_path):
    missing = tmp_path / "nowhere" / LIB
    r = run_python("import cpu_linear as cl; cl.library_path()", package_copy, CPU_LINEAR_LIBRARY=str(missing))
    assert r.returncode != 0
    assert f"cpu_linear._errors.LibraryNotFoundError: cannot load {LIB}; looked at:\n" \
           f"  $CPU_LINEAR_LIBRARY: {missing} (no such file)\n" \
           "Install the package with pip install ./python (which builds the libraries into it), build them with " \
           "scripts/build.sh, install them with cmake --install, or set CPU_LINEAR_LIBRARY to the library file." \
           in r.stderr, r.stderr


def test_a_file_that_is_not_a_library_is_reported_with_the_loaders_reason(package_copy, tmp_path):
    bogus = tmp_path / LIB
    bogus.write_text("not a library\n" * 100)
    r = run_python("import cpu_linear as cl; cl.library_path()", package_copy, CPU_LINEAR_LIBRARY=str(bogus))
    assert r.returncode != 0
    assert f"  $CPU_LINEAR_LIBRARY: {bogus} (" in r.stderr and "invalid ELF header" in r.stderr, r.stderr


@pytest.mark.parametrize("where", ["repository", "installed"])
def test_without_a_library_every_place_looked_at_is_listed(where, request):
    # An installed package lists no build tree (there is none around it).
    python_dir = request.getfixturevalue("package_copy" if where == "repository" else "installed_copy")
    r = run_python("import cpu_linear as cl; cl.library_path()", python_dir)
    if r.returncode == 0:
        pytest.skip(f"a {LIB} is installed where the dynamic loader finds it")
    looked = r.stderr[r.stderr.index("looked at:"):].splitlines()[1:-1]
    expected = ["  $CPU_LINEAR_LIBRARY: not set",
                f"  inside the package: {python_dir / 'cpu_linear' / LIB} (no such file)"]
    if where == "repository":
        expected.append(f"  build tree: {python_dir.parent / 'build' / LIB} (no such file)")
    assert looked[:-1] == expected, r.stderr
    assert looked[-1].startswith(f"  dynamic loader search path: {LIB} ({LIB}: cannot open shared object file"), \
        r.stderr


def test_the_libraries_inside_the_package_are_found_first(installed_copy):
    # Where pip's build puts them; the build tree and the loader come after.
    shutil.copy(CORE, installed_copy / "cpu_linear" / LIB)
    shutil.copy(ENCODERS, installed_copy / "cpu_linear" / ENC)
    r = run_python("import cpu_linear as cl; print(cl.library_path()); print(cl.encoders_library_path())",
                   installed_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(installed_copy / "cpu_linear" / LIB), str(installed_copy / "cpu_linear" / ENC)]


def test_the_build_tree_beside_the_package_is_found(package_copy):
    build = package_copy.parent / "build"
    build.mkdir()
    (build / LIB).symlink_to(CORE)
    (build / ENC).symlink_to(ENCODERS)
    r = run_python("import cpu_linear as cl, numpy as np\n"
                   "print(cl.library_path()); print(cl.encoders_library_path())\n"
                   "(out,) = cl.linear(np.ones((1, 64), np.float32), cl.encode(np.ones((2, 64), np.float32), 'int8'))\n"
                   "assert np.all(out == 64), out\n", package_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [os.path.realpath(CORE), os.path.realpath(ENCODERS)]


def test_the_encoders_are_found_beside_the_library(package_copy, tmp_path):
    libs = tmp_path / "elsewhere"
    libs.mkdir()
    shutil.copy(CORE, libs / LIB)
    shutil.copy(ENCODERS, libs / ENC)
    r = run_python("import cpu_linear as cl; print(cl.encoders_library_path())", package_copy,
                   CPU_LINEAR_LIBRARY=str(libs / LIB))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(libs / ENC)


def test_items_take_the_table_of_encodings_from_the_encoders_library(package_copy, tmp_path):
    # libcpu_linear.so alone: the package imports and finds it, but an item of
    # any encoding needs the table that the encoders' library holds.
    libs = tmp_path / "core_only"
    libs.mkdir()
    shutil.copy(CORE, libs / LIB)
    code = ("import cpu_linear as cl, numpy as np\n"
            "print(cl.library_path())\n"
            "try:\n"
            "    item = cl.Linear(np.ones((3, 32), np.int8), 'int8', global_scale=0.5)\n"
            "except cl.LibraryNotFoundError as e:\n"
            "    print(str(e).splitlines()[0]); print(str(e).splitlines()[-1]); raise SystemExit\n"
            "(out,) = cl.linear(np.ones((2, 32), np.float32), item)\n"
            "assert np.all(out == 16), out\n"
            "print(cl.encoders_library_path())\n")
    r = run_python(code, package_copy, CPU_LINEAR_LIBRARY=str(libs / LIB))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        str(libs / LIB), f"cannot load {ENC}; looked at:",
        f"The package takes its table of encodings from {ENC}: items of every encoding need it."]
    # With the encoders' library beside it, the same items are made and run.
    shutil.copy(ENCODERS, libs / ENC)
    r = run_python(code, package_copy, CPU_LINEAR_LIBRARY=str(libs / LIB))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(libs / LIB), str(libs / ENC)]


def test_without_numpy_the_error_names_the_interpreter(package_copy):
    # numpy made unimportable, as in a Python that has none.
    r = run_python("import sys; sys.modules['numpy'] = None\nimport cpu_linear", package_copy)
    assert r.returncode != 0
    assert f"ModuleNotFoundError: numpy is missing from {sys.executable}; use a Python with numpy, for example " \
           "Debian's /usr/bin/python3 with python3-numpy" in r.stderr, r.stderr


def test_the_version_is_the_repositorys_and_names_the_libraries(package_copy):
    version = (package_copy.parent / "VERSION").read_text().strip()
    major, minor = version.split(".")[:2]
    soversion = f"{major}.{minor}" if major == "0" else major
    r = run_python("import cpu_linear as cl; from cpu_linear import _loader\n"
                   "print(cl.__version__, _loader.LIBRARY_FILE, _loader.ENCODERS_FILE)", package_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [version, f"libcpu_linear.so.{soversion}", f"libcpu_linear_encoders.so.{soversion}"]
    # A copy of the package without the repository around it cannot tell its version.
    (package_copy.parent / "VERSION").unlink()
    r = run_python("import cpu_linear", package_copy)
    assert "cpu_linear cannot tell its version: it has no _version.py" in r.stderr, r.stderr
