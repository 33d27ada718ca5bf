"""The weight encodings: their kind and format numbers, and their sizes.

The table is libcpu_linear_encoders.so's description of the encodings
(cpu_linear_describe_encoding), which it takes from the library's own format
tables: asked once, on first use, so that a request can be checked, and
explained, before it reaches the C side.  Only the kind numbers of
cpu_linear.h, the interface itself, are written here.
"""
from __future__ import annotations

import ctypes
import operator
import threading
from collections.abc import Mapping
from dataclasses import dataclass

from . import _loader
from ._errors import LibraryNotFoundError

WEIGHT_KIND_QUANT = 0
WEIGHT_KIND_INT8 = 1
WEIGHT_KIND_FP8 = 2
WEIGHT_KIND_FP4 = 3

INT32_MAX = 2**31 - 1

# The names of cpu_linear_activation_form's values: what cpu_linear
# multiplies an encoding's rows with.
ACTIVATION_FORMS = ("float32", "q8_k", "q8_0", "q8_1", "f16", "bf16")


@dataclass(frozen=True)
class Encoding:
    name: str           # as given to Linear and encode(): "q4_k"
    label: str          # as written in messages: "Q4_K"
    kind: int
    format: int
    block_elems: int    # weights per block (1 for int8 and FP8, 2 per byte for FP4)
    block_bytes: int    # bytes per block
    k_multiple: int     # what cpu_linear needs K to be a multiple of
    activations: str = "float32"  # "float32" as given, ggml's "q8_k", "q8_0", "q8_1" blocks, or "f16", "bf16"
    scale_block_elems: int = 0    # FP4: weights per block scale byte; 0 for the others
    scale_tile_rows: int = 0      # FP4: rows of a tile of block scales
    scale_tile_blocks: int = 0    # FP4: block scales per row of a tile

    def row_bytes(self, K: int) -> int:
        return K // self.block_elems * self.block_bytes

    def matrix_bytes(self, rows: int, K: int) -> int:
        return rows * self.row_bytes(K)

    @property
    def dtype_name(self) -> str:
        return "int8" if self.kind == WEIGHT_KIND_INT8 else "uint8"


def _described() -> dict[str, Encoding]:
    try:
        lib = _loader.encoders()
    except LibraryNotFoundError as e:
        raise LibraryNotFoundError(f"{e}\nThe package takes its table of encodings from {_loader.ENCODERS_FILE}: "
                                   f"items of every encoding need it.") from None
    table = {}
    info = _loader.EncodingInfoStruct()
    for index in range(lib.cpu_linear_encoding_count()):
        if lib.cpu_linear_describe_encoding(index, ctypes.byref(info)) != 0:
            raise RuntimeError(f"{_loader.encoders_library_path()} does not describe encoding {index} of "
                               f"{lib.cpu_linear_encoding_count()}")
        e = Encoding(info.name.decode(), info.label.decode(), info.kind, info.format, info.block_elems,
                     info.block_bytes, info.k_multiple, ACTIVATION_FORMS[info.activations], info.scale_block_elems,
                     info.scale_tile_rows, info.scale_tile_blocks)
        table[e.name] = e
    return table


class _EncodingTable(Mapping):
    """The encodings by name, in the library's order (int8, e4m3, e5m2, fp4,
    then the block types): asked of libcpu_linear_encoders.so on first use,
    so that importing the package loads no library."""

    def __init__(self):
        self._lock = threading.Lock()
        self._table: dict[str, Encoding] | None = None

    def _get(self) -> dict[str, Encoding]:
        table = self._table
        if table is None:
            with self._lock:
                if self._table is None:
                    self._table = _described()
                table = self._table
        return table

    def __getitem__(self, name: str) -> Encoding:
        return self._get()[name]

    def __iter__(self):
        return iter(self._get())

    def __len__(self) -> int:
        return len(self._get())

    def __repr__(self) -> str:
        return repr(self._get())


ENCODINGS = _EncodingTable()


def find_encoding(name) -> Encoding:
    if isinstance(name, Encoding):
        return name
    if not isinstance(name, str):
        raise TypeError(f"an encoding is named by a string, one of {', '.join(ENCODINGS)}; got {name!r}")
    e = ENCODINGS.get(name.lower())
    if e is None:
        raise ValueError(f"unknown encoding {name!r}; the encodings are {', '.join(ENCODINGS)}")
    return e


