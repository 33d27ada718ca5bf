"""The package's table of encodings, which the encoders library gives it,
against the names of cpu_linear.h (each encoding's kind and format are the
header's numbers for it, and every format name of the header has its
encoding) and the tables of docs/encodings.md; FP4's scale layout against the
documented offset formula."""
import re
from pathlib import Path

import numpy as np

import cpu_linear as cl

HEADER = Path(cl.__file__).resolve().parent.parent.parent / "include" / "cpu_linear.h"


def header_names() -> dict:
    return {m[0]: int(m[1]) for m in re.findall(r"\b((?:CPU_LINEAR|WEIGHT_KIND)_\w+) = (\d+)", HEADER.read_text())}


def test_every_encoding_has_the_headers_numbers():
    names = header_names()
    expected = {
        "int8": ("WEIGHT_KIND_INT8", None), "e4m3": ("WEIGHT_KIND_FP8", "CPU_LINEAR_FP8_E4M3"),
        "e5m2": ("WEIGHT_KIND_FP8", "CPU_LINEAR_FP8_E5M2"), "fp4": ("WEIGHT_KIND_FP4", "CPU_LINEAR_FP4_LOW_FIRST"),
        **{e: ("WEIGHT_KIND_QUANT", f"CPU_LINEAR_{e.upper()}") for e in
           ["q8_0", "q4_k", "q5_k", "q6_k", "iq3_s", "iq2_s", "t128", "f16", "q4_0", "q4_1", "q5_0", "q5_1",
            "q2_k", "q3_k", "iq2_xxs", "iq2_xs", "iq3_xxs", "iq1_s", "iq4_nl", "iq4_xs", "iq1_m", "bf16", "tq1_0",
            "tq2_0", "mxfp4", "nvfp4", "q1_0", "q2_0"]},
    }
    assert set(expected) == set(cl.ENCODINGS)
    for name, (kind, fmt) in expected.items():
        e = cl.ENCODINGS[name]
        assert e.kind == names[kind], name
        if fmt is not None:
            assert e.format == names[fmt], name
    assert names["CPU_LINEAR_FP4_HIGH_FIRST"] == cl.ENCODINGS["fp4"].format | 1
    # Every block type the header names is an encoding of the package.
    block_types = {v for k, v in names.items() if re.fullmatch(r"CPU_LINEAR_(Q|IQ|T|F16|BF16|MXFP4|NVFP4)\w*", k)}
    assert block_types == {e.format for e in cl.ENCODINGS.values() if e.kind == names["WEIGHT_KIND_QUANT"]}


DOCS = HEADER.parent.parent / "docs" / "encodings.md"
# docs/encodings.md's names of the encodings.
DOC_NAMES = {"int8": "int8", "FP8 E4M3": "e4m3", "FP8 E5M2": "e5m2", "FP4 E2M1 (NVFP4)": "fp4"}


def doc_tables():
    """The two tables of docs/encodings.md: every encoding's row bytes and K
    multiple, and the block types' block sizes and activations."""
    rows, blocks = {}, {}
    for line in DOCS.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 7 and re.fullmatch(r"\d+", cells[1]):
            name = DOC_NAMES.get(cells[0], cells[0].lower())
            m = re.fullmatch(r"K(?: / (\d+))?(?: × (\d+))?", cells[3])
            elems, nbytes = (int(m[1] or 1), int(m[2] or 1))
            rows[name] = (int(cells[1]), elems, nbytes, int(cells[6]))
        elif len(cells) == 6 and re.fullmatch(r"\d+", cells[1] or "-"):
            blocks[cells[0].lower()] = (int(cells[1]), int(cells[2]), int(cells[3]), cells[5].split()[0].lower())
    return rows, blocks


def test_the_table_is_the_one_the_documents_describe():
    rows, blocks = doc_tables()
    assert set(rows) == set(cl.ENCODINGS)
    for name, (kind, elems, nbytes, k_multiple) in rows.items():
        e = cl.ENCODINGS[name]
        assert (e.kind, e.row_bytes(4096), e.k_multiple) == (kind, 4096 // elems * nbytes, k_multiple), name
        assert cl.weight_bytes(name, 3, 4096) == 3 * (4096 // elems * nbytes), name
    assert set(blocks) == {n for n, e in cl.ENCODINGS.items() if e.kind == 0}
    for name, (type_id, elems, nbytes, activations) in blocks.items():
        e = cl.ENCODINGS[name]
        assert (e.format, e.block_elems, e.block_bytes, e.activations) == (type_id, elems, nbytes, activations), name
    assert all(e.activations == "float32" for e in cl.ENCODINGS.values() if e.kind != 0)


def test_fp4_scales_are_read_from_the_documented_offsets(rng):
    # Every code is 1.0 (0x2), every block its own random scale byte: the
    # decoded weights are the scales of their blocks, found where the format
    # puts them (docs/encodings.md).
    rows, K = 300, 192
    scales = rng.integers(0, 256, cl.fp4_scale_bytes(rows, K), dtype=np.uint8)
    assert scales.size == -(-rows // 128) * (K // 64) * 512
    item = cl.Linear(np.full((rows, K // 2), 0x22, np.uint8), "fp4", scales=scales, global_scale=1.0)
    j, i = np.arange(rows)[:, None], np.arange(K // 16)[None, :]
    offset = ((j // 128) * (K // 64) + i // 4) * 512 + (j % 32) * 16 + ((j % 128) // 32) * 4 + i % 4
    c = scales[offset].astype(np.int64)
    e, m = (c >> 3) & 15, c & 7
    magnitude = np.where(e > 0, (1 + m / 8) * 2.0 ** (e - 7), m / 8 * 2.0 ** -6)
    want = np.repeat(np.where(c & 0x80, -magnitude, magnitude), 16, axis=1)
    np.testing.assert_array_equal(cl.decode(item, np.float64), want)


def test_gguf_tensors_of_mixed_types_in_one_call(rng):
    """Tensors as a GGUF reader hands them out (uint8 rows of blocks; F16 as
    float16 values) go to Linear unchanged, several types in one call: every
    output is the one the item gives alone, and within the types' error of
    the float product of the decoded weights."""
    K = 512
    w = rng.standard_normal((24, K), dtype=np.float32)
    x = rng.standard_normal((3, K), dtype=np.float32)
    items = []
    for name in ["q4_0", "q4_1", "q5_1", "q3_k", "iq4_xs", "iq4_nl", "mxfp4", "bf16", "tq2_0"]:
        blocks = cl.encode(w, name).weights.reshape(24, -1)  # the rows of blocks, as a file holds them
        items.append(cl.Linear(np.ascontiguousarray(blocks), name))
    items.append(cl.Linear(w.astype(np.float16), "f16"))
    together = cl.linear(x, items, 4)
    for item, out in zip(items, together):
        (alone,) = cl.linear(x, item, 1)
        assert np.array_equal(out.view(np.uint32), alone.view(np.uint32)), item.encoding.name
        # The activations' 8-bit quantization bounds the gap to the decoded
        # product (the F16 and BF16 rows: their rounding of x).
        want = x.astype(np.float64) @ cl.decode(item).astype(np.float64).T
        scale = np.abs(x).max() * np.abs(cl.decode(item)).sum(axis=1).max()
        assert np.abs(out - want).max() <= 0.02 * scale, item.encoding.name
