"""cpu_linear: several linear projections of one float32 activation matrix
in one call, each weight matrix in its own compact encoding, on x86-64 CPUs.

    import numpy as np, cpu_linear as cl
    q = cl.encode(w_q, "q4_k")           # float32 (rows, K) -> Linear
    k = cl.encode(w_k, "e4m3")
    out_q, out_k = cl.linear(x, [q, k])  # x: float32 (M, K)

A binding by ctypes of libcpu_linear.so (and of libcpu_linear_encoders.so
for encode() and the decoding of ggml's block types).  The libraries are
found through $CPU_LINEAR_LIBRARY and $CPU_LINEAR_ENCODERS_LIBRARY, else in
the install prefix, the build tree (build/) or the loader's search path.
Arguments are checked before anything reaches the C side.
"""
import sys

try:
    import numpy  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "numpy":
        raise
    raise ModuleNotFoundError(f"numpy is missing from {sys.executable}; use a Python with numpy, for example "
                              f"Debian's /usr/bin/python3 with python3-numpy (a venv of it made with "
                              f"--system-site-packages sees it), or pip install numpy", name="numpy") from None

from ._decoders import decode
from ._encoders import encode
from ._errors import CpuLinearError, LibraryNotFoundError, PoolSizeWarning, RefusedError
from ._formats import ENCODINGS, encoding_of_ggml_type, fp4_scale_bytes, weight_bytes
from ._linear import Linear, default_threads, linear, supported
from ._loader import encoders_library_path, library_path
from ._versioning import VERSION as __version__

__all__ = [
    "ENCODINGS", "CpuLinearError", "LibraryNotFoundError", "Linear", "RefusedError", "decode", "default_threads",
    "encode", "encoders_library_path", "encoding_of_ggml_type", "fp4_scale_bytes", "library_path", "linear",
    "PoolSizeWarning", "supported", "weight_bytes",
]
