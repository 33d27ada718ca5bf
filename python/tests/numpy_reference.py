"""Helpers of the Python tests: numpy models of the activation
quantizers and the reference product of an item.

Dense items multiply the float activations as they are.  Block-quantized
items multiply activations quantized to ggml's Q8_K blocks (256 values, one
float32 scale; Q4_K ... IQ2_S and t128) or Q8_0 blocks (32 values, one half
precision scale; Q8_0).  The models below follow those quantizers step by
step in float32, so the reference differs from the library only by the
rounding of its sums.
"""
from __future__ import annotations

import numpy as np
import cpu_linear as cl

DENSE = ["int8", "e4m3", "e5m2", "fp4"]
BLOCK_TYPES = ["q8_0", "q4_k", "q5_k", "q6_k", "iq3_s", "iq2_s", "t128"]
ALL_ENCODINGS = DENSE + BLOCK_TYPES


def quantize_q8_k(x: np.ndarray) -> np.ndarray:
    """x (M, K) as ggml's reference Q8_K quantizer leaves it: per block of
    256 the value of largest magnitude v, iscale = -127 / v, codes
    min(127, round-half-even(iscale * x)), values codes / iscale."""
    M, K = x.shape
    b = x.reshape(M, K // 256, 256)
    idx = np.abs(b).argmax(axis=-1)[..., None]  # the first of equal magnitudes, as ggml's scan
    v = np.take_along_axis(b, idx, axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        iscale = np.float32(-127.0) / v
        codes = np.minimum(np.float32(127), np.rint(iscale * b))
        d = np.float32(1.0) / iscale
    values = np.where(v == 0, 0.0, codes.astype(np.float64) * d.astype(np.float64))
    return values.reshape(M, K)


def quantize_q8_0(x: np.ndarray) -> np.ndarray:
    """x (M, K) as ggml's AVX2 Q8_0 quantizer leaves it: per block of 32,
    a = max |x|, codes round-half-even(x * (127 / a)), values codes times
    the half precision of a / 127."""
    M, K = x.shape
    b = x.reshape(M, K // 32, 32)
    a = np.abs(b).max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = np.where(a != 0, np.float32(127) / a, np.float32(0)).astype(np.float32)
    codes = np.rint(b * inv)
    d = (a / np.float32(127)).astype(np.float16).astype(np.float64)
    return (codes.astype(np.float64) * d).reshape(M, K)


def activations_seen(item: cl.Linear, x: np.ndarray) -> np.ndarray:
    """The activations the item is multiplied with, in float64."""
    if item.kind != 0:
        return x.astype(np.float64)
    return quantize_q8_0(x) if item.encoding.name == "q8_0" else quantize_q8_k(x)


def reference(item: cl.Linear, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """numpy's product of the decoded weights with the activations the item
    sees, in float64, and the sum of |w| |x| of each output (the scale of
    its rounding error)."""
    w = cl.decode(item, np.float64)
    xs = activations_seen(item, x).astype(np.float64)
    return xs @ w.T, np.abs(xs) @ np.abs(w).T


# The library's sums are float32 over K products, in a fixed order; ggml's
# block routines also round their scale products.  Measured at K = 256 ...
# 1029: at most 8e-8 of sum |w| |x| for every encoding.  A wrong weight,
# scale, layout or activation quantizer is off by 1e-3 of it or more.
RELATIVE_TOLERANCE = 1e-6


def assert_matches_reference(out: np.ndarray, item: cl.Linear, x: np.ndarray, what: str = "") -> None:
    want, magnitude = reference(item, x)
    assert out.shape == want.shape, f"{what}: shape {out.shape}, expected {want.shape}"
    err = np.abs(out.astype(np.float64) - want)
    allowed = RELATIVE_TOLERANCE * magnitude + 1e-30
    bad = np.argwhere(~(err <= allowed))
    if bad.size:
        m, r = bad[0]
        raise AssertionError(f"{what} {item!r}: {len(bad)} outputs differ from numpy's product of the decoded "
                             f"weights; first ({m}, {r}): {out[m, r]!r}, expected {want[m, r]!r} "
                             f"(allowed {allowed[m, r]:.3g})")


def normal_weights(rng, rows: int, K: int, sigma: float = 0.02) -> np.ndarray:
    return (rng.standard_normal((rows, K)) * sigma).astype(np.float32)


def normal_activations(rng, M: int, K: int) -> np.ndarray:
    return rng.standard_normal((M, K)).astype(np.float32)
