"""Python threads around the library: the GIL is released during a call, and
calls from several Python threads at once each get their own results."""
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import cpu_linear as cl
from numpy_reference import assert_matches_reference, normal_activations, normal_weights


def test_the_gil_is_released_while_the_library_computes(rng):
    # One long single-threaded call in a Python thread; meanwhile this thread
    # keeps running Python code.  Were the GIL held, this thread would stop
    # for the whole call: its longest pause would be as long as the call.
    K = 4096
    item = cl.Linear(rng.integers(-127, 128, (4096, K), dtype=np.int8), "int8", global_scale=1e-3)
    x = normal_activations(rng, 128, K)  # about 0.1 s on one core
    durations = []
    started = threading.Event()

    def call():
        started.set()
        for _ in range(3):
            t0 = time.perf_counter()
            cl.linear(x, item, n_threads=1)
            durations.append(time.perf_counter() - t0)

    worker = threading.Thread(target=call)
    worker.start()
    started.wait()
    longest_pause, last = 0.0, time.perf_counter()
    while worker.is_alive():
        now = time.perf_counter()
        longest_pause = max(longest_pause, now - last)
        last = now
    worker.join()
    shortest_call = min(durations)
    assert shortest_call > 0.03, f"the call took {shortest_call:.4f} s, too short to tell"
    assert longest_pause < shortest_call / 2, \
        f"Python stopped for {longest_pause:.4f} s during calls of {shortest_call:.4f} s: the GIL was held"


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
