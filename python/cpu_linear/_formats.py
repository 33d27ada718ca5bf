"""The weight encodings: their kind and format numbers, and their sizes.

Everything here mirrors what libcpu_linear.so accepts, so that a request can
be checked, and explained, before it reaches the C side.
"""
from __future__ import annotations

from dataclasses import dataclass

WEIGHT_KIND_QUANT = 0
WEIGHT_KIND_INT8 = 1
WEIGHT_KIND_FP8 = 2
WEIGHT_KIND_FP4 = 3

# cpu_linear needs the t128 rows to be whole blocks of 256 activations: its
# activations are quantized to Q8_K blocks of 256.
T128_CPU_LINEAR_K_MULTIPLE = 256
INT32_MAX = 2**31 - 1


@dataclass(frozen=True)
class Encoding:
    name: str           # as given to Linear and encode(): "q4_k"
    label: str          # as written in messages: "Q4_K"
    kind: int
    format: int
    block_elems: int    # weights per block (1 for int8 and FP8, 2 per byte for FP4)
    block_bytes: int    # bytes per block
    k_multiple: int     # what cpu_linear needs K to be a multiple of

    def row_bytes(self, K: int) -> int:
        return K // self.block_elems * self.block_bytes

    def matrix_bytes(self, rows: int, K: int) -> int:
        return rows * self.row_bytes(K)

    @property
    def dtype_name(self) -> str:
        return "int8" if self.kind == WEIGHT_KIND_INT8 else "uint8"


ENCODINGS = {e.name: e for e in [
    Encoding("int8", "int8", WEIGHT_KIND_INT8, 0, 1, 1, 1),
    Encoding("e4m3", "E4M3", WEIGHT_KIND_FP8, 0, 1, 1, 1),
    Encoding("e5m2", "E5M2", WEIGHT_KIND_FP8, 1, 1, 1, 1),
    Encoding("fp4", "FP4", WEIGHT_KIND_FP4, 0, 2, 1, 64),
    Encoding("q8_0", "Q8_0", WEIGHT_KIND_QUANT, 8, 32, 34, 32),
    Encoding("q4_k", "Q4_K", WEIGHT_KIND_QUANT, 12, 256, 144, 256),
    Encoding("q5_k", "Q5_K", WEIGHT_KIND_QUANT, 13, 256, 176, 256),
    Encoding("q6_k", "Q6_K", WEIGHT_KIND_QUANT, 14, 256, 210, 256),
    Encoding("iq3_s", "IQ3_S", WEIGHT_KIND_QUANT, 21, 256, 110, 256),
    Encoding("iq2_s", "IQ2_S", WEIGHT_KIND_QUANT, 22, 256, 82, 256),
    Encoding("t128", "t128", WEIGHT_KIND_QUANT, 143, 128, 28, T128_CPU_LINEAR_K_MULTIPLE),
]}

# Activations that kind-0 types take: Q8_0 blocks of 32 for Q8_0, Q8_K
# blocks of 256 for the others.
TAKES_Q8_0 = {"q8_0"}


def find_encoding(name) -> Encoding:
    if isinstance(name, Encoding):
        return name
    if not isinstance(name, str):
        raise TypeError(f"an encoding is named by a string, one of {', '.join(ENCODINGS)}; got {name!r}")
    e = ENCODINGS.get(name.lower())
    if e is None:
        raise ValueError(f"unknown encoding {name!r}; the encodings are {', '.join(ENCODINGS)}")
    return e


def fp4_scale_bytes(rows: int, K: int) -> int:
    """Bytes of the FP4 block scales of a matrix of rows x K weights: tiles
    of 128 rows x 4 scales, 512 bytes each (K a multiple of 64)."""
    return (rows + 127) // 128 * (K // 64) * 512


def weight_bytes(encoding, rows: int, K: int) -> int:
    """Bytes of the weights of a matrix of rows x K weights in the encoding
    (without FP4's block scales); K must suit the encoding."""
    e = find_encoding(encoding)
    if K % e.k_multiple != 0:
        raise ValueError(f"{k_rule(e)}; got K = {K}")
    return e.matrix_bytes(rows, K)


def k_rule(e: Encoding) -> str:
    """Why K must be a multiple of e.k_multiple, for messages."""
    if e.name == "t128":
        return ("t128 weights need K to be a multiple of 256 for cpu_linear (a t128 block holds 128 weights, "
                "but the activations are quantized in blocks of 256)")
    if e.kind == WEIGHT_KIND_FP4:
        return "FP4 weights need K to be a multiple of 64 (the block scales are tiled 4 blocks of 16 across)"
    return f"{e.label} weights need K to be a multiple of {e.k_multiple} (their block size)"
