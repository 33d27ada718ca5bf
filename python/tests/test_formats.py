"""The package's table of encodings against the names of cpu_linear.h: each
encoding's kind and format are the header's numbers for it, and every
format name of the header has its encoding."""
import re
from pathlib import Path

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
           ["q8_0", "q4_k", "q5_k", "q6_k", "iq3_s", "iq2_s", "t128"]},
    }
    assert set(expected) == set(cl.ENCODINGS)
    for name, (kind, fmt) in expected.items():
        e = cl.ENCODINGS[name]
        assert e.kind == names[kind], name
        if fmt is not None:
            assert e.format == names[fmt], name
    assert names["CPU_LINEAR_FP4_HIGH_FIRST"] == cl.ENCODINGS["fp4"].format | 1
    # Every block type the header names is an encoding of the package.
    block_types = {v for k, v in names.items() if re.fullmatch(r"CPU_LINEAR_(Q|IQ|T)\w+", k)}
    assert block_types == {e.format for e in cl.ENCODINGS.values() if e.kind == names["WEIGHT_KIND_QUANT"]}
