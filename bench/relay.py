"""Relay round trip through the local server's echo: Communicator against a bare websockets client.

Setting: the local coordination server on loopback in its own process (as the real server is
another machine), echoing each relay message back as slice frames. For each payload size (a dict holding one uint8 array of random
bytes), the same run times:
  kestrix   Communicator.send_and_receive over a dialled VorelRelay (pack, slice, send, receive,
            reassemble, unpack)
  baseline  a bare websockets client sending the same already-packed slice frames to the same
            server and reading the echoed frames back, with no packing or unpacking
and prints both per round trip and their ratio.

    python bench/relay.py [--rounds 200] [--sizes 1024,102400,4194304]
"""

import argparse
import asyncio
import os
import sys
import time

import numpy as np
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from bench.harness import KEY, start_server  # noqa: E402
from kestrix._internal import codec, control_link, relay_link  # noqa: E402
from kestrix._internal.relay_link import VorelRelay  # noqa: E402
from kestrix._internal.transport import Communicator  # noqa: E402


async def kestrix_rounds(url, payload, rounds):
    async def connect():
        relay = VorelRelay(KEY)
        await relay.dial(url, role=relay_link.ROLE_RUNNER_RELAY)
        return relay

    comm = Communicator(label="bench", connect=connect, policy=None, loop=asyncio.get_running_loop())
    await comm.open()
    await comm.send_and_receive(dict(payload))  # warm-up
    t0 = time.perf_counter()
    for _ in range(rounds):
        reply = await comm.send_and_receive(dict(payload))
    elapsed = time.perf_counter() - t0
    assert reply["blob"].nbytes == payload["blob"].nbytes
    await comm.close()
    return elapsed / rounds


async def bare_rounds(url, payload, rounds):
    frames = codec.slice_data(codec.pack_request(payload), relay_link.DEFAULT_REF, relay_link.DEFAULT_TAG)
    headers = [
        (control_link.KEY_HEADER, KEY),
        (control_link.ROLE_HEADER, relay_link.ROLE_RUNNER_RELAY),
        (control_link.CLIENT_TAG_HEADER, "bench"),
    ]
    async with websockets.connect(url, additional_headers=headers, max_size=2**26, compression=None) as ws:
        await ws.recv()  # the accept frame

        sep = relay_link.WS_SLICE_SEP_TEXT

        async def one_round():
            for frame in frames:
                await ws.send(frame)
            # Read the echo to its last slice; the total is the third field of every slice.
            got, total = 0, 1
            while got < total:
                total = int((await ws.recv()).split(sep, 4)[2])
                got += 1

        await one_round()
        t0 = time.perf_counter()
        for _ in range(rounds):
            await one_round()
        return (time.perf_counter() - t0) / rounds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--sizes", default="1024,102400,4194304")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'payload':>10} {'kestrix us':>12} {'bare ws us':>12} {'ratio':>7}")
    proc, url = start_server()
    try:
        for size in (int(s) for s in args.sizes.split(",")):
            rounds = max(5, args.rounds if size <= 2**17 else args.rounds // 20)
            payload = {"blob": rng.integers(0, 256, size=size, dtype=np.uint8)}
            ours = asyncio.run(kestrix_rounds(url, payload, rounds))
            bare = asyncio.run(bare_rounds(url, payload, rounds))
            print(f"{size:>10} {ours * 1e6:>12.1f} {bare * 1e6:>12.1f} {ours / bare:>6.2f}x")
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
