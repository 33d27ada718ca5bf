"""The errors a user sees: raised before anything reaches the C side, with a
message that names what is wrong and what was expected."""
import re

import numpy as np
import pytest

import cpu_linear as cl
from cpu_linear import _loader

K = 256
X = np.ones((2, K), np.float32)
W = np.full((4, K), 0.01, np.float32)
I8 = np.zeros((4, K), np.int8)
U8 = np.zeros((4, K), np.uint8)


def fp4_scales(rows, K, extra=0):
    return np.zeros(cl.fp4_scale_bytes(rows, K) + extra, np.uint8)


# (what, call, exception, the message or its telling part)
CASES = [
    # The weight buffer of a block type.
    ("block weights of the wrong size",
     lambda: cl.Linear(np.zeros(100, np.uint8), "q4_k", rows=10, K=4096),
     ValueError, "a Q4_K weight matrix of 10 rows and K = 4096 needs 23040 bytes, got 100"),
    ("an article before a vowel",
     lambda: cl.Linear(np.zeros(7, np.uint8), "iq2_s", rows=1, K=256),
     ValueError, "an IQ2_S weight matrix of 1 rows and K = 256 needs 82 bytes, got 7"),
    ("rows that are not whole blocks",
     lambda: cl.Linear(np.zeros((2, 100), np.uint8), "q8_0"),
     ValueError, "a Q8_0 weight row is a whole number of 34-byte blocks, got rows of 100 bytes"),
    ("flat weights without a shape",
     lambda: cl.Linear(np.zeros(144, np.uint8), "q4_k"),
     ValueError, "flat Q4_K weights need rows= and K="),
    ("K that is not whole blocks",
     lambda: cl.Linear(np.zeros(144 * 3, np.uint8), "q4_k", rows=3, K=255),
     ValueError, "Q4_K weights need K to be a multiple of 256 (their block size); got K = 255"),
    ("t128 with K an odd multiple of 128",
     lambda: cl.Linear(np.zeros((2, 28), np.uint8), "t128"),
     ValueError, "t128 weights need K to be a multiple of 256 for cpu_linear"),
    ("scales given to a block type",
     lambda: cl.Linear(np.zeros((1, 144), np.uint8), "q4_k", scales=np.ones(1, np.float32)),
     ValueError, "Q4_K weights carry their scales inside their blocks; scales must be None"),
    # Dtypes and layouts.
    ("float weights given as encoded weights",
     lambda: cl.Linear(W, "int8"),
     TypeError, "int8 weights must be of dtype int8, got float32 (these are encoded weights; "
                "cpu_linear.encode(w, 'int8') encodes float32 weights)"),
    ("int8 codes given as uint8",
     lambda: cl.Linear(U8, "int8"),
     TypeError, "int8 weights must be of dtype int8, got uint8"),
    ("a list instead of an array",
     lambda: cl.Linear([[1, 2]], "e4m3"),
     TypeError, "E4M3 weights must be a numpy array of dtype uint8, got a list"),
    ("non-contiguous weights",
     lambda: cl.Linear(np.zeros((4, 2 * K), np.int8)[:, ::2], "int8"),
     ValueError, "int8 weights must be C-contiguous (row-major, without gaps)"),
    ("weights of three dimensions",
     lambda: cl.Linear(np.zeros((2, 2, K), np.int8), "int8"),
     ValueError, "int8 weights must have 1 or 2 dimensions, got shape (2, 2, 256)"),
    ("row scales of float64",
     lambda: cl.Linear(I8, "int8", scales=np.ones(4)),
     TypeError, "the row scales of int8 weights must be of dtype float32, got float64"),
    ("row scales of the wrong count",
     lambda: cl.Linear(U8, "e5m2", scales=np.ones(3, np.float32)),
     ValueError, "the row scales of an E5M2 weight matrix of 4 rows must be 4 float32 values, got 3"),
    # FP4.
    ("FP4 without block scales",
     lambda: cl.Linear(np.zeros((4, K // 2), np.uint8), "fp4"),
     ValueError, "FP4 weights need their block scales (scales=, uint8)"),
    ("FP4 block scales of the wrong size",
     lambda: cl.Linear(np.zeros((200, K // 2), np.uint8), "fp4", scales=np.zeros(2048, np.uint8)),
     ValueError, "the FP4 block scales of a matrix of 200 rows and K = 256 need 4096 bytes (2 x 4 tiles of 512), "
                 "got 2048"),
    ("FP4 with K not a multiple of 64",
     lambda: cl.Linear(np.zeros((4, 48), np.uint8), "fp4", scales=fp4_scales(4, 64)),
     ValueError, "FP4 weights need K to be a multiple of 64 (the block scales are tiled 4 blocks of 16 across); "
                 "got K = 96"),
    ("FP4 scale bytes for K not a multiple of 64",
     lambda: cl.fp4_scale_bytes(4, 96),
     ValueError, "FP4 weights need K to be a multiple of 64 (the block scales are tiled 4 blocks of 16 across); "
                 "got K = 96"),
    ("FP4 scale bytes for negative rows",
     lambda: cl.fp4_scale_bytes(-1, 64),
     ValueError, "rows must not be negative, got -1"),
    ("the nibble order of another encoding",
     lambda: cl.Linear(U8, "e4m3", high_nibble_first=True),
     ValueError, "high_nibble_first is for fp4 weights, not E4M3"),
    # Encodings.
    ("an unknown encoding",
     lambda: cl.Linear(U8, "q8_1"),
     ValueError, "unknown encoding 'q8_1'; the encodings are int8, e4m3, e5m2, fp4, f16, q4_0, q4_1, q5_0, q5_1, "
                 "q8_0, q2_k, q3_k, q4_k, q5_k, q6_k, iq2_xxs, iq2_xs, iq3_xxs, iq1_s, iq4_nl, iq3_s, iq2_s, iq4_xs, "
                 "iq1_m, bf16, tq1_0, tq2_0, mxfp4, nvfp4, q1_0, q2_0, t128"),
    ("an encoding given by number",
     lambda: cl.Linear(U8, 12),
     TypeError, "an encoding is named by a string"),
    # The call.
    ("activations of float64",
     lambda: cl.linear(X.astype(np.float64), []),
     TypeError, "x must be of dtype float32, got float64 (convert with x.astype(np.float32))"),
    ("one activation row as a vector",
     lambda: cl.linear(np.ones(K, np.float32), []),
     ValueError, "x must have 2 dimensions (M rows of K activations), got shape (256,); for one row use "
                 "x.reshape(1, -1)"),
    ("transposed activations",
     lambda: cl.linear(np.ones((K, 2), np.float32).T, []),
     ValueError, "x must be C-contiguous"),
    ("an item of another K",
     lambda: cl.linear(X, [cl.Linear(np.zeros((4, 2 * K), np.int8), "int8")]),
     ValueError, "item 0 (int8, 4 rows, K = 512) does not match x, which has K = 256 columns"),
    ("something that is not an item",
     lambda: cl.linear(X, [cl.Linear(I8, "int8"), "q4_k"]),
     TypeError, "item 1 is a str, not a cpu_linear.Linear"),
    ("items that are not a sequence",
     lambda: cl.linear(X, 3),
     TypeError, "items must be a Linear or a sequence of Linear, got int"),
    ("block-quantized rows longer than ggml counts",
     lambda: cl.linear(np.zeros((0, 2**31), np.float32),
                       [cl.Linear(np.zeros(0, np.uint8), "q4_k", rows=0, K=2**31)]),
     ValueError, "item 0 (Q4_K, 0 rows, K = 2147483648): block-quantized items need K and M x K to be at most "
                 "2^31 - 1 (ggml counts in int), got K = 2147483648 and M x K = 0"),
    # The encoders.
    ("a weight that is not finite",
     lambda: cl.encode(np.where(np.arange(K) == 7, np.nan, 0.5).astype(np.float32).reshape(1, K), "q8_0"),
     ValueError, "the float weights must be finite; weight (0, 7) is nan"),
    ("float64 weights to encode",
     lambda: cl.encode(W.astype(np.float64), "e4m3"),
     TypeError, "the float weights to encode as E4M3 must be of dtype float32, got float64 "
                "(convert with w.astype(np.float32))"),
    ("a vector to encode",
     lambda: cl.encode(np.ones(K, np.float32), "int8"),
     ValueError, "the float weights to encode must have 2 dimensions (rows, K), got shape (256,)"),
    ("weights whose block scales the format cannot hold",
     lambda: cl.encode(np.full((1, 256), 1e13, np.float32), "iq3_s"),
     cl.CpuLinearError, "the IQ3_S encoder refused the weights: a block of them needs a scale that IQ3_S cannot "
                        "hold (the largest |w| is 1e+13; ggml's types keep their scales in half precision), or "
                        "memory ran out"),
    ("K that the encoding cannot take",
     lambda: cl.encode(np.ones((2, 100), np.float32), "q6_k"),
     ValueError, "Q6_K weights need K to be a multiple of 256 (their block size); got K = 100"),
    ("decoding something that is not an item",
     lambda: cl.decode(W),
     TypeError, "decode takes a cpu_linear.Linear, got ndarray"),
]


# One rule and one message for n_threads, in linear() and in encode().
THREADS = "n_threads must be an integer from 1 to 2^31 - 1, or None for every processor; got {!r}"
for bad, error in [(0, ValueError), (-1, ValueError), (2**31, ValueError), (2.0, TypeError), (True, TypeError),
                   ("4", TypeError)]:
    CASES += [
        (f"n_threads {bad!r} to linear", lambda bad=bad: cl.linear(X, [], n_threads=bad), error, THREADS.format(bad)),
        (f"n_threads {bad!r} to encode", lambda bad=bad: cl.encode(W, "q8_0", n_threads=bad), error,
         THREADS.format(bad)),
    ]

# Preallocated outputs: X is 2 x 256; items of 4 and 3 rows.
ITEMS = [cl.Linear(I8, "int8"), cl.Linear(np.zeros((3, K), np.uint8), "e4m3")]
OUT = "the output of item {} ({}),"
OUT0, OUT1 = OUT.format(0, "int8, 4 rows, K = 256"), OUT.format(1, "E4M3, 3 rows, K = 256")


def read_only(a):
    a.flags.writeable = False
    return a


CASES += [
    ("an output of float64",
     lambda: cl.linear(X, ITEMS, out=[np.zeros((2, 4)), None]),
     TypeError, f"out[0], {OUT0} must be of dtype float32, got float64"),
    ("an output of the transposed shape",
     lambda: cl.linear(X, ITEMS, out=[None, np.zeros((3, 2), np.float32)]),
     ValueError, f"out[1], {OUT1} must have shape (M, rows) = (2, 3), got (3, 2)"),
    ("an output in Fortran order",
     lambda: cl.linear(X, ITEMS, out=[np.zeros((2, 4), np.float32, order="F"), None]),
     ValueError, f"out[0], {OUT0} must be C-contiguous (row-major, without gaps), got strides (4, 8)"),
    ("a read-only output",
     lambda: cl.linear(X, ITEMS, out=[None, read_only(np.zeros((2, 3), np.float32))]),
     ValueError, f"out[1], {OUT1} is read-only"),
    ("an output that is a list",
     lambda: cl.linear(X, ITEMS, out=[[[0.0] * 4] * 2, None]),
     TypeError, f"out[0], {OUT0} must be a numpy array of dtype float32, got a list"),
    ("two outputs in one buffer",
     lambda: (lambda buf: cl.linear(X, [ITEMS[0], ITEMS[0]], out=[buf[:8].reshape(2, 4), buf[4:].reshape(2, 4)]))(
         np.zeros(12, np.float32)),
     ValueError, f"out[1], {OUT0.replace('item 0', 'item 1')} overlaps out[0]"),
    ("an output that is the activations",
     lambda: (lambda x: cl.linear(x, cl.Linear(np.zeros((4, 4), np.int8), "int8"), out=x))(
         np.zeros((4, 4), np.float32)),
     ValueError, "out[0], the output of item 0 (int8, 4 rows, K = 4), overlaps x, which the call reads"),
    ("an output that overlaps the weights",
     lambda: (lambda w: cl.linear(np.zeros((1, 8), np.float32), cl.Linear(w, "e4m3"), out=w[:1].view(np.float32)))(
         np.zeros((2, 8), np.uint8)),
     ValueError, "out[0], the output of item 0 (E4M3, 2 rows, K = 8), overlaps the weights of item 0"),
    ("fewer outputs than items",
     lambda: cl.linear(X, ITEMS, out=[None]),
     ValueError, "out has 1 arrays for 2 items; give one float32 array (or None) per item"),
    ("one output array for two items",
     lambda: cl.linear(X, ITEMS, out=np.zeros((2, 4), np.float32)),
     TypeError, "out is one array, but there are 2 items; give a sequence of one float32 array (or None) per item"),
]


# Options of encode() given for an encoding they do not apply to: an error
# that names them (each used to be dropped without a word).
CASES += [
    ("row_scales for int8",
     lambda: cl.encode(W, "int8", row_scales=False),
     ValueError, "encode(w, 'int8'): row_scales= does not apply to int8 weights (row_scales= is for e4m3 and e5m2)"),
    ("row_scales for a block type",
     lambda: cl.encode(W, "q8_0", row_scales=True),
     ValueError, "row_scales= does not apply to Q8_0 weights"),
    ("high_nibble_first for Q4_K",
     lambda: cl.encode(W, "q4_k", high_nibble_first=True),
     ValueError, "encode(w, 'q4_k'): high_nibble_first= does not apply to Q4_K weights (high_nibble_first= is for fp4)"),
    ("high_nibble_first=False for e4m3",
     lambda: cl.encode(W, "e4m3", high_nibble_first=False),
     ValueError, "high_nibble_first= does not apply to E4M3 weights"),
    ("n_threads for fp4",
     lambda: cl.encode(W, "fp4", n_threads=4),
     ValueError, "n_threads= does not apply to FP4 weights (n_threads= is for the block types"),
    ("two options for int8, both named",
     lambda: cl.encode(W, "int8", row_scales=False, high_nibble_first=True),
     ValueError, "encode(w, 'int8'): row_scales=, high_nibble_first= do not apply to int8 weights "
                 "(row_scales= is for e4m3 and e5m2; high_nibble_first= is for fp4)"),
]


def test_options_are_taken_where_they_apply():
    # The other side of the cases above: each option, given where it applies.
    assert cl.encode(W, "e5m2", row_scales=False).scales is None
    assert cl.encode(W, "e4m3", row_scales=True).scales.shape == (4,)
    assert cl.encode(W, "fp4", high_nibble_first=True).format == 1
    assert cl.encode(W, "q4_k", n_threads=2).kind == 0


@pytest.mark.parametrize("what, call, error, message", CASES, ids=[c[0] for c in CASES])
def test_the_user_sees_what_is_wrong(what, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


class RefusingLibrary:
    """Stands in for libcpu_linear.so: supports the kinds given, refuses every call."""

    def __init__(self, supported_kinds):
        self.supported_kinds = supported_kinds
        self.calls = 0

    def cpu_linear_supported(self, kind, fmt):
        return int(kind in self.supported_kinds)

    def cpu_linear(self, *args):
        self.calls += 1
        return 1


def test_an_encoding_the_processor_cannot_run_is_named_before_the_call(monkeypatch):
    fake = RefusingLibrary(supported_kinds={1, 2, 3})
    monkeypatch.setattr(_loader, "core", lambda: fake)
    item = cl.Linear(np.zeros((3, 144), np.uint8), "q4_k")
    with pytest.raises(cl.RefusedError, match=re.escape(
            "this processor cannot run item 1 (Q4_K, 3 rows, K = 256): cpu_linear_supported(0, 12) is 0; "
            "the library needs AVX2, FMA and F16C")):
        cl.linear(X, [cl.Linear(I8, "int8"), item])
    assert fake.calls == 0
    assert cl.supported("q4_k") is False and cl.supported("int8") is True


def test_a_refusal_after_the_checks_says_what_is_left(monkeypatch):
    monkeypatch.setattr(_loader, "core", lambda: RefusingLibrary(supported_kinds={0, 1, 2, 3}))
    with pytest.raises(cl.RefusedError, match=re.escape(
            "cpu_linear refused the request (status 1) after every item passed this package's checks")):
        cl.linear(X, [cl.Linear(I8, "int8")])


def test_errors_are_the_packages_own_and_ordinary_ones():
    assert issubclass(cl.RefusedError, cl.CpuLinearError)
    assert issubclass(cl.LibraryNotFoundError, cl.CpuLinearError)
    assert issubclass(cl.LibraryNotFoundError, OSError)
