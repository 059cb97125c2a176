"""The reference packed-message pipeline, written with the Python msgpack, lz4 and base64 libraries.

The codec's tests check that kestrix reads what this writes and writes what this reads; the codec
benchmark times kestrix against it.
"""

import base64

import lz4.block
import msgpack
import numpy as np

# The NumPy scalar types that travel tagged as extension 1 (a kind byte and the value's little-endian bytes), so
# they come back with their dtype; other NumPy scalars, and NumPy scalars as map keys, travel as their item().
TAGGED_SCALARS = {
    np.bool_: "b",
    np.float16: "f",
    np.float32: "f",
    np.float64: "f",
    **{t: "i" for t in (np.int8, np.int16, np.int32, np.int64)},
    **{t: "u" for t in (np.uint8, np.uint16, np.uint32, np.uint64)},
}


def ref_scalar(value):
    kind = TAGGED_SCALARS.get(type(value))
    if kind is None:
        return value.item()
    return msgpack.ExtType(1, kind.encode() + value.astype(value.dtype.newbyteorder("<")).tobytes())


def ref_tuple(items):
    """Extension 2: a tuple as the MessagePack array of its (already converted) elements."""
    return msgpack.ExtType(2, msgpack.packb(list(items), use_bin_type=True, default=ref_default))


def ref_key(key):
    if isinstance(key, tuple) and not isinstance(key, msgpack.ExtType):
        return ref_tuple(ref_key(k) for k in key)
    return key.item() if isinstance(key, np.generic) else key


def ref_encode(value):
    if isinstance(value, np.ndarray):
        # An array of the object dtype carries its elements, in C order, in place of its bytes.
        buffer = [ref_encode(v) for v in value.ravel()] if value.dtype == object else value.tobytes(order="C")
        return {"is_ndarray": True, "dtype": str(value.dtype), "shape": list(value.shape), "buffer": buffer}
    if isinstance(value, list):
        return [ref_encode(v) for v in value]
    if isinstance(value, tuple):
        return ref_tuple(ref_encode(v) for v in value)
    if isinstance(value, dict):
        return {ref_key(k): ref_encode(v) for k, v in value.items()}
    if isinstance(value, np.generic):
        return ref_scalar(value)
    return value


def ref_decode(value):
    if isinstance(value, dict) and value.get("is_ndarray") and isinstance(value["buffer"], list):
        arr = np.empty(len(value["buffer"]), dtype=np.dtype(value["dtype"]))
        for i, v in enumerate(value["buffer"]):
            arr[i] = ref_decode(v)
        return arr.reshape(value["shape"])
    if isinstance(value, dict) and value.get("is_ndarray"):
        arr = np.frombuffer(value["buffer"], dtype=np.dtype(value["dtype"]))
        arr = arr.reshape(value["shape"], order="C")
        return arr if arr.flags.writeable and arr.dtype.isnative else arr.copy()
    if isinstance(value, list):
        return [ref_decode(v) for v in value]
    if isinstance(value, tuple):
        return tuple(ref_decode(v) for v in value)
    if isinstance(value, dict):
        return {k: ref_decode(v) for k, v in value.items()}
    return value


def ref_default(obj):
    if isinstance(obj, np.ndarray):
        return msgpack.ExtType(0, obj.tobytes(order="C"))
    if isinstance(obj, np.generic):
        return ref_scalar(obj)
    raise TypeError(type(obj))


def ref_ext_hook(code, data):
    if code == 0:
        return np.frombuffer(data, dtype=np.uint8)
    if code == 1:
        kind = data[:1].decode()
        return np.frombuffer(data[1:], dtype="?" if kind == "b" else f"<{kind}{len(data) - 1}")[0]
    if code == 2:
        return tuple(msgpack.unpackb(data, raw=False, strict_map_key=False, ext_hook=ref_ext_hook))
    return msgpack.ExtType(code, data)


def ref_pack(payload):
    raw = msgpack.packb(ref_encode(payload), use_bin_type=True, default=ref_default)
    return base64.b64encode(lz4.block.compress(raw)).decode("ascii")


def ref_unpack(text):
    raw = lz4.block.decompress(base64.b64decode(text.encode("ascii")))
    return ref_decode(msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=ref_ext_hook))
