"""A Linear stays what was checked: no assignment can make a call read past
its arrays (each case below would crash the interpreter or return garbage
if it went through); and outputs written into arrays the caller gives."""
import numpy as np
import pytest

import cpu_linear as cl

K = 512


@pytest.fixture
def item_and_x(rng):
    item = cl.encode(rng.standard_normal((16, K), dtype=np.float32), "q4_k")
    x = rng.standard_normal((3, K), dtype=np.float32)
    return item, x


SMALL = np.zeros(144, np.uint8)  # one Q4_K block, a sixteenth of the weights

# (what, the change attempted)
CHANGES = [
    ("rows far beyond the weights", lambda item: setattr(item, "rows", 1 << 22)),
    ("weights swapped for a smaller array", lambda item: setattr(item, "weights", SMALL)),
    ("another K", lambda item: setattr(item, "K", 4 * K)),
    ("the scales of a block type", lambda item: setattr(item, "scales", SMALL)),
    ("another encoding", lambda item: setattr(item, "encoding", cl.ENCODINGS["q8_0"])),
    ("the weights deleted", lambda item: delattr(item, "weights")),
    ("a new attribute", lambda item: setattr(item, "extra", 1)),
]


@pytest.mark.parametrize("what, change", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_checked_item_cannot_be_changed(what, change, item_and_x):
    item, x = item_and_x
    (before,) = cl.linear(x, item)
    with pytest.raises(AttributeError, match="a cpu_linear.Linear cannot be changed after it was checked"):
        change(item)
    assert (item.rows, item.K, item.weights.nbytes) == (16, K, 16 * 2 * 144)
    (after,) = cl.linear(x, item)
    assert np.array_equal(before.view(np.uint32), after.view(np.uint32))


def test_the_arrays_cannot_be_reshaped_or_resized_under_the_item(item_and_x, rng):
    item, x = item_and_x
    (before,) = cl.linear(x, item)
    # The views it hands out are new ones: changing them changes nothing of the item.
    view = item.weights
    view.shape = (view.size,)
    assert item.weights.shape == (16, 2 * 144) and item.weights.dtype == np.uint8
    with pytest.raises(ValueError):
        item.weights.resize(10)
    # The caller's own array: numpy refuses to resize it while the item views it.
    codes = np.zeros((4, K), np.int8)
    scales = np.ones(4, np.float32)
    int8_item = cl.Linear(codes, "int8", scales=scales)
    for a in (codes, scales):
        with pytest.raises(ValueError, match="cannot resize"):
            a.resize(1)
    assert int8_item.weights.nbytes == 4 * K and int8_item.scales.size == 4
    (after,) = cl.linear(x, item)
    assert np.array_equal(before.view(np.uint32), after.view(np.uint32))


def test_outputs_go_into_the_arrays_given(item_and_x, rng):
    item, x = item_and_x
    e5m2 = cl.encode(rng.standard_normal((5, K), dtype=np.float32), "e5m2")
    expected = cl.linear(x, [item, e5m2])
    # Dirty buffers: every element must be written.
    out_q = np.full((3, 16), np.nan, np.float32)
    out_e = np.full((3, 5), np.nan, np.float32)
    got = cl.linear(x, [item, e5m2], out=[out_q, out_e])
    assert got[0] is out_q and got[1] is out_e
    for a, b in zip(expected, got):
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))
    # None in place of an array: a new one; a single item takes a single array.
    mixed = cl.linear(x, [item, e5m2], out=[None, out_e])
    assert mixed[1] is out_e and np.array_equal(mixed[0].view(np.uint32), expected[0].view(np.uint32))
    (single,) = cl.linear(x, item, out=out_q)
    assert single is out_q
    # Rows of a larger C-contiguous array are a valid output too.
    big = np.full((6, 16), np.nan, np.float32)
    cl.linear(x, item, out=big[2:5])
    assert np.array_equal(big[2:5].view(np.uint32), expected[0].view(np.uint32))
    assert np.isnan(big[:2]).all() and np.isnan(big[5:]).all()
