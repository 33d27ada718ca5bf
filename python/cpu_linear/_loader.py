"""Finding and loading libcpu_linear.so and libcpu_linear_encoders.so.

Where a library is looked for, in this order:
  1. the file named by the environment variable (CPU_LINEAR_LIBRARY,
     CPU_LINEAR_ENCODERS_LIBRARY), and nowhere else when it is set;
  2. for the encoders: beside the libcpu_linear.so that was loaded;
  3. inside this package, where pip's build puts both libraries;
  4. the install prefix, when this package was installed by cmake --install;
  5. the build tree: build/ at the top of the repository, when this package
     is the one in a repository's python/ (where scripts/build.sh builds);
  6. the dynamic loader's own search (LD_LIBRARY_PATH, the ldconfig cache).

The libraries are loaded with ctypes.CDLL, whose calls release the GIL: a
long cpu_linear call does not stop other Python threads.
"""
from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path

from ._errors import LibraryNotFoundError
from ._versioning import SOVERSION

LIBRARY_ENV = "CPU_LINEAR_LIBRARY"
ENCODERS_ENV = "CPU_LINEAR_ENCODERS_LIBRARY"
# The SONAMEs: the interface this package was written for.
LIBRARY_FILE = f"libcpu_linear.so.{SOVERSION}"
ENCODERS_FILE = f"libcpu_linear_encoders.so.{SOVERSION}"

_PACKAGE_DIR = Path(__file__).resolve().parent
_lock = threading.Lock()
_loaded: dict[str, tuple[ctypes.CDLL, str]] = {}


class LinearItemStruct(ctypes.Structure):
    """linear_item of cpu_linear.h: 48 bytes."""
    _fields_ = [
        ("weights", ctypes.c_void_p),
        ("scales", ctypes.c_void_p),
        ("out", ctypes.c_void_p),
        ("rows", ctypes.c_int64),
        ("kind", ctypes.c_int32),
        ("format", ctypes.c_int32),
        ("global_scale", ctypes.c_float),
        ("reserved", ctypes.c_uint32),
    ]


assert ctypes.sizeof(LinearItemStruct) == 48


class EncodingInfoStruct(ctypes.Structure):
    """cpu_linear_encoding_info of cpu_linear_encoders.h: 56 bytes."""
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("label", ctypes.c_char_p),
        ("kind", ctypes.c_int32),
        ("format", ctypes.c_int32),
        ("block_elems", ctypes.c_int32),
        ("block_bytes", ctypes.c_int32),
        ("k_multiple", ctypes.c_int32),
        ("activations", ctypes.c_int32),
        ("scale_block_elems", ctypes.c_int32),
        ("scale_tile_rows", ctypes.c_int32),
        ("scale_tile_blocks", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


assert ctypes.sizeof(EncodingInfoStruct) == 56


def _installed_dir() -> Path | None:
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        return None
    return Path(_installed.LIBRARY_DIR)


def _candidates(file_name: str, beside: str | None) -> list[tuple[str, str | None]]:
    places: list[tuple[str, str | None]] = []
    if beside:
        places.append(("beside libcpu_linear.so", str(Path(beside).parent / file_name)))
    places.append(("inside the package", str(_PACKAGE_DIR / file_name)))
    installed = _installed_dir()
    if installed is not None:
        places.append(("install prefix", str(installed / file_name)))
    repository = _repository()
    if repository is not None:
        places.append(("build tree", str(repository / "build" / file_name)))
    places.append(("dynamic loader search path", file_name))
    return places


def _repository() -> Path | None:
    """The repository whose python/ this package is in, or None (an installed package)."""
    top = _PACKAGE_DIR.parent.parent
    if _PACKAGE_DIR.parent.name == "python" and (top / "CMakeLists.txt").is_file() and (top / "src").is_dir():
        return top
    return None


def _load(env: str, file_name: str, beside: str | None) -> tuple[ctypes.CDLL, str]:
    explicit = os.environ.get(env)
    if explicit:
        places: list[tuple[str, str | None]] = [(f"${env}", explicit)]
        looked = []
    else:
        places = _candidates(file_name, beside)
        looked = [f"  ${env}: not set"]
    for where, path in places:
        if os.sep in path and not os.path.exists(path):
            looked.append(f"  {where}: {path} (no such file)")
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            looked.append(f"  {where}: {path} ({e})")
            continue
        return lib, _resolved_path(path)
    raise LibraryNotFoundError(
        f"cannot load {file_name}; looked at:\n" + "\n".join(looked) +
        f"\nInstall the package with pip install ./python (which builds the libraries into it), build them with "
        f"scripts/build.sh, install them with cmake --install, or set {env} to the library file.")


def _resolved_path(path: str) -> str:
    """The file the loader took, also for a bare name found by its search."""
    if os.sep in path:
        return os.path.realpath(path)
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and os.path.basename(fields[-1]).startswith(path):
                    return fields[-1]
    except OSError:
        pass
    return path


def _declare_core(lib: ctypes.CDLL) -> None:
    lib.cpu_linear.restype = ctypes.c_int32
    lib.cpu_linear.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32,
                               ctypes.POINTER(LinearItemStruct), ctypes.c_int32]
    lib.cpu_linear_supported.restype = ctypes.c_int32
    lib.cpu_linear_supported.argtypes = [ctypes.c_int32, ctypes.c_int32]


