"""The Python package's build backend (PEP 517), of the standard library only,
so that `pip install ./python` and `pip wheel ./python` need nothing from an
index: no setuptools, no wheel, offline and in a plain venv alike.

The wheel holds the package and both libraries, built by CMake from the
project this directory belongs to (the repository, or project/ inside a
source distribution) and placed inside the package, where the loader looks
first; its metadata carries the version (the project's VERSION file) and the
two licenses (the project's and ggml's, whose code the libraries contain).

The CMake build honours, from the environment:
  CPU_LINEAR_GGML_SOURCE_DIR  an extracted ggml tree (no download);
  CPU_LINEAR_GGML_CACHE_DIR   where the pinned ggml source is (or goes);
                              default: the repository's build/ cache when it
                              has one, so a built clone builds offline;
  CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: every processor).

`cmake --install` writes the package's dist-info through this file too:

    python3 cpu_linear_build.py dist-info SITE_DIR INSTALLER LICENSE GGML_LICENSE

writes SITE_DIR/cpu_linear-VERSION.dist-info for the package installed in
SITE_DIR/cpu_linear, so that pip show and importlib.metadata know it.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
NAME = "cpu_linear"
SUMMARY = "Several linear projections of one float32 activation matrix in one call, on x86-64 CPUs"
TAG = "py3-none-linux_x86_64"
# Written by builds and installs, never taken from the source tree.
WRITTEN = {"_installed.py", "_version.py"}


def project_root() -> Path:
    """The CMake project: the repository around python/, or project/ of an sdist."""
    for root in (HERE.parent, HERE / "project"):
        if (root / "CMakeLists.txt").is_file() and (root / "src").is_dir() and (root / "VERSION").is_file():
            return root
    raise SystemExit(f"cpu_linear: no project sources around {HERE} (neither {HERE.parent} nor {HERE / 'project'} "
                     f"holds CMakeLists.txt, src/ and VERSION)")


def version() -> str:
    return (project_root() / "VERSION").read_text().strip()


def metadata(license_names: list[str]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {version()}",
        f"Summary: {SUMMARY}",
        "License: MIT",
        "Requires-Python: >=3.8",
        "Requires-Dist: numpy",
    ]
    lines += [f"License-File: {name}" for name in license_names]
    return "\n".join(lines) + "\n"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def package_files() -> list[Path]:
    package = HERE / NAME
    return sorted(p for p in package.glob("*.py") if p.name not in WRITTEN)


# The libraries ------------------------------------------------------------

def _ggml_args(root: Path) -> list[str]:
    source = os.environ.get("CPU_LINEAR_GGML_SOURCE_DIR")
    if source:
        return [f"-DCPU_LINEAR_GGML_SOURCE_DIR={source}"]
    cache = os.environ.get("CPU_LINEAR_GGML_CACHE_DIR")
    for built in ("ggml-src", "cpu_linear-ggml-src"):  # scripts/build.sh's, a plain configure's
        if not cache and (root / "build" / "_deps" / built / "llama.cpp").is_dir():
            cache = str(root / "build" / "_deps" / built)
    return [f"-DCPU_LINEAR_GGML_CACHE_DIR={cache}"] if cache else []


def _run(cmd: list[str]) -> None:
    print("cpu_linear:", " ".join(cmd), file=sys.stderr, flush=True)
    try:
        subprocess.run(cmd, check=True, stdout=sys.stderr)
    except FileNotFoundError:
        raise SystemExit(f"cpu_linear: {cmd[0]} is not installed; the libraries are built with CMake 3.21 or later "
                         f"and a C++20 compiler (Debian: apt-get install cmake g++)") from None
    except subprocess.CalledProcessError as e:
        raise SystemExit(f"cpu_linear: building the libraries failed ({e.returncode}): {' '.join(cmd)}") from None


def build_libraries(build_dir: Path) -> tuple[list[Path], Path]:
    """Both libraries (their files under the SONAME) and ggml's license."""
    root = project_root()
    _run(["cmake", "-S", str(root), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
          "-DCPU_LINEAR_BUILD_TESTS=OFF", "-DCPU_LINEAR_BUILD_BENCH=OFF", "-DCPU_LINEAR_BUILD_EXAMPLES=OFF",
          "-DCPU_LINEAR_INSTALL=OFF", *_ggml_args(root)])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run(["cmake", "--build", str(build_dir), "--target", "cpu_linear", "cpu_linear_encoders", "--parallel", jobs])
    libraries = []
    for stem in ("libcpu_linear", "libcpu_linear_encoders"):
        # libX.so.0.1.0 -> the file, named as its SONAME (libX.so.0.1), which the loader asks for.
        found = [p for p in build_dir.rglob(f"{stem}.so.*.*.*") if p.is_file() and not p.is_symlink()]
        if len(found) != 1:
            raise SystemExit(f"cpu_linear: expected one {stem}.so.X.Y.Z in {build_dir}, found {found}")
        libraries.append(found[0])
    return libraries, ggml_license(build_dir)


