"""GGUF files: a host's tensors taken as llama.cpp's gguf-py reads them.

A small file of one layer in several ggml types is written with GGUFWriter
from the encoders' bytes, read back with GGUFReader, and each tensor's data,
unchanged, made an item by its ggml type number.  gguf-py (numpy only) comes
with the llama.cpp tree of the build's ggml source: $CPU_LINEAR_GGUF_PY, set
by CMake; without it the tests that need it skip.
"""
import importlib
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import cpu_linear as cl
from numpy_reference import normal_activations, normal_weights


@pytest.fixture(scope="module")
def gguf():
    where = os.environ.get("CPU_LINEAR_GGUF_PY", "")
    if not where or not (Path(where) / "gguf" / "__init__.py").is_file():
        pytest.skip(f"llama.cpp's gguf-py was not found (CPU_LINEAR_GGUF_PY={where!r}); it comes with the "
                    f"llama.cpp tree of the ggml source")
    sys.path.insert(0, where)
    try:
        return importlib.import_module("gguf")
    finally:
        sys.path.remove(where)


# One layer as a mixed-type model file has it: each projection in its own
# type, rows that are no multiple of the library's chunks.  K = 512 is whole
# blocks of every type here.
K = 512
LAYER = [
    ("blk.0.attn_q.weight", 80, "q4_k"),
    ("blk.0.attn_k.weight", 24, "q6_k"),
    ("blk.0.attn_v.weight", 24, "f16"),
    ("blk.0.attn_output.weight", 40, "bf16"),
    ("blk.0.ffn_gate.weight", 56, "q8_0"),
    ("blk.0.ffn_up.weight", 56, "q4_0"),
    ("blk.0.ffn_down.weight", 33, "iq4_xs"),
]


def write_layer(gguf, path: Path, rng) -> dict:
    """Writes LAYER's tensors, encoded by the library's encoders, as raw
    tensors of their ggml type; returns the encoders' items by name."""
    writer = gguf.GGUFWriter(str(path), "llama")
    items = {}
    for name, rows, encoding in LAYER:
        item = cl.encode(normal_weights(rng, rows, K), encoding)
        writer.add_tensor(name, item.weights, raw_dtype=gguf.GGMLQuantizationType[encoding.upper()])
        items[name] = item
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return items


def bits(a: np.ndarray) -> np.ndarray:
    return a.view(np.uint32)


@pytest.fixture(scope="module")
def layer_file(gguf, tmp_path_factory):
    rng = np.random.default_rng(20270103)
    path = tmp_path_factory.mktemp("gguf") / "layer.gguf"
    encoded = write_layer(gguf, path, rng)
    tensors = {t.name: t for t in gguf.GGUFReader(str(path)).tensors}
    return encoded, tensors


def test_the_file_holds_the_encoders_bytes_in_ggml_order(layer_file):
    encoded, tensors = layer_file
    assert list(tensors) == [name for name, _, _ in LAYER]
    for name, rows, encoding in LAYER:
        t = tensors[name]
        # GGUF writes ggml's shape, the row length first.
        assert list(t.shape) == [K, rows], name
        assert cl.encoding_of_ggml_type(t.tensor_type) == encoding
        assert np.array_equal(np.ascontiguousarray(t.data).view(np.uint8).reshape(-1),
                              encoded[name].weights.reshape(-1)), f"{name}: the file's bytes differ"


@pytest.mark.parametrize("M", [1, 5, 16])
def test_items_from_the_file_give_the_encoders_items_results_bit_for_bit(layer_file, M):
    encoded, tensors = layer_file
    # As the README's host does it: the reader's data, in place, named by its type.
    from_file = [cl.Linear(t.data, cl.encoding_of_ggml_type(t.tensor_type)) for t in tensors.values()]
    for item, t in zip(from_file, tensors.values()):
        assert np.shares_memory(item.weights, t.data), f"{t.name}: the item copied the file's data"
    direct = [encoded[name] for name, _, _ in LAYER]
    x = normal_activations(np.random.default_rng(M), M, K)
    got = cl.linear(x, from_file, n_threads=3)
    want = cl.linear(x, direct, n_threads=3)
    for (name, rows, encoding), g, w, item in zip(LAYER, got, want, direct):
        assert g.shape == (M, rows)
        assert np.array_equal(bits(g), bits(w)), f"{name} ({encoding}) at M = {M}: results differ"
        # A sanity bound against the float product of the decoded weights:
        # the activations are quantized (Q8_K, Q8_0) or rounded (F16, BF16)
        # first, which costs far less than 1% of sum |x| |w|.
        dw = cl.decode(item, np.float64)
        err = np.abs(g.astype(np.float64) - x.astype(np.float64) @ dw.T)
        assert (err <= 0.01 * (np.abs(x).astype(np.float64) @ np.abs(dw).T)).all(), f"{name} at M = {M}"


def test_every_ggml_type_of_gguf_names_its_encoding_or_is_refused(gguf):
    ggml_encodings = {e.format: e for e in cl.ENCODINGS.values() if e.kind == 0 and e.name != "t128"}
    for t in gguf.GGMLQuantizationType:
        e = ggml_encodings.pop(int(t), None)
        if e is None:
            with pytest.raises(ValueError, match=rf"ggml type {int(t)} \({t.name}\) is not a weight encoding"):
                cl.encoding_of_ggml_type(t)
            continue
        assert cl.encoding_of_ggml_type(t) == e.name == t.name.lower()
        # A row of the file is a row of the item: gguf's block sizes are ours.
        assert gguf.GGML_QUANT_SIZES[t] == (e.block_elems, e.block_bytes), t.name
    assert not ggml_encodings, f"encodings with no ggml type in gguf-py: {sorted(ggml_encodings)}"


@pytest.mark.parametrize("type_id, error, message", [
    (0, ValueError, r"ggml type 0 is not a weight encoding of cpu_linear; float32 weights are not a compact "
                    r"encoding: multiply them with numpy \(x @ w.T\); ggml's types it reads are f16 1, q4_0 2, "),
    (143, ValueError, r"ggml type 143 is not"),       # t128's number is the library's own, no ggml type's
    (-1, ValueError, r"ggml type -1 is not"),
    (True, TypeError, r"got True"),
    ("q4_k", TypeError, r"an int or gguf's GGMLQuantizationType"),
    (12.0, TypeError, r"got 12.0"),
])
def test_what_is_no_ggml_weight_type_is_refused(type_id, error, message):
    with pytest.raises(error, match=message):
        cl.encoding_of_ggml_type(type_id)


def test_plain_numbers_name_the_encodings():
    assert [cl.encoding_of_ggml_type(n) for n in (1, 2, 8, 12, 14, 30, np.int32(21))] == \
        ["f16", "q4_0", "q8_0", "q4_k", "q6_k", "bf16", "iq3_s"]
