"""The weights that cpu_linear multiplies, decoded from an item's bytes.

Written from the formats, in numpy, apart from the library: a check of what
an encoder wrote, and the reference the tests compare the library with.
Where FP4's block scales lie is asked of libcpu_linear_encoders.so (the
layout the library reads and the encoder writes), and ggml's block types are
decoded by ggml's own dequantizers (through the same library).
"""
from __future__ import annotations

import numpy as np

from . import _loader
from ._errors import CpuLinearError
from ._formats import WEIGHT_KIND_FP4, WEIGHT_KIND_FP8, WEIGHT_KIND_INT8, Encoding
from ._linear import Linear


def _e4m3_values() -> np.ndarray:
    """E4M3, bias 7, subnormals, no NaN: 0x7F and 0xFF are +-480."""
    c = np.arange(256)
    e, m = (c >> 3) & 15, c & 7
    mag = np.where(e > 0, (1 + m / 8) * 2.0 ** (e - 7), (m / 8) * 2.0 ** -6)
    return np.where(c & 0x80, -mag, mag)


def _e5m2_values() -> np.ndarray:
    """E5M2, bias 15: the upper byte of an IEEE half."""
    return (np.arange(256, dtype=np.uint16) << 8).view(np.float16).astype(np.float64)


# E2M1 codes: sign bit 3, exponent bits 2-1, mantissa bit 0.
_E2M1_VALUES = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, 0, -0.5, -1, -1.5, -2, -3, -4, -6], dtype=np.float64)
_E4M3 = _e4m3_values()
_E5M2 = _e5m2_values()


def _fp4_scale_offsets(e: Encoding, rows: int, K: int) -> np.ndarray:
    """Where the scale of block i of row j lies in an FP4 matrix's block
    scales, (rows, blocks per row): the layout as the encoders library
    writes it."""
    offsets = np.empty((rows, K // e.scale_block_elems), dtype=np.int64)
    if _loader.encoders().cpu_linear_fp4_scale_offsets(rows, K, offsets.ctypes.data) != 0:
        raise CpuLinearError(f"the encoders library gives no FP4 scale offsets for {rows} rows x K = {K}")
    return offsets


def _decode_fp4(item: Linear) -> np.ndarray:
    rows, K = item.rows, item.K
    b = item.weights.reshape(rows, K // 2)
    low, high = b & 15, b >> 4
    first, second = (high, low) if item.format == 1 else (low, high)
    codes = np.stack([first, second], axis=-1).reshape(rows, K)
    block_scales = _E4M3[item.scales[_fp4_scale_offsets(item.encoding, rows, K)]]
    return _E2M1_VALUES[codes] * np.repeat(block_scales, item.encoding.scale_block_elems, axis=1) * \
        float(item.global_scale)


def _t128_digits(c: np.ndarray, n_digits: int) -> np.ndarray:
    """Digits 0 ... n_digits - 1 of bytes c: floor(3 q / 256), q = c * 3^n mod 256.
    Shape (..., n_digits, bytes)."""
    out = []
    q = c.astype(np.uint8)
    for _ in range(n_digits):
        out.append((3 * q.astype(np.uint16)) >> 8)
        q = (q.astype(np.uint16) * 3 % 256).astype(np.uint8)
    return np.stack(out, axis=-2)


def _decode_t128(item: Linear) -> np.ndarray:
    rows, K = item.rows, item.K
    blocks = item.weights.reshape(rows, K // 128, 28)
    # Digit number outer, byte inner: weights 0-79 in bytes 0-15, 80-119 in
    # bytes 16-23, 120-127 in bytes 24-25.
    digits = np.concatenate([
        _t128_digits(blocks[..., 0:16], 5).reshape(rows, K // 128, 80),
        _t128_digits(blocks[..., 16:24], 5).reshape(rows, K // 128, 40),
        _t128_digits(blocks[..., 24:26], 4).reshape(rows, K // 128, 8),
    ], axis=-1)
    d = np.ascontiguousarray(blocks[..., 26:28]).view(np.float16)[..., 0].astype(np.float64)
    return ((digits.astype(np.float64) - 1) * d[..., None]).reshape(rows, K)


def _decode_ggml(item: Linear) -> np.ndarray:
    w = np.empty((item.rows, item.K), dtype=np.float32)
    status = _loader.encoders().cpu_linear_decode_quant(item.encoding.format, item.weights.ctypes.data, item.rows,
                                                        item.K, w.ctypes.data)
    if status != 0:
        raise CpuLinearError(f"the {item.encoding.label} decoder refused {item.describe()}")
    return w.astype(np.float64)


def decode(item: Linear, dtype=np.float32) -> np.ndarray:
    """The item's weights as the library multiplies them, (rows, K), scales
    applied (for block types: what their blocks stand for; the library
    multiplies them with quantized activations)."""
    if not isinstance(item, Linear):
        raise TypeError(f"decode takes a cpu_linear.Linear, got {type(item).__name__}")
    kind = item.kind
    if kind in (WEIGHT_KIND_INT8, WEIGHT_KIND_FP8):
        raw = item.weights.reshape(item.rows, item.K)
        if kind == WEIGHT_KIND_INT8:
            values = raw.astype(np.float64)
        else:
            values = (_E5M2 if item.format == 1 else _E4M3)[raw.view(np.uint8)]
        scale = item.scales.astype(np.float64)[:, None] if item.scales is not None else float(item.global_scale)
        with np.errstate(invalid="ignore"):
            w = values * scale
    elif kind == WEIGHT_KIND_FP4:
        w = _decode_fp4(item)
    elif item.encoding.name == "t128":
        w = _decode_t128(item)
    else:
        w = _decode_ggml(item)
    return w.astype(dtype)
