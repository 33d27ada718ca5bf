"""One transformer layer's projections on a batch of tokens, from Python, with
a different weight encoding per matrix, one cpu_linear call per step:

    step 1  Q (q4_k), K (q8_0), V (e4m3)   from the normalised input
    step 2  O (int8)                       from the attention output
    step 3  gate (fp4), up (t128)          from the normalised input
    step 4  down (q6_k)                    from silu(gate) * up

Every output is compared with numpy's product of the weights as the library
reads them (cpu_linear.decode); the script exits with 1 when one disagrees
or is not a number.

    PYTHONPATH=python /usr/bin/python3 examples/transformer_layer.py [M] [threads]

M: tokens, 1 to 65536 (default 8); threads: 1 to 4096 (default 4).  Other
arguments print the usage line and exit with 2.
"""
import argparse
import sys

import numpy as np

import cpu_linear as cl

HIDDEN, HEADS, KV_HEADS, HEAD_DIM, MLP = 512, 8, 2, 64, 1536

# name: (encoding, rows, K)
SHAPES = {
    "q": ("q4_k", HEADS * HEAD_DIM, HIDDEN),
    "k": ("q8_0", KV_HEADS * HEAD_DIM, HIDDEN),
    "v": ("e4m3", KV_HEADS * HEAD_DIM, HIDDEN),
    "o": ("int8", HIDDEN, HEADS * HEAD_DIM),
    "gate": ("fp4", MLP, HIDDEN),
    "up": ("t128", MLP, HIDDEN),
    "down": ("q6_k", HIDDEN, MLP),
}


def rms_norm(x):
    return (x / np.sqrt((x.astype(np.float64) ** 2).mean(axis=1, keepdims=True) + 1e-6)).astype(np.float32)


def attention(q, k, v):
    """Causal attention with grouped-query heads."""
    M = q.shape[0]
    q = q.reshape(M, HEADS, HEAD_DIM)
    k = np.repeat(k.reshape(M, KV_HEADS, HEAD_DIM), HEADS // KV_HEADS, axis=1)
    v = np.repeat(v.reshape(M, KV_HEADS, HEAD_DIM), HEADS // KV_HEADS, axis=1)
    scores = np.einsum("ihd,jhd->hij", q, k) / np.sqrt(HEAD_DIM)
    scores = np.where(np.tril(np.ones((M, M), bool)), scores, -np.inf)
    p = np.exp(scores - scores.max(axis=-1, keepdims=True))
    p /= p.sum(axis=-1, keepdims=True)
    return np.ascontiguousarray(np.einsum("hij,jhd->ihd", p, v).reshape(M, HEADS * HEAD_DIM), dtype=np.float32)


def disagreement(out, item, x):
    """How far out is from numpy's product of the decoded weights, over what
    is allowed (NaN when an output is NaN).  Dense items multiply the float
    activations: float rounding only.  Block-quantized items multiply
    activations rounded to 8 bits per block (of 256, or 32 for q8_0): at most
    one step, max |x| / 127, per value, so by Cauchy-Schwarz at most
    |w| sqrt(K) max |x| / 127 per output."""
    w = cl.decode(item, np.float64)
    x64 = x.astype(np.float64)
    err = np.abs(out - x64 @ w.T)
    allowed = 1e-5 * (np.abs(x64) @ np.abs(w).T)
    if item.kind == 0:
        w_norm = np.sqrt((w ** 2).sum(axis=1))[None, :]
        allowed = allowed + w_norm * np.sqrt(item.K) * np.abs(x64).max(axis=1, keepdims=True) / 127
    return float((err / allowed).max())


def count(lo: int, hi: int):
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{value} is not from {lo} to {hi}")
        return value
    return parse


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="One transformer layer's projections, checked against numpy.")
    parser.add_argument("M", nargs="?", type=count(1, 65536), default=8, help="tokens, 1 to 65536 (default 8)")
    parser.add_argument("threads", nargs="?", type=count(1, 4096), default=4, help="threads, 1 to 4096 (default 4)")
    args = parser.parse_args(argv)
    return args.M, args.threads


def main(argv=None):
    M, threads = parse_arguments(argv)
    rng = np.random.default_rng(7)
    layer = {name: cl.encode((rng.standard_normal((rows, K)) * 0.02).astype(np.float32), encoding)
             for name, (encoding, rows, K) in SHAPES.items()}

    x = rng.standard_normal((M, HIDDEN)).astype(np.float32)
    inputs, outputs = {}, {}

    def step(names, inp):
        outs = cl.linear(inp, [layer[n] for n in names], n_threads=threads)  # one call
        for n, out in zip(names, outs):
            inputs[n], outputs[n] = inp, out
        return outs

    q, k, v = step(["q", "k", "v"], rms_norm(x))
    (o,) = step(["o"], attention(q, k, v))
    x = x + o
    gate, up = step(["gate", "up"], rms_norm(x))
    hidden = (gate / (1 + np.exp(-gate)) * up).astype(np.float32)
    (down,) = step(["down"], hidden)

    print(f"one transformer layer, M = {M} tokens, {threads} threads, 4 calls:")
    disagreeing = []
    for name, item in layer.items():
        ratio = disagreement(outputs[name], item, inputs[name])
        # "not ratio <= 1" and not "ratio > 1": NaN compares false with everything.
        bad = not ratio <= 1
        if bad:
            disagreeing.append(name)
        print(f"  {name:5s} {item.encoding.name:5s} {item.rows:4d} x {item.K:4d}   "
              f"error {ratio:.4f} of what numpy's product allows{'  DISAGREES' if bad else ''}")
    if disagreeing:
        print(f"FAILED: the library disagrees with numpy ({', '.join(disagreeing)})")
        return 1
    print("all outputs agree with numpy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
