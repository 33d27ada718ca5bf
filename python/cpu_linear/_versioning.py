"""The package's version and the SONAME of the libraries it was written for.

The version is the project's one VERSION file: read from _version.py, which
pip's build and cmake --install write into the installed package, or, in the
repository, from VERSION at its top.
"""
from pathlib import Path


def _find_version() -> str:
    try:
        from ._version import __version__
        return __version__
    except ImportError:
        pass
    path = Path(__file__).resolve().parent.parent.parent / "VERSION"
    try:
        return path.read_text().strip()
    except OSError:
        raise ImportError(f"cpu_linear cannot tell its version: it has no _version.py (written by pip install and "
                          f"cmake --install) and there is no {path} (the repository's VERSION file)") from None


VERSION = _find_version()
_major, _minor = VERSION.split(".")[:2]
# The libraries' SONAME carries the minor version while the major one is 0
# (libcpu_linear.so.0.1), the major version after.
SOVERSION = f"{_major}.{_minor}" if _major == "0" else _major
