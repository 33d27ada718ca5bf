"""Linear items and the call that runs several of them at once."""
from __future__ import annotations

import ctypes
import os
from typing import Sequence

import numpy as np

from . import _loader
from ._errors import RefusedError
from ._formats import (INT32_MAX, WEIGHT_KIND_FP4, WEIGHT_KIND_QUANT, Encoding, find_encoding,
                       fp4_scale_bytes, k_rule)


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


class Linear:
    """One weight matrix in one of the library's encodings: a linear_item.

    weights: the encoded rows, a C-contiguous numpy array: int8 of shape
      (rows, K) for "int8"; uint8 for the others, of shape (rows, bytes per
      row) or flat with rows= and K= given.
    encoding: "int8", "e4m3", "e5m2", "fp4", "q8_0", "q4_k", "q5_k", "q6_k",
      "iq3_s", "iq2_s" or "t128".
    scales: int8, e4m3, e5m2: None or float32 of shape (rows,), one scale per
      row; fp4: the uint8 block scales (required); the block types: None.
    global_scale: fp4 always, int8 and FP8 when scales is None.
    high_nibble_first: fp4 only: element 2b in the high nibble of byte b.

    The arrays are used in place, not copied; the item keeps them alive.
    Use cpu_linear.encode() to make a Linear from float32 weights.
    """

    def __init__(self, weights, encoding, *, scales=None, global_scale: float = 1.0, rows=None, K=None,
                 high_nibble_first: bool = False):
        e = find_encoding(encoding)
        self.encoding: Encoding = e
        self.weights = _require_array(weights, f"{e.label} weights", e.dtype_name, self._dtype_hint(e, weights))
        self.rows, self.K = self._shape(e, self.weights, rows, K)
        if self.K % e.k_multiple != 0:
            raise ValueError(f"{k_rule(e)}; got K = {self.K}")
        need = e.matrix_bytes(self.rows, self.K)
        if self.weights.nbytes != need:
            raise ValueError(f"{self._article()} {e.label} weight matrix of {self.rows} rows and K = {self.K} "
                             f"needs {need} bytes, got {self.weights.nbytes}")
        if high_nibble_first and e.kind != WEIGHT_KIND_FP4:
            raise ValueError(f"high_nibble_first is for fp4 weights, not {e.label}")
        self.format = e.format | (1 if high_nibble_first else 0)
        self.scales = self._check_scales(e, scales)
        self.global_scale = float(np.float32(global_scale))

    @property
    def kind(self) -> int:
        return self.encoding.kind

    def __repr__(self) -> str:
        return f"Linear({self.encoding.name}, rows={self.rows}, K={self.K})"

    def describe(self) -> str:
        return f"{self.encoding.label}, {self.rows} rows, K = {self.K}"

    def _article(self) -> str:
        return "an" if self.encoding.label[0] in "AEFIaeiou" else "a"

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

    def _check_scales(self, e: Encoding, scales):
        if e.kind == WEIGHT_KIND_QUANT:
            if scales is not None:
                raise ValueError(f"{e.label} weights carry their scales inside their blocks; scales must be None")
            return None
        if e.kind == WEIGHT_KIND_FP4:
            if scales is None:
                raise ValueError("FP4 weights need their block scales (scales=, uint8)")
            scales = _require_array(scales, "FP4 block scales", np.uint8)
            need = fp4_scale_bytes(self.rows, self.K)
            if scales.nbytes != need:
                raise ValueError(f"the FP4 block scales of a matrix of {self.rows} rows and K = {self.K} need "
                                 f"{need} bytes ({(self.rows + 127) // 128} x {self.K // 64} tiles of 512), got "
                                 f"{scales.nbytes}")
            return scales
        if scales is None:
            return None
        scales = _require_array(scales, f"the row scales of {e.label} weights", np.float32)
        if scales.size != self.rows:
            raise ValueError(f"the row scales of {self._article()} {e.label} weight matrix of {self.rows} rows "
                             f"must be {self.rows} float32 values, got {scales.size}")
        return scales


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


def linear(x, items: Linear | Sequence[Linear], n_threads: int | None = None) -> list[np.ndarray]:
    """Multiplies x (float32, M x K) by every item's weights, in one call.

    Returns one float32 array of shape (M, item.rows) per item: element
    (m, r) is scale x sum_k W[r][k] x[m][k] (block-quantized items multiply
    activations quantized to ggml's Q8_K or Q8_0 blocks).

    n_threads: threads for this call, the caller's included; default all
    processors available to the process.  The first call of the process
    also fixes the size of the library's thread pool from it.

    The GIL is released while the library computes.
    """
    x = _require_array(x, "x", np.float32, " (convert with x.astype(np.float32))" if isinstance(x, np.ndarray) else "")
    if x.ndim != 2:
        raise ValueError(f"x must have 2 dimensions (M rows of K activations), got shape {x.shape}; "
                         f"for one row use x.reshape(1, -1)")
    M, K = x.shape
    items = _check_items(items, M, K)
    if n_threads is None:
        n_threads = default_threads()
    n_threads = _as_size(n_threads, "n_threads")
    if n_threads == 0 or n_threads > INT32_MAX:
        raise ValueError(f"n_threads must be between 1 and 2^31 - 1, got {n_threads}")

    lib = _loader.core()
    for i, item in enumerate(items):
        if not lib.cpu_linear_supported(item.kind, item.format):
            raise RefusedError(f"this processor cannot run item {i} ({item.describe()}): "
                               f"cpu_linear_supported({item.kind}, {item.format}) is 0; the library needs AVX2, "
                               f"FMA and F16C")
    outs = [np.empty((M, item.rows), dtype=np.float32) for item in items]
    records = (_loader.LinearItemStruct * max(1, len(items)))()
    for rec, item, out in zip(records, items, outs):
        rec.weights = item.weights.ctypes.data
        rec.scales = item.scales.ctypes.data if item.scales is not None else None
        rec.out = out.ctypes.data
        rec.rows = item.rows
        rec.kind = item.kind
        rec.format = item.format
        rec.global_scale = item.global_scale
    status = lib.cpu_linear(x.ctypes.data, M, K, len(items), records, n_threads)
    if status != 0:
        raise RefusedError(f"cpu_linear refused the request (status {status}) after every item passed this "
                           f"package's checks: a failure of the platform (memory, or a thread that could not "
                           f"start)")
    return outs


def supported(encoding) -> bool:
    """Whether this processor can run weights of the encoding."""
    e = find_encoding(encoding)
    return bool(_loader.core().cpu_linear_supported(e.kind, e.format))
