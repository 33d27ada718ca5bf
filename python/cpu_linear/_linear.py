"""Linear items and the call that runs several of them at once."""
from __future__ import annotations

import ctypes
import os
import threading
import warnings
from typing import Sequence

import numpy as np

from . import _loader
from ._errors import PoolSizeWarning, RefusedError
from ._formats import (INT32_MAX, WEIGHT_KIND_FP4, WEIGHT_KIND_QUANT, Encoding, find_encoding,
                       fp4_scale_bytes, fp4_scale_tiles, k_rule)


def _describe_array(a) -> str:
    if isinstance(a, np.ndarray):
        return f"an array of dtype {a.dtype} and shape {a.shape}"
    return f"a {type(a).__name__}"


def _require_array(a, what: str, dtype, hint: str = "") -> np.ndarray:
    """a as it is, if it is a C-contiguous numpy array of dtype; else a clear error."""
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{what} must be a numpy array of dtype {np.dtype(dtype)}, got {_describe_array(a)}")
    if a.dtype != np.dtype(dtype):
        raise TypeError(f"{what} must be of dtype {np.dtype(dtype)}, got {a.dtype}{hint}")
    if not a.flags.c_contiguous:
        raise ValueError(f"{what} must be C-contiguous (row-major, without gaps), got strides {a.strides} for "
                         f"shape {a.shape}; np.ascontiguousarray() makes a contiguous copy")
    return a


def _as_size(v, what: str) -> int:
    if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, got {v!r}")
    if v < 0:
        raise ValueError(f"{what} must not be negative, got {v}")
    return int(v)


def check_threads(n_threads) -> int:
    """n_threads as given to linear() and encode(): None for every processor
    available, else an integer from 1 to 2^31 - 1."""
    if n_threads is None:
        return default_threads()
    message = f"n_threads must be an integer from 1 to 2^31 - 1, or None for every processor; got {n_threads!r}"
    if isinstance(n_threads, bool) or not isinstance(n_threads, (int, np.integer)):
        raise TypeError(message)
    if not 1 <= n_threads <= INT32_MAX:
        raise ValueError(message)
    return int(n_threads)


