"""Python threads around the library: the GIL is released during a call, and
calls from several Python threads at once each get their own results."""
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import cpu_linear as cl
from numpy_reference import assert_matches_reference, normal_activations, normal_weights


def test_the_gil_is_released_while_the_library_computes(rng):
    # One single-threaded call in a Python thread, writing into an output
    # filled with NaN; meanwhile this thread runs Python code that looks at
    # that output.  Chunks of 16 rows land one after another, so an output
    # seen partly written was seen while the call was inside the library:
    # this thread ran then, which it cannot while the GIL is held.  Nothing
    # is timed: the work doubles until a partial output has been seen.
    K = 1024
    for rows in (256, 512, 1024, 2048, 4096, 8192, 16384):
        item = cl.Linear(rng.integers(-127, 128, (rows, K), dtype=np.int8), "int8", global_scale=1e-3)
        x = normal_activations(rng, 64, K)
        out = np.full((64, rows), np.nan, dtype=np.float32)
        entered = threading.Event()

        def call():
            entered.set()
            cl.linear(x, item, n_threads=1, out=out)

        worker = threading.Thread(target=call)
        worker.start()
        entered.wait()
        seen_partial = False
        while worker.is_alive() and not seen_partial:
            written = int(np.count_nonzero(~np.isnan(out[0])))
            seen_partial = 0 < written < rows
        worker.join()
        assert not np.isnan(out).any(), "the call left outputs unwritten"
        assert_matches_reference(out, item, x, "the call beside a running Python thread")
        if seen_partial:
            return
    raise AssertionError("no Python code ran while a call was inside the library, at any size: the GIL was held")


def test_calls_from_several_python_threads_get_their_own_results(rng):
    # The library runs one request at a time; every caller must still get
    # the outputs of its own activations.
    K = 512
    items = [cl.encode(normal_weights(rng, 40, K), e) for e in ("q4_k", "fp4", "int8")]
    xs = [normal_activations(rng, 1 + i % 5, K) for i in range(24)]
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda x: cl.linear(x, items, n_threads=2), xs))
    for x, outs in zip(xs, results):
        for item, out in zip(items, outs):
            assert_matches_reference(out, item, x, "concurrent call")


POOL_SIZES = """
import warnings, numpy as np, cpu_linear as cl
item = cl.encode(np.ones((32, 64), np.float32), "int8")
x = np.ones((2, 64), np.float32)
warnings.simplefilter("always")
for n in (2, 1, 2, 4, 2, 8):
    with warnings.catch_warnings(record=True) as caught:
        (out,) = cl.linear(x, item, n_threads=n)
    assert np.all(out == 64), out
    print(n, " | ".join(str(w.message) for w in caught if issubclass(w.category, cl.PoolSizeWarning)) or "-")
"""


def test_a_call_beyond_the_pool_size_warns_once():
    # The first call of the process (a fresh interpreter) makes the pool of 2;
    # the first call asking for more is told, once; calls within it are not.
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run([sys.executable, "-c", POOL_SIZES], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == ["2", "1", "2", "4", "2", "8"]
    assert [line.split(" ", 1)[1] == "-" for line in lines] == [True, True, True, False, True, True], r.stdout
    assert lines[3].startswith("4 n_threads=4 asks for more threads than the library's pool has: the process's "
                               "first call made it with 2"), lines[3]
    assert "Make the first call with the most threads any call will use" in lines[3]
