"""cpu_linear.linear against numpy's matmul of the decoded weights.

The weights come from the encoders and, for the formats the package decodes
itself (int8, FP8, FP4, t128), also from random bytes, so that the decoder
and the library are checked against each other and not only against the
encoders.
"""
import numpy as np
import pytest

import cpu_linear as cl
from numpy_reference import (ALL_ENCODINGS, BLOCK_TYPES, assert_matches_reference, normal_activations,
                             normal_weights)

# (M, rows, K): M across the groups of 8 activation rows, rows across the
# chunks of 16 weight rows, K with a vector tail (dense) or whole blocks.
SHAPES = [(1, 16, 256), (3, 37, 512), (9, 130, 768)]


def k_for(encoding: str, K: int) -> int:
    """K as the encoding needs it: a tail of 5 for int8 and FP8."""
    return K + 5 if encoding in ("int8", "e4m3", "e5m2") else K


@pytest.mark.parametrize("encoding", ALL_ENCODINGS)
@pytest.mark.parametrize("M, rows, K", SHAPES)
def test_encoded_weights_give_numpys_product(encoding, M, rows, K, rng):
    K = k_for(encoding, K)
    item = cl.encode(normal_weights(rng, rows, K), encoding)
    x = normal_activations(rng, M, K)
    (out,) = cl.linear(x, [item], n_threads=3)
    assert out.dtype == np.float32 and out.shape == (M, rows) and out.flags.c_contiguous
    assert_matches_reference(out, item, x)


# What each encoder's weights cost against the float weights: the largest
# |out - x w^T| over sqrt(sum w^2 sum x^2) (the Cauchy-Schwarz scale) among
# 64 x 4 outputs of normal weights at K = 512.  Measured over 20 seeds, the
# largest: int8 0.0013, E4M3 0.0048, E5M2 0.0085, FP4 0.018, Q8_0 0.0013,
# Q4_K 0.012, Q5_K 0.0060, Q6_K 0.0030, IQ3_S 0.026, IQ2_S 0.052, t128
# 0.090; allowed: 1.5 times that.  A wrong scale or rounding in an encoder
# costs far more.
FLOAT_ERROR = {
    "int8": 0.002, "e4m3": 0.0075, "e5m2": 0.013, "fp4": 0.027,
    "q8_0": 0.002, "q4_k": 0.018, "q5_k": 0.009, "q6_k": 0.0045, "iq3_s": 0.04, "iq2_s": 0.08, "t128": 0.14,
}


@pytest.mark.parametrize("encoding", ALL_ENCODINGS)
def test_encoded_product_is_near_the_float_product(encoding, rng):
    rows, K, M = 64, 512, 4
    w = normal_weights(rng, rows, K)
    x = normal_activations(rng, M, K)
    (out,) = cl.linear(x, [cl.encode(w, encoding)])
    exact = x.astype(np.float64) @ w.T.astype(np.float64)
    scale = np.sqrt((x.astype(np.float64) ** 2).sum(1))[:, None] * np.sqrt((w.astype(np.float64) ** 2).sum(1))[None]
    worst = float((np.abs(out - exact) / scale).max())
    assert worst <= FLOAT_ERROR[encoding], f"{encoding}: error {worst:.4g} of |w| |x|, allowed {FLOAT_ERROR[encoding]}"