class Linear:
    """One weight matrix in one of the library's encodings: a linear_item.

    weights: the encoded rows, a C-contiguous numpy array: int8 of shape
      (rows, K) for "int8"; uint8 for the others, of shape (rows, bytes per
      row) or flat with rows= and K= given (a GGUF tensor's data as a GGUF
      reader gives it; for "f16" float16 of shape (rows, K) too).
    encoding: "int8", "e4m3", "e5m2", "fp4", "t128", or the lower-case name
      of a ggml type: "q8_0", "q4_0", "q4_k", "iq4_xs", "mxfp4", "f16", "bf16"
      ... (cpu_linear.ENCODINGS has them all).
    scales: int8, e4m3, e5m2: None or float32 of shape (rows,), one scale per
      row; fp4: the uint8 block scales (required); the block types: None.
    global_scale: fp4 always, int8 and FP8 when scales is None.
    high_nibble_first: fp4 only: element 2b in the high nibble of byte b.

    The arrays are used in place, not copied; the item keeps them alive and
    they cannot be resized while it lives.  A Linear cannot be changed once
    made: its attributes are read-only (item.weights and item.scales give
    new views of the arrays), so what was checked is what every call reads.
    Use cpu_linear.encode() to make a Linear from float32 weights.
    """

    __slots__ = ("_encoding", "_weights", "_scales", "_rows", "_K", "_format", "_global_scale")

    def __init__(self, weights, encoding, *, scales=None, global_scale: float = 1.0, rows=None, K=None,
                 high_nibble_first: bool = False):
        e = find_encoding(encoding)
        if e.name == "f16" and isinstance(weights, np.ndarray) and weights.dtype == np.float16 and \
                weights.flags.c_contiguous and weights.ndim in (1, 2):
            # A GGUF reader's F16 tensor: the same bytes, as the other types'.
            weights = weights.view(np.uint8)
        weights = _require_array(weights, f"{e.label} weights", e.dtype_name, self._dtype_hint(e, weights))
        rows, K = self._shape(e, weights, rows, K)
        if K % e.k_multiple != 0:
            raise ValueError(f"{k_rule(e)}; got K = {K}")
        need = e.matrix_bytes(rows, K)
        if weights.nbytes != need:
            raise ValueError(f"{_article(e.label)} {e.label} weight matrix of {rows} rows and K = {K} "
                             f"needs {need} bytes, got {weights.nbytes}")
        if high_nibble_first and e.kind != WEIGHT_KIND_FP4:
            raise ValueError(f"high_nibble_first is for fp4 weights, not {e.label}")
        scales = self._check_scales(e, scales, rows, K)
        # Views of the item's own: their shape and dtype are the item's alone,
        # and while they exist numpy refuses to resize the arrays they view.
        init = object.__setattr__
        init(self, "_encoding", e)
        init(self, "_weights", weights.view())
        init(self, "_scales", scales.view() if scales is not None else None)
        init(self, "_rows", rows)
        init(self, "_K", K)
        init(self, "_format", e.format | (1 if high_nibble_first else 0))
        init(self, "_global_scale", float(np.float32(global_scale)))

    def __setattr__(self, name, value):
        raise AttributeError(f"a cpu_linear.Linear cannot be changed after it was checked (setting {name!r}); "
                             f"make a new Linear")

    def __delattr__(self, name):
        raise AttributeError(f"a cpu_linear.Linear cannot be changed after it was checked (deleting {name!r})")

    def __reduce__(self):
        raise TypeError("a cpu_linear.Linear cannot be pickled or copied; it is immutable: share it")

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    @property
    def encoding(self) -> Encoding:
        return self._encoding

    @property
    def weights(self) -> np.ndarray:
        """A new view of the encoded weights."""
        return self._weights.view()

    @property
    def scales(self) -> np.ndarray | None:
        """A new view of the row or block scales, or None."""
        return self._scales.view() if self._scales is not None else None

    @property
    def rows(self) -> int:
        return self._rows

    @property
    def K(self) -> int:
        return self._K

    @property
    def format(self) -> int:
        return self._format

    @property
    def global_scale(self) -> float:
        return self._global_scale

    @property
    def kind(self) -> int:
        return self._encoding.kind

    def __repr__(self) -> str:
        return f"Linear({self.encoding.name}, rows={self.rows}, K={self.K})"

    def describe(self) -> str:
        return f"{self.encoding.label}, {self.rows} rows, K = {self.K}"

    @staticmethod
    def _dtype_hint(e: Encoding, weights) -> str:
        if isinstance(weights, np.ndarray) and weights.dtype.kind == "f":
            return f" (these are encoded weights; cpu_linear.encode(w, {e.name!r}) encodes float32 weights)"
        return ""

    @staticmethod
    def _shape(e: Encoding, weights: np.ndarray, rows, K) -> tuple[int, int]:
        if weights.ndim == 2:
            shape_rows, row_bytes = weights.shape
            if row_bytes % e.block_bytes != 0:
                raise ValueError(f"a {e.label} weight row is a whole number of {e.block_bytes}-byte blocks, got "
                                 f"rows of {row_bytes} bytes")
            shape_K = row_bytes // e.block_bytes * e.block_elems
            rows = shape_rows if rows is None else _as_size(rows, "rows")
            K = shape_K if K is None else _as_size(K, "K")
            return rows, K
        if weights.ndim == 1:
            if rows is None or K is None:
                raise ValueError(f"flat {e.label} weights need rows= and K=")
            return _as_size(rows, "rows"), _as_size(K, "K")
        raise ValueError(f"{e.label} weights must have 1 or 2 dimensions, got shape {weights.shape}")

    @staticmethod
    def _check_scales(e: Encoding, scales, rows: int, K: int):
        if e.kind == WEIGHT_KIND_QUANT:
            if scales is not None:
                raise ValueError(f"{e.label} weights carry their scales inside their blocks; scales must be None")
            return None
        if e.kind == WEIGHT_KIND_FP4:
            if scales is None:
                raise ValueError("FP4 weights need their block scales (scales=, uint8)")
            scales = _require_array(scales, "FP4 block scales", np.uint8)
            need = fp4_scale_bytes(rows, K)
            if scales.nbytes != need:
                down, across, tile_bytes = fp4_scale_tiles(e, rows, K)
                raise ValueError(f"the FP4 block scales of a matrix of {rows} rows and K = {K} need "
                                 f"{need} bytes ({down} x {across} tiles of {tile_bytes}), got {scales.nbytes}")
            return scales
        if scales is None:
            return None
        scales = _require_array(scales, f"the row scales of {e.label} weights", np.float32)
        if scales.size != rows:
            raise ValueError(f"the row scales of {_article(e.label)} {e.label} weight matrix of {rows} rows "
                             f"must be {rows} float32 values, got {scales.size}")
        return scales