def _declare_encoders(lib: ctypes.CDLL) -> None:
    i32, i64, p = ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p
    signatures = {
        "cpu_linear_weight_bytes": (i64, [i32, i32, i64, i64]),
        "cpu_linear_fp4_scale_bytes": (i64, [i64, i64]),
        "cpu_linear_fp4_scale_offsets": (i32, [i64, i64, p]),
        "cpu_linear_encoding_count": (i32, []),
        "cpu_linear_describe_encoding": (i32, [i32, ctypes.POINTER(EncodingInfoStruct)]),
        "cpu_linear_fp8_from_float": (i32, [p, i64, i32, p]),
        "cpu_linear_encode_int8": (i32, [p, i64, i64, p, p]),
        "cpu_linear_encode_fp8": (i32, [p, i64, i64, i32, p, p]),
        "cpu_linear_encode_fp4": (i32, [p, i64, i64, i32, p, p, p]),
        "cpu_linear_encode_quant": (i32, [i32, p, i64, i64, p]),
        "cpu_linear_decode_quant": (i32, [i32, p, i64, i64, p]),
    }
    for name, (restype, argtypes) in signatures.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes


def core() -> ctypes.CDLL:
    """libcpu_linear.so, loaded on first use."""
    with _lock:
        if "core" not in _loaded:
            lib, path = _load(LIBRARY_ENV, LIBRARY_FILE, None)
            _declare_core(lib)
            _loaded["core"] = (lib, path)
        return _loaded["core"][0]


def encoders() -> ctypes.CDLL:
    """libcpu_linear_encoders.so, loaded on first use."""
    with _lock:
        if "encoders" not in _loaded:
            beside = None
            if not os.environ.get(ENCODERS_ENV):
                try:
                    beside = _core_path_locked()
                except LibraryNotFoundError:
                    beside = None
            lib, path = _load(ENCODERS_ENV, ENCODERS_FILE, beside)
            _declare_encoders(lib)
            _loaded["encoders"] = (lib, path)
        return _loaded["encoders"][0]


def _core_path_locked() -> str:
    if "core" not in _loaded:
        lib, path = _load(LIBRARY_ENV, LIBRARY_FILE, None)
        _declare_core(lib)
        _loaded["core"] = (lib, path)
    return _loaded["core"][1]


def library_path() -> str:
    """The file of the libcpu_linear.so in use (loading it if needed)."""
    core()
    return _loaded["core"][1]


def encoders_library_path() -> str:
    """The file of the libcpu_linear_encoders.so in use (loading it if needed)."""
    encoders()
    return _loaded["encoders"][1]