def random_item(encoding: str, rng, rows: int, K: int) -> cl.Linear:
    """An item of random bytes (and random scales) in a format the package decodes itself."""
    if encoding == "int8":
        codes = rng.integers(-128, 128, (rows, K), dtype=np.int8)
        return cl.Linear(codes, "int8", scales=rng.uniform(-0.1, 0.1, rows).astype(np.float32))
    if encoding in ("e4m3", "e4m3_global"):
        codes = rng.integers(0, 256, (rows, K), dtype=np.uint8)  # 0x7F and 0xFF are +-480
        if encoding == "e4m3_global":
            return cl.Linear(codes, "e4m3", global_scale=0.375)
        return cl.Linear(codes, "e4m3", scales=rng.uniform(0.001, 0.01, rows).astype(np.float32))
    if encoding == "e5m2":
        codes = rng.integers(0, 256, (rows, K), dtype=np.uint8)
        codes[(codes & 0x7C) == 0x7C] &= 0xF3  # no infinities or NaNs: their products are not finite
        return cl.Linear(codes, "e5m2", scales=rng.uniform(1e-6, 1e-5, rows).astype(np.float32))
    if encoding in ("fp4", "fp4_high"):
        codes = rng.integers(0, 256, (rows, K // 2), dtype=np.uint8)
        # Every E4M3 byte, negative scales and 480 (0x7F) included.
        scales = rng.integers(0, 256, cl.fp4_scale_bytes(rows, K), dtype=np.uint8)
        return cl.Linear(codes, "fp4", scales=scales, global_scale=0.01, high_nibble_first=encoding == "fp4_high")
    if encoding == "t128":
        blocks = rng.integers(0, 256, (rows, K // 128, 28), dtype=np.uint8)
        d = rng.uniform(-2.0, 2.0, (rows, K // 128)).astype(np.float16)
        blocks[..., 26:28] = d.view(np.uint8).reshape(rows, K // 128, 2)
        return cl.Linear(blocks.reshape(rows, -1), "t128")
    raise AssertionError(encoding)


@pytest.mark.parametrize("encoding", ["int8", "e4m3", "e4m3_global", "e5m2", "fp4", "fp4_high", "t128"])
def test_random_bytes_decode_as_the_library_reads_them(encoding, rng):
    rows, K, M = 140, 512, 5
    item = random_item(encoding, rng, rows, K)
    x = normal_activations(rng, M, K)
    (out,) = cl.linear(x, item)
    assert_matches_reference(out, item, x, "random bytes")


def test_nibble_orders_read_the_same_codes_swapped(rng):
    rows, K = 20, 128
    low = random_item("fp4", rng, rows, K)
    swapped = ((low.weights << 4) | (low.weights >> 4)).astype(np.uint8)
    high = cl.Linear(swapped, "fp4", scales=low.scales, global_scale=low.global_scale, high_nibble_first=True)
    x = normal_activations(rng, 3, K)
    a, b = cl.linear(x, [low, high])
    np.testing.assert_array_equal(a, b)


def test_both_nibble_orders_encode_to_the_same_products(rng):
    w = normal_weights(rng, 30, 192)
    low, high = cl.encode(w, "fp4"), cl.encode(w, "fp4", high_nibble_first=True)
    assert (low.format, high.format) == (0, 1)
    np.testing.assert_array_equal(high.weights, (low.weights << 4) | (low.weights >> 4))
    x = normal_activations(rng, 2, 192)
    a, b = cl.linear(x, [low, high])
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("encoding, largest", [("e4m3", 448.0), ("e5m2", 57344.0)])
def test_unscaled_fp8_converts_the_weights_as_they_are_and_saturates(encoding, largest, rng):
    w = normal_weights(rng, 6, 64, sigma=1.0)
    w[2, 5], w[3, 7] = 1e6, -1e6
    item = cl.encode(w, encoding, row_scales=False)
    assert item.scales is None and item.global_scale == 1.0
    d = cl.decode(item)
    assert d[2, 5] == largest and d[3, 7] == -largest
    x = normal_activations(rng, 3, 64)
    (out,) = cl.linear(x, item)
    assert_matches_reference(out, item, x)


def mixed_items(rng, K: int) -> list:
    """One item of every encoding, of different row counts."""
    return [cl.encode(normal_weights(rng, 16 + 7 * i, K), e) for i, e in enumerate(ALL_ENCODINGS)]


def test_one_call_of_every_encoding_equals_separate_calls_bit_for_bit(rng):
    K = 512
    items = mixed_items(rng, K)
    x = normal_activations(rng, 6, K)
    together = cl.linear(x, items, n_threads=4)
    assert len(together) == len(items)
    for item, out in zip(items, together):
        (alone,) = cl.linear(x, [item], n_threads=1)
        np.testing.assert_array_equal(out, alone, err_msg=repr(item))
        assert_matches_reference(out, item, x, "mixed call")


def test_results_do_not_depend_on_the_thread_count_or_on_M(rng):
    K = 256
    items = mixed_items(rng, K)
    x = normal_activations(rng, 11, K)
    first = cl.linear(x, items, n_threads=1)
    for n in (2, 3, 8):
        for a, b, item in zip(first, cl.linear(x, items, n_threads=n), items):
            np.testing.assert_array_equal(a, b, err_msg=f"{item!r}, {n} threads")
    # An output element depends only on its weight row and its activation row.
    for a, b, item in zip(first, cl.linear(np.ascontiguousarray(x[4:5]), items), items):
        np.testing.assert_array_equal(a[4:5], b, err_msg=f"{item!r}, M = 1")


@pytest.mark.parametrize("encoding", ["int8", "e4m3", "e5m2"])
def test_global_scale_applies_when_there_are_no_row_scales(encoding, rng):
    rows, K = 10, 64
    codes = cl.encode(normal_weights(rng, rows, K, sigma=1.0), encoding).weights
    unscaled = cl.Linear(codes, encoding)
    scaled = cl.Linear(codes, encoding, global_scale=0.25)
    x = normal_activations(rng, 2, K)
    a, b = cl.linear(x, [unscaled, scaled])
    assert_matches_reference(b, scaled, x)
    np.testing.assert_array_equal(b, np.float32(0.25) * a)  # one exact scaling by a power of two


def test_empty_dimensions_give_empty_outputs(rng):
    K = 256
    item = cl.encode(normal_weights(rng, 5, K), "q4_k")
    empty_rows = cl.Linear(np.zeros((0, K), np.int8), "int8")
    none = cl.linear(np.zeros((0, K), np.float32), [item, empty_rows])
    assert [o.shape for o in none] == [(0, 5), (0, 0)]
    x = normal_activations(rng, 2, K)
    out, out_empty = cl.linear(x, [item, empty_rows])
    assert out.shape == (2, 5) and out_empty.shape == (2, 0)
    assert cl.linear(x, []) == []


def test_weights_are_used_in_place_and_kept_alive(rng):
    K = 64
    codes = rng.integers(-5, 6, (3, K), dtype=np.int8)
    item = cl.Linear(codes, "int8", global_scale=1.0)
    x = normal_activations(rng, 1, K)
    (before,) = cl.linear(x, item)
    codes[1] = 0
    del codes
    (after,) = cl.linear(x, item)
    assert after[0, 1] == 0 and after[0, 0] == before[0, 0]


def test_flat_weights_with_rows_and_k(rng):
    rows, K = 4, 512
    item = cl.encode(normal_weights(rng, rows, K), "q6_k")
    flat = cl.Linear(item.weights.reshape(-1), "q6_k", rows=rows, K=K)
    x = normal_activations(rng, 2, K)
    a, b = cl.linear(x, [item, flat])
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("encoding", BLOCK_TYPES)
def test_block_encoding_on_several_threads_gives_the_same_bytes(encoding, rng):
    # 150 rows: three ranges of rows, the last one short.
    w = normal_weights(rng, 150, 256)
    one = cl.encode(w, encoding, n_threads=1)
    many = cl.encode(w, encoding, n_threads=4)
    np.testing.assert_array_equal(one.weights, many.weights)


def test_every_encoding_is_supported_here():
    for name in cl.ENCODINGS:
        assert cl.supported(name), name