def ggml_license(build_dir: Path) -> Path:
    """The license of the ggml tree that was built (as cmake/ggml.cmake finds it)."""
    cache = (build_dir / "CMakeCache.txt").read_text()
    values = dict(re.findall(r"^(CPU_LINEAR_GGML_(?:SOURCE|CACHE)_DIR):[A-Z]+=(.*)$", cache, re.M))
    tree = Path(values["CPU_LINEAR_GGML_SOURCE_DIR"]) if values.get("CPU_LINEAR_GGML_SOURCE_DIR") \
        else Path(values["CPU_LINEAR_GGML_CACHE_DIR"]) / "llama.cpp" / "ggml"
    for path in (tree / "LICENSE", tree.parent / "LICENSE"):
        if path.is_file() and "ggml authors" in path.read_text():
            return path
    raise SystemExit(f"cpu_linear: no ggml license in {tree}")


def soname_file(library: Path) -> str:
    return re.sub(r"(\.so\.\d+\.\d+)\.\d+$", r"\1", library.name)


# PEP 517 hooks -------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _dist_info_name() -> str:
    return f"{NAME}-{version()}.dist-info"


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = Path(metadata_directory) / _dist_info_name()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(metadata(["LICENSE", "LICENSE.ggml"]))
    (info / "WHEEL").write_text(_wheel_file())
    return info.name


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: cpu_linear_build\nRoot-Is-Purelib: false\nTag: {TAG}\n"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="cpu_linear-build-") as tmp:
        libraries, ggml = build_libraries(Path(tmp))
        files: list[tuple[str, bytes, int]] = []  # name, data, mode
        for path in package_files():
            files.append((f"{NAME}/{path.name}", path.read_bytes(), 0o644))
        files.append((f"{NAME}/_version.py", f'# Written by the package build.\n__version__ = "{version()}"\n'.encode(),
                      0o644))
        for library in libraries:
            files.append((f"{NAME}/{soname_file(library)}", library.read_bytes(), 0o755))
        info = _dist_info_name()
        files.append((f"{info}/LICENSE", (project_root() / "LICENSE").read_bytes(), 0o644))
        files.append((f"{info}/LICENSE.ggml", ggml.read_bytes(), 0o644))
        files.append((f"{info}/METADATA", metadata(["LICENSE", "LICENSE.ggml"]).encode(), 0o644))
        files.append((f"{info}/WHEEL", _wheel_file().encode(), 0o644))
        record = "".join(_record_line(n, d) + "\n" for n, d, _ in files) + f"{info}/RECORD,,\n"
        files.append((f"{info}/RECORD", record.encode(), 0o644))
        name = f"{NAME}-{version()}-{TAG}.whl"
        with zipfile.ZipFile(Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as whl:
            for n, data, mode in files:
                entry = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
                entry.external_attr = (0o100000 | mode) << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                whl.writestr(entry, data)
    return name


# What a source distribution holds of the project: the libraries' sources and
# their build, nothing of the tests, benchmark or builds.
SDIST_PROJECT = ["CMakeLists.txt", "VERSION", "LICENSE", "README.md", "cmake", "include", "src", "encoders",
                 "scripts/fetch_ggml.cmake"]


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{version()}"
    name = f"{base}.tar.gz"
    root = project_root()
    skip = shutil.ignore_patterns("__pycache__", "*.pyc", "build*", "tests")

    def add(tar: tarfile.TarFile, path: Path, arcname: str) -> None:
        if path.is_dir():
            for child in sorted(path.iterdir()):
                if not skip(str(path), [child.name]):
                    add(tar, child, f"{arcname}/{child.name}")
        else:
            tar.add(path, arcname, recursive=False)

    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for file in ("pyproject.toml", "cpu_linear_build.py"):
            add(tar, HERE / file, f"{base}/{file}")
        for path in package_files():
            add(tar, path, f"{base}/{NAME}/{path.name}")
        for entry in SDIST_PROJECT:
            if (root / entry).exists():
                add(tar, root / entry, f"{base}/project/{entry}")
        data = metadata(["project/LICENSE"]).encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name


# The dist-info of a cmake --install ------------------------------------------

def write_dist_info(site_dir: Path, installer: str, licenses: list[Path]) -> Path:
    """SITE_DIR/cpu_linear-VERSION.dist-info for SITE_DIR/cpu_linear; returns it."""
    info = site_dir / _dist_info_name()
    for old in site_dir.glob(f"{NAME}-*.dist-info"):
        shutil.rmtree(old)
    info.mkdir(parents=True)
    names = ["LICENSE", "LICENSE.ggml"][:len(licenses)]
    for path, target in zip(licenses, names):
        shutil.copyfile(path, info / target)
    (info / "METADATA").write_text(metadata(names))
    (info / "INSTALLER").write_text(installer + "\n")
    lines = []
    for path in sorted(p for p in (site_dir / NAME).rglob("*") if p.is_file() and "__pycache__" not in p.parts):
        lines.append(_record_line(path.relative_to(site_dir).as_posix(), path.read_bytes()))
    for path in sorted(info.iterdir()):
        lines.append(_record_line(path.relative_to(site_dir).as_posix(), path.read_bytes()))
    lines.append(f"{info.name}/RECORD,,")
    (info / "RECORD").write_text("\n".join(lines) + "\n")
    return info


def main(argv: list[str]) -> int:
    if len(argv) >= 3 and argv[0] == "dist-info":
        info = write_dist_info(Path(argv[1]), argv[2], [Path(a) for a in argv[3:]])
        print(info)
        return 0
    print("usage: cpu_linear_build.py dist-info SITE_DIR INSTALLER LICENSE GGML_LICENSE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
