"""The cpu_linear Python package: pip install ./python.

Its version is the project's one VERSION file, at the top of the repository
(beside this file in a source distribution), written into the package as
cpu_linear/_version.py by the build.  The package is pure Python (ctypes and
numpy): pip does not build the libraries libcpu_linear.so and
libcpu_linear_encoders.so, which it loads at run time (see docs/python.md).
"""
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent


def read_version() -> str:
    for path in (HERE / "VERSION", HERE.parent / "VERSION"):
        if path.is_file():
            return path.read_text().strip()
    raise SystemExit(f"cpu_linear: no VERSION file in {HERE} or {HERE.parent}")


VERSION = read_version()
VERSION_FILE = f'# Written by the package build.\n__version__ = "{VERSION}"\n'


class BuildPyWithVersion(build_py):
    # Files that installs write: never taken from the source tree.
    WRITTEN = {"_installed", "_version"}

    def find_package_modules(self, package, package_dir):
        return [m for m in super().find_package_modules(package, package_dir) if m[1] not in self.WRITTEN]

    def run(self):
        super().run()
        (Path(self.build_lib) / "cpu_linear" / "_version.py").write_text(VERSION_FILE)


class SdistWithVersion(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        (Path(base_dir) / "VERSION").write_text(VERSION + "\n")


setup(
    name="cpu_linear",
    version=VERSION,
    description="Several linear projections of one float32 activation matrix in one call, on x86-64 CPUs",
    license="MIT",
    packages=["cpu_linear"],
    python_requires=">=3.8",
    install_requires=["numpy"],
    cmdclass={"build_py": BuildPyWithVersion, "sdist": SdistWithVersion},
)
