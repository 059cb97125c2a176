"""Packed-message round trip: kestrix's C++ codec against the same pipeline in Python.

Each payload is packed and unpacked (`pack_request` + `unpack_response`) by both:
  - kestrix._internal.codec (C++: fused MessagePack walk, LZ4 block, base64);
  - the reference: the array conversion walk in Python, then msgpack + lz4.block + base64.
Payloads:
  step4     a step reply for 8 environments, float32 observations of 4 values;
  atari     the same with 84x84x4 uint8 observations;
  array1m   one 1 MiB float32 array; here the baseline is also a bare LZ4 + base64
            encode-and-decode of the array's bytes (Python lz4.block + base64, both C code).
Prints the time per message for each and the ratios. Goals: >= 3x on step4, >= 1.5x on atari,
and within 1.5x of the bare byte pipeline on array1m.
Last, the time to refuse a hostile message: 1.4 MB of packed text announcing 256 Mi empty lists
(~19 GB as Python objects), which unpack_response must refuse with ValueError before building it.
"""

import argparse
import base64
import time

import lz4.block
import numpy as np

# The reference pipeline, written with the Python libraries (shared with the codec's tests).
from reference_codec import ref_pack, ref_unpack  # noqa: E402

from kestrix._internal import codec


def bare_roundtrip(data):
    return lz4.block.decompress(base64.b64decode(base64.b64encode(lz4.block.compress(data))))


# ---- payloads ----
def step_reply(obs_shape, dtype, rng):
    results = {}
    for env in range(8):
        if dtype == np.uint8:
            obs = rng.integers(0, 256, size=obs_shape, dtype=np.uint8)
        else:
            obs = rng.standard_normal(obs_shape).astype(dtype)
        results[str(env)] = {
            "observation": obs,
            "reward": np.float32(rng.standard_normal()),
            "terminated": False,
            "truncated": bool(env == 3),
            "info": {"episode_step": np.int64(env * 17)},
        }
    return {"type": "step", "runner_id": "runner-0", "seq": 42, "results": results}


def per_call(fn, arg, seconds):
    fn(arg)  # warm up
    n, start = 0, time.perf_counter()
    batch = 1
    while True:
        for _ in range(batch):
            fn(arg)
        n += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / n
        batch = min(batch * 2, 1024)


def best_of(fn, arg, seconds, repeats):
    return min(per_call(fn, arg, seconds / repeats) for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=1.5, help="time budget per measurement")
    parser.add_argument("--repeats", type=int, default=5, help="runs per measurement; the best one counts")
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    payloads = {
        "step4": step_reply((4,), np.float32, rng),
        "atari": step_reply((84, 84, 4), np.uint8, rng),
        "array1m": rng.standard_normal(2**18).astype(np.float32),
    }
    kx = lambda p: codec.unpack_response(codec.pack_request(p))  # noqa: E731
    ref = lambda p: ref_unpack(ref_pack(p))  # noqa: E731

    print(f"{'payload':<10}{'packed chars':>14}{'kestrix µs':>14}{'python µs':>14}{'speed-up':>10}")
    for name, payload in payloads.items():
        # Same MessagePack bytes inside (the two LZ4 builds may pick different matches).
        unwrap = lambda text: lz4.block.decompress(base64.b64decode(text))  # noqa: E731
        assert unwrap(codec.pack_request(payload)) == unwrap(ref_pack(payload))
        t_kx = best_of(kx, payload, args.seconds, args.repeats)
        t_ref = best_of(ref, payload, args.seconds, args.repeats)
        size = len(codec.pack_request(payload))
        print(f"{name:<10}{size:>14}{t_kx * 1e6:>14.2f}{t_ref * 1e6:>14.2f}{t_ref / t_kx:>9.2f}x")

    data = payloads["array1m"].tobytes()
    t_bare = best_of(bare_roundtrip, data, args.seconds, args.repeats)
    t_kx = best_of(kx, payloads["array1m"], args.seconds, args.repeats)
    print("\narray1m against a bare LZ4 + base64 round trip of its bytes (Python lz4.block + base64):")
    print(f"  bare {t_bare * 1e6:.2f} µs, kestrix {t_kx * 1e6:.2f} µs, kestrix/bare {t_kx / t_bare:.2f}")

    n = 2**28 - 5  # just under MAX_UNPACKED_SIZE of MessagePack
    bomb = base64.b64encode(lz4.block.compress(b"\xdd" + n.to_bytes(4, "big") + b"\x90" * n)).decode("ascii")
    times = []
    for _ in range(3):
        start = time.perf_counter()
        try:
            codec.unpack_response(bomb)
        except ValueError:
            times.append(time.perf_counter() - start)
        else:
            raise AssertionError("the object bomb was unpacked")
    print(f"\nobject bomb ({len(bomb)} chars, {n} empty lists): refused in {min(times) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