def _fp4() -> Encoding:
    return next(e for e in ENCODINGS.values() if e.kind == WEIGHT_KIND_FP4)


def _size(v, what: str) -> int:
    try:
        n = None if isinstance(v, bool) else operator.index(v)
    except TypeError:
        n = None
    if n is None:
        raise TypeError(f"{what} must be an integer, got {v!r}")
    if n < 0:
        raise ValueError(f"{what} must not be negative, got {n}")
    return n


def fp4_scale_bytes(rows: int, K: int) -> int:
    """Bytes of the FP4 block scales of a matrix of rows x K weights: tiles
    of 128 rows x 4 scales, 512 bytes each (K a multiple of 64)."""
    rows, K = _size(rows, "rows"), _size(K, "K")
    e = _fp4()
    if K % e.k_multiple != 0:
        raise ValueError(f"{k_rule(e)}; got K = {K}")
    n = _loader.encoders().cpu_linear_fp4_scale_bytes(rows, K)
    if n < 0:
        raise ValueError(f"the FP4 block scales of {rows} rows x K = {K} do not fit 64-bit byte counts")
    return n


def fp4_scale_tiles(e: Encoding, rows: int, K: int) -> tuple[int, int, int]:
    """The tiles of FP4 block scales of a rows x K matrix: tiles down, tiles
    across, bytes per tile; for messages."""
    return (-(-rows // e.scale_tile_rows), K // (e.scale_block_elems * e.scale_tile_blocks),
            e.scale_tile_rows * e.scale_tile_blocks)


def weight_bytes(encoding, rows: int, K: int) -> int:
    """Bytes of the weights of a matrix of rows x K weights in the encoding
    (without FP4's block scales); K must suit the encoding."""
    e = find_encoding(encoding)
    if K % e.k_multiple != 0:
        raise ValueError(f"{k_rule(e)}; got K = {K}")
    return e.matrix_bytes(rows, K)


def k_rule(e: Encoding) -> str:
    """Why K must be a multiple of e.k_multiple, for messages."""
    if e.kind == WEIGHT_KIND_QUANT and e.k_multiple != e.block_elems:
        return (f"{e.label} weights need K to be a multiple of {e.k_multiple} for cpu_linear (a {e.label} block "
                f"holds {e.block_elems} weights, but the activations are quantized in blocks of {e.k_multiple})")
    if e.scale_tile_blocks:
        return (f"{e.label} weights need K to be a multiple of {e.k_multiple} (the block scales are tiled "
                f"{e.scale_tile_blocks} blocks of {e.scale_block_elems} across)")
    return f"{e.label} weights need K to be a multiple of {e.k_multiple} (their block size)"


# The block type of kind 0 that is the library's own: its format number (143)
# is no ggml type's.
_OWN_BLOCK_TYPES = ("t128",)


def encoding_of_ggml_type(type_id) -> str:
    """The name of the encoding of ggml's type `type_id` (a GGUF tensor's
    tensor_type, gguf's GGMLQuantizationType or a plain int): "q4_k" for 12,
    "f16" for 1.  Kind 0 numbers ggml's types as ggml does; a type that is
    not a weight encoding of cpu_linear (F32, Q8_K, I8 ...) is a ValueError."""
    try:
        n = None if isinstance(type_id, bool) else operator.index(type_id)
    except TypeError:
        n = None
    if n is None:
        raise TypeError(f"a ggml type is given by its number (an int or gguf's GGMLQuantizationType), "
                        f"got {type_id!r}")
    for e in ENCODINGS.values():
        if e.kind == WEIGHT_KIND_QUANT and e.format == n and e.name not in _OWN_BLOCK_TYPES:
            return e.name
    named = getattr(type_id, "name", None)
    what = f"ggml type {n}" + (f" ({named})" if isinstance(named, str) else "")
    ggml = ", ".join(f"{e.name} {e.format}" for e in ENCODINGS.values()
                     if e.kind == WEIGHT_KIND_QUANT and e.name not in _OWN_BLOCK_TYPES)
    # ggml's F32 is the one a GGUF file often holds (norms, small models): say what to do with it.
    hint = "; float32 weights are not a compact encoding: multiply them with numpy (x @ w.T)" if n == 0 else ""
    raise ValueError(f"{what} is not a weight encoding of cpu_linear{hint}; ggml's types it reads are {ggml}")
