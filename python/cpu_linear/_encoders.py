"""Encoders: float32 weight matrices to Linear items, by libcpu_linear_encoders.so."""
from __future__ import annotations

import ctypes
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _loader
from ._errors import CpuLinearError
from ._formats import WEIGHT_KIND_FP4, WEIGHT_KIND_FP8, WEIGHT_KIND_INT8, WEIGHT_KIND_QUANT, find_encoding, fp4_scale_bytes
from ._linear import Linear, _require_array, check_threads

# Rows per task when block-quantized rows are encoded on several threads.
_ROWS_PER_TASK = 64


def _check_weights(w, encoding_label: str) -> np.ndarray:
    w = _require_array(w, f"the float weights to encode as {encoding_label}", np.float32,
                       " (convert with w.astype(np.float32))" if isinstance(w, np.ndarray) else "")
    if w.ndim != 2:
        raise ValueError(f"the float weights to encode must have 2 dimensions (rows, K), got shape {w.shape}")
    bad = ~np.isfinite(w)
    if bad.any():
        r, k = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"the float weights must be finite; weight ({r}, {k}) is {w[r, k]}")
    return w


def _ptr(a: np.ndarray) -> int:
    return a.ctypes.data


def _encoded(status: int, what: str) -> None:
    if status != 0:
        raise CpuLinearError(f"the {what} encoder refused weights that passed this package's checks")


# The options of encode() and the kinds of weights each applies to.
_OPTIONS = {
    "row_scales": ({WEIGHT_KIND_FP8}, "e4m3 and e5m2"),
    "high_nibble_first": ({WEIGHT_KIND_FP4}, "fp4"),
    "n_threads": ({WEIGHT_KIND_QUANT}, "the block types (q8_0, q4_k, q5_k, q6_k, iq3_s, iq2_s, t128)"),
}


def _check_options(e, given: dict) -> None:
    """An option given for an encoding it does not apply to is an error that
    names it: silently dropped, it would leave the caller believing it took."""
    wrong = [name for name, value in given.items() if value is not None and e.kind not in _OPTIONS[name][0]]
    if wrong:
        rules = "; ".join(f"{name}= is for {_OPTIONS[name][1]}" for name in wrong)
        raise ValueError(f"encode(w, {e.name!r}): {', '.join(f'{n}=' for n in wrong)} "
                         f"{'does' if len(wrong) == 1 else 'do'} not apply to {e.label} weights ({rules})")


def encode(w, encoding, *, row_scales: bool | None = None, high_nibble_first: bool | None = None,
           n_threads: int | None = None) -> Linear:
    """Encodes float32 weights (rows, K) and returns the Linear item.

    int8: one scale per row (max |w| / 127).
    e4m3, e5m2: one scale per row (max |w| / the largest finite value), or
      with row_scales=False the weights converted as they are (saturating).
    fp4: NVFP4: E2M1 codes, E4M3 scales per 16 weights in 128 x 4 tiles and
      a global scale (max |w| / (6 x 448)); K a multiple of 64;
      high_nibble_first=True puts element 2b in the high nibble of byte b.
    q8_0, q4_0, q4_k, iq4_xs, mxfp4 ... (every ggml type): ggml's quantizers,
      without an importance matrix (every weight counting the same for the
      types that need one); f16, bf16: converted; t128: ternary, scale =
      mean |w| of each block of 128.
      Rows are encoded on n_threads threads (1 to 2^31 - 1; None, the
      default, for every processor available).
    Rounding is to nearest even everywhere.  An option given for an encoding
    it does not apply to (row_scales= for int8, say) is a ValueError.
    """
    e = find_encoding(encoding)
    _check_options(e, {"row_scales": row_scales, "high_nibble_first": high_nibble_first, "n_threads": n_threads})
    w = _check_weights(w, e.label)
    n_threads = check_threads(n_threads)
    row_scales = True if row_scales is None else row_scales
    high_nibble_first = bool(high_nibble_first)
    rows, K = w.shape
    if K % e.k_multiple != 0:
        from ._formats import k_rule
        raise ValueError(f"{k_rule(e)}; got K = {K}")
    lib = _loader.encoders()
    if e.kind == WEIGHT_KIND_INT8:
        codes = np.empty((rows, K), dtype=np.int8)
        scales = np.empty(rows, dtype=np.float32)
        _encoded(lib.cpu_linear_encode_int8(_ptr(w), rows, K, _ptr(codes), _ptr(scales)), "int8")
        return Linear(codes, e, scales=scales)
    if e.kind == WEIGHT_KIND_FP8:
        codes = np.empty((rows, K), dtype=np.uint8)
        scales = np.empty(rows, dtype=np.float32) if row_scales else None
        _encoded(lib.cpu_linear_encode_fp8(_ptr(w), rows, K, e.format, _ptr(codes),
                                           _ptr(scales) if scales is not None else None), e.label)
        return Linear(codes, e, scales=scales, global_scale=1.0)
    if e.kind == WEIGHT_KIND_FP4:
        codes = np.empty((rows, K // 2), dtype=np.uint8)
        block_scales = np.empty(fp4_scale_bytes(rows, K), dtype=np.uint8)
        g = ctypes.c_float()
        _encoded(lib.cpu_linear_encode_fp4(_ptr(w), rows, K, int(high_nibble_first), _ptr(codes),
                                           _ptr(block_scales), ctypes.byref(g)), "FP4")
        return Linear(codes, e, scales=block_scales, global_scale=g.value, high_nibble_first=high_nibble_first)
    assert e.kind == WEIGHT_KIND_QUANT
    blocks = np.empty((rows, e.row_bytes(K)), dtype=np.uint8)
    if _encode_rows(lib, e.format, w, blocks, n_threads) != 0:
        largest = float(np.max(np.abs(w))) if w.size else 0.0
        raise CpuLinearError(f"the {e.label} encoder refused the weights: a block of them needs a scale that "
                             f"{e.label} cannot hold (the largest |w| is {largest:g}; ggml's types keep their "
                             f"scales in half precision), or memory ran out")
    return Linear(blocks, e)


def _encode_rows(lib, type_id: int, w: np.ndarray, blocks: np.ndarray, n_threads: int) -> int:
    """Rows encode independently: ranges of them on several threads (the
    ctypes calls release the GIL)."""
    rows, K = w.shape
    starts = range(0, rows, _ROWS_PER_TASK)

    def encode_range(r0: int) -> int:
        r1 = min(rows, r0 + _ROWS_PER_TASK)
        return lib.cpu_linear_encode_quant(type_id, _ptr(w[r0:r1]), r1 - r0, K, _ptr(blocks[r0:r1]))

    threads = max(1, min(n_threads, len(starts)))
    if threads == 1:
        statuses = [encode_range(r0) for r0 in starts]
    else:
        with ThreadPoolExecutor(max_workers=threads) as pool:
            statuses = list(pool.map(encode_range, starts))
    return max(statuses, default=0)
