"""What the map-splice tests share: the entries a splice leaves out and adds, a large payload, the map a splice
must give, and an LZ4 block of literals alone."""

import base64
import struct

import numpy as np

DROP = frozenset({"type", "runner_id", "rid", "seq", "relay_ref"})
TAIL = {"type": "step", "runner_id": "r-7", "rid": 41}
BIG = np.random.default_rng(3).integers(0, 256, 60_000, dtype=np.uint8).tobytes()


def literal_block_text(raw: bytes) -> bytes:
    """The packed text of MessagePack bytes as an LZ4 block of literals alone, as any LZ4 writer makes of noise."""
    n = len(raw)
    head = struct.pack("<I", n) + bytes([min(n, 15) << 4])
    if n >= 15:
        head += b"\xff" * ((n - 15) // 255) + bytes([(n - 15) % 255])
    return base64.b64encode(head + raw)


def kept(value, drop=DROP, tail=TAIL):
    return {**{k: v for k, v in value.items() if k not in drop}, **tail}