def _article(label: str) -> str:
    return "an" if label[0] in "AEFIaeiou" else "a"


def default_threads() -> int:
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _check_items(items, M: int, K: int) -> list[Linear]:
    if isinstance(items, Linear):
        items = [items]
    try:
        items = list(items)
    except TypeError:
        raise TypeError(f"items must be a Linear or a sequence of Linear, got {type(items).__name__}") from None
    for i, item in enumerate(items):
        if not isinstance(item, Linear):
            raise TypeError(f"item {i} is a {type(item).__name__}, not a cpu_linear.Linear")
        if item.K != K:
            raise ValueError(f"item {i} ({item.describe()}) does not match x, which has K = {K} columns")
        if item.kind == WEIGHT_KIND_QUANT and max(K, M * K) > INT32_MAX:
            raise ValueError(f"item {i} ({item.describe()}): block-quantized items need K and M x K to be at most "
                             f"2^31 - 1 (ggml counts in int), got K = {K} and M x K = {M * K}")
    return items


def _check_outputs(out, items: list[Linear], M: int, inputs: list[np.ndarray]) -> list[np.ndarray]:
    """The output arrays: out's, checked, and new ones where it has None."""
    if out is None:
        out = [None] * len(items)
    elif isinstance(out, np.ndarray):
        if len(items) != 1:
            raise TypeError(f"out is one array, but there are {len(items)} items; give a sequence of one float32 "
                            f"array (or None) per item")
        out = [out]
    else:
        try:
            out = list(out)
        except TypeError:
            raise TypeError(f"out must be a sequence of one float32 array (or None) per item, got "
                            f"{type(out).__name__}") from None
        if len(out) != len(items):
            raise ValueError(f"out has {len(out)} arrays for {len(items)} items; give one float32 array (or None) "
                             f"per item")
    outs = []
    for i, (o, item) in enumerate(zip(out, items)):
        if o is None:
            outs.append(np.empty((M, item.rows), dtype=np.float32))
            continue
        what = f"out[{i}], the output of item {i} ({item.describe()}),"
        if not isinstance(o, np.ndarray):
            raise TypeError(f"{what} must be a numpy array of dtype float32, got {_describe_array(o)}")
        if o.dtype != np.float32:
            raise TypeError(f"{what} must be of dtype float32, got {o.dtype}")
        if o.shape != (M, item.rows):
            raise ValueError(f"{what} must have shape (M, rows) = {(M, item.rows)}, got {o.shape}")
        if not o.flags.c_contiguous:
            raise ValueError(f"{what} must be C-contiguous (row-major, without gaps), got strides {o.strides}")
        if not o.flags.writeable:
            raise ValueError(f"{what} is read-only")
        for j, other in enumerate(outs):
            if np.may_share_memory(o, other):
                raise ValueError(f"{what} overlaps out[{j}]")
        for name, a in inputs:
            if np.may_share_memory(o, a):
                raise ValueError(f"{what} overlaps {name}, which the call reads")
        outs.append(o)
    return outs


# The size of the library's thread pool as this package saw it made: the
# n_threads of the process's first accepted call through it.
_pool_lock = threading.Lock()
_pool = {"size": None, "warned": False}


