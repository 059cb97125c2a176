"""Per-await cost of the C++ coroutine bridge against plain Python coroutines.

Setting: one asyncio loop (the default C Task), CPython 3.11, this machine.
Cases, each timed for the C++ probe and its Python twin in the same run:
  cpp->cpp    a coroutine awaiting a trivial coroutine N times (C++ awaits C++ directly)
  py->coro    a Python coroutine awaiting a non-suspending coroutine N times
  task        create_task + await of a non-suspending coroutine
  sleep0      a coroutine suspending once on asyncio.sleep(0) through 8 nested awaits
Then memory: RSS before and after creating and finishing a million coroutines.

    python bench/bridge.py [--n 200000] [--million 1000000]
"""

import argparse
import asyncio
import gc
import time

from kestrix import _probe as probe


async def py_trivial(x):
    return x


async def py_chain(n):
    total = 0
    for i in range(n):
        total += await py_trivial(i)
    return total


async def py_add(a, b):
    return a + b


async def py_nested_sleep(depth):
    if depth == 0:
        await asyncio.sleep(0)
        return 0
    return await py_nested_sleep(depth - 1) + 1


def rss_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * 4


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--million", type=int, default=1_000_000)
    args = ap.parse_args()
    n = args.n
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete

    async def await_many(fn):
        for i in range(n):
            await fn(i, 1)

    async def tasks(fn):
        for i in range(n // 10):
            await asyncio.create_task(fn(i, 1))

    async def sleeps(fn):
        for _ in range(n // 20):
            await fn(8)

    cases = [
        ("cpp->cpp", lambda: run(probe.chain(n)), lambda: run(py_chain(n)), n),
        ("py->coro", lambda: run(await_many(probe.add)), lambda: run(await_many(py_add)), n),
        ("task", lambda: run(tasks(probe.add)), lambda: run(tasks(py_add)), n // 10),
        ("sleep0", lambda: run(sleeps(probe.nested_sleep)), lambda: run(sleeps(py_nested_sleep)), n // 20),
    ]
    print(f"{'case':<10} {'C++ ns/op':>12} {'Python ns/op':>14} {'Python/C++':>11}")
    for name, cpp, py, ops in cases:
        t_cpp = best_of(cpp) / ops * 1e9
        t_py = best_of(py) / ops * 1e9
        print(f"{name:<10} {t_cpp:>12.1f} {t_py:>14.1f} {t_py / t_cpp:>10.2f}x")

    async def churn(count):
        for i in range(count):
            await probe.add(i, 1)
            probe.make_pair(i, i).close()

    run(churn(10_000))
    gc.collect()
    before = rss_kib()
    run(churn(args.million))
    gc.collect()
    after = rss_kib()
    print(
        f"memory: RSS {before} KiB before, {after} KiB after {args.million} coroutines (+{after - before} KiB); "
        f"live frames {probe.live_frames()}"
    )
    loop.close()


if __name__ == "__main__":
    main()