def _warn_if_beyond_the_pool(n_threads: int) -> None:
    with _pool_lock:
        size = _pool["size"]
        if size is None or n_threads <= size or _pool["warned"]:
            return
        _pool["warned"] = True
    warnings.warn(PoolSizeWarning(
        f"n_threads={n_threads} asks for more threads than the library's pool has: the process's first call made "
        f"it with {size}, and its size is fixed for the process, so this call and later ones run on {size}.  Make "
        f"the first call with the most threads any call will use (n_threads=None, the default, is every "
        f"processor); this warning is given once"), stacklevel=3)


def _note_the_pool(n_threads: int) -> None:
    with _pool_lock:
        if _pool["size"] is None:
            _pool["size"] = n_threads


def linear(x, items: Linear | Sequence[Linear], n_threads: int | None = None, *, out=None) -> list[np.ndarray]:
    """Multiplies x (float32, M x K) by every item's weights, in one call.

    Returns one float32 array of shape (M, item.rows) per item: element
    (m, r) is scale x sum_k W[r][k] x[m][k] (block-quantized items multiply
    activations quantized to ggml's Q8_K or Q8_0 blocks).

    n_threads: threads for this call, the caller's included, an integer from
    1 to 2^31 - 1; None (the default) for every processor available to the
    process.  The first call of the process also fixes the size of the
    library's thread pool from it, for the life of the process: a later call
    asking for more runs on the pool's size, with a PoolSizeWarning (once).
    Size the pool first by making the first call with the most threads any
    call will use.  (A call made from outside Python before the first one
    here sized the pool unseen by this package.)

    out: arrays to write the results into instead of new ones: one per item
    (a single array for a single item), each float32 of shape (M, rows),
    C-contiguous, writable and apart from x, the weights and each other; None
    in place of an array makes a new one.  The arrays returned are these.

    The GIL is released while the library computes.
    """
    x = _require_array(x, "x", np.float32, " (convert with x.astype(np.float32))" if isinstance(x, np.ndarray) else "")
    if x.ndim != 2:
        raise ValueError(f"x must have 2 dimensions (M rows of K activations), got shape {x.shape}; "
                         f"for one row use x.reshape(1, -1)")
    M, K = x.shape
    items = _check_items(items, M, K)
    n_threads = check_threads(n_threads)
    inputs = [("x", x)]
    for i, item in enumerate(items):
        inputs.append((f"the weights of item {i}", item._weights))
        if item._scales is not None:
            inputs.append((f"the scales of item {i}", item._scales))
    outs = _check_outputs(out, items, M, inputs)

    lib = _loader.core()
    for i, item in enumerate(items):
        if not lib.cpu_linear_supported(item.kind, item.format):
            raise RefusedError(f"this processor cannot run item {i} ({item.describe()}): "
                               f"cpu_linear_supported({item.kind}, {item.format}) is 0; the library needs AVX2, "
                               f"FMA and F16C")
    records = (_loader.LinearItemStruct * max(1, len(items)))()
    for rec, item, out in zip(records, items, outs):
        rec.weights = item._weights.ctypes.data
        rec.scales = item._scales.ctypes.data if item._scales is not None else None
        rec.out = out.ctypes.data
        rec.rows = item.rows
        rec.kind = item.kind
        rec.format = item.format
        rec.global_scale = item.global_scale
    _warn_if_beyond_the_pool(n_threads)
    status = lib.cpu_linear(x.ctypes.data, M, K, len(items), records, n_threads)
    if status == 0:
        _note_the_pool(n_threads)
    if status != 0:
        raise RefusedError(f"cpu_linear refused the request (status {status}) after every item passed this "
                           f"package's checks: a failure of the platform (memory, or a thread that could not "
                           f"start)")
    return outs


def supported(encoding) -> bool:
    """Whether this processor can run weights of the encoding."""
    e = find_encoding(encoding)
    return bool(_loader.core().cpu_linear_supported(e.kind, e.format))
