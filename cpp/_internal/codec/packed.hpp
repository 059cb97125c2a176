// packed.hpp: what the files of the packed message share: interned names, array facts, scratch buffers and the
// byte passes between MessagePack bytes and packed text.
//
// The packed message is payload -> MessagePack -> one LZ4 block -> base64 text, and back. MessagePack is written
// straight from the Python objects with the array and NumPy-scalar conversion fused into the same walk
// (pack_walk.cpp) and read straight back into Python objects (unpack_build.cpp); arrays.cpp holds the array
// dict and extension; the byte passes (packed_text.cpp) run without the GIL on large buffers.
#pragma once

#include <pybind11/numpy.h>

#include <functional>
#include <string>

#include "codec.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"
#include "wire.hpp"

namespace kx::codec {

// The Python msgpack packer's nesting limit: deeper payloads (and cycles) raise ValueError there too.
inline constexpr int PACK_NEST_LIMIT = 511;
// Bounds the C++ stack against hostile input: each level of nesting is one native frame of the reader.
inline constexpr int UNPACK_NEST_LIMIT = 1024;
// Longest rendering of a refused map key in the error text.
inline constexpr size_t KEY_SHOWN_LIMIT = 60;
// NumPy's own limit on the dimensions of an array.
inline constexpr size_t MAX_ARRAY_DIMS = 32;
// Longest map key the reader keeps ready as a text object, and the slots of that cache.
inline constexpr size_t KEY_CACHE_MAX_LEN = 24;
inline constexpr size_t KEY_CACHE_SLOTS = 512;
// Dtypes kept per dtype cache: arrays of one step share a handful.
inline constexpr size_t DTYPE_CACHE_SIZE = 32;
// Scratch buffers kept for the next message, and the largest one kept (larger ones go back to the system).
inline constexpr size_t SCRATCH_KEEP = 4;
inline constexpr size_t SCRATCH_KEEP_AT_MOST = 8 * 1024 * 1024;
// Below this many bytes, dropping and retaking the GIL costs more than it frees.
inline constexpr size_t RELEASE_GIL_ABOVE = 64 * 1024;
// Byte copies this large run without the GIL too (see copy_bytes).
inline constexpr size_t COPY_WITHOUT_GIL_ABOVE = 1024 * 1024;

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline bool is_ndarray(PyObject* o) { return PyObject_TypeCheck(o, refs().ndarray); }
inline bool is_np_generic(PyObject* o) { return PyObject_TypeCheck(o, refs().np_generic); }
inline py::object item_of(PyObject* scalar) { return steal(PyObject_CallMethodNoArgs(scalar, KX_NAME("item").ptr())); }

// memcpy that drops the GIL for large copies. The caller guarantees that no other thread can free or resize
// either side meanwhile: the source is immutable, exported (a held Py_buffer) or our own buffer, and the target
// is not yet visible to any other thread.
void copy_bytes(void* dst, const void* src, size_t n);

// A buffer export held for as long as its bytes are read: a bytearray (or whatever a memoryview shows) cannot be
// resized or freed meanwhile, even by another thread while a pass runs without the GIL. The constructor raises what
// the export raised; `take` answers false instead, with no error set.
class HeldBuffer {
public:
    HeldBuffer() = default;
    explicit HeldBuffer(PyObject* o, int flags = PyBUF_SIMPLE) {
        if (PyObject_GetBuffer(o, &view_, flags) < 0) throw py::error_already_set();
        held_ = true;
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    bool take(PyObject* o, int flags = PyBUF_SIMPLE) {
        held_ = PyObject_GetBuffer(o, &view_, flags) == 0;
        if (!held_) PyErr_Clear();
        return held_;
    }
    void* data() const { return view_.buf; }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// NPY_ITEM_HASOBJECT in a dtype's flags: its elements are Python object pointers.
inline constexpr int NPY_ITEM_HASOBJECT_FLAG = 0x01;

// ---- arrays (arrays.cpp) -------------------------------------------------------------------------------------

// What the packer needs of a dtype, cached per dtype object.
struct DtypeFacts {
    std::string text;  // str(dtype), the array dict's `dtype` entry
    bool has_object = false;
    // The plain object dtype: the array travels as its elements (see object_items below).
    bool object_items = false;
    // np.dtype(text) gives this dtype back. A structured or sub-array dtype's text is no dtype text NumPy reads:
    // such an array packed, and no receiver could read the message it was in.
    bool readable = true;
};
DtypeFacts dtype_facts(const py::dtype& dt);
// Refuses, with TypeError naming the dtype, an array whose bytes cannot stand for it: one holding Python objects
// (its bytes are the addresses of those objects: meaningless to the receiver, and a leak of this process's memory
// layout), or one whose dtype no receiver can rebuild from its text.
void refuse_as_bytes(const DtypeFacts& f);

// An array of the plain object dtype travels as an array dict whose `buffer` is the list of its elements in C
// order, each packed as any value is: gymnasium's vector envs batch an info's texts, NumPy bools and Nones into
// such arrays, and the receiver builds the same object array back.
// The array's elements in C order, as a new list.
py::list object_items(const py::array& arr);
// The object array of `shape` holding `items` in C order; ValueError when the array dict does not describe
// one (outside input).
py::object object_array_from_items(py::handle dtype_text, py::handle shape, py::handle items);
// The dtype a text names (cached), or a null object with the error cleared when NumPy does not take it.
py::object dtype_from_text(const char* s, size_t n);

// The NUMPY_SCALAR_EXT_CODE data of a NumPy scalar of one of the exact common types, written to `out` (room for
// NUMPY_SCALAR_EXT_MAX bytes); its length, or 0 for any other object.
inline constexpr size_t NUMPY_SCALAR_EXT_MAX = 9;
size_t numpy_scalar_ext(PyObject* o, uint8_t* out);
// The NumPy scalar such data stands for; ValueError for data the codec does not write (outside input).
py::object numpy_scalar_from_ext(py::handle data);

// Writes the array's arr.nbytes() bytes in C order (what ndarray.tobytes() gives) to `dst`: its own memory
// copied at once when it is C-contiguous, else item by item along its strides, with no bytes object between.
void write_c_order(const py::array& arr, uint8_t* dst);
// NumPy's byte dump in C order as a bytes object (never a subclass's tobytes, whose result is not ours to trust).
py::bytes array_tobytes(const py::array& arr);

// ---- scratch buffers (packed_text.cpp) ------------------------------------------------------------------------

// A byte buffer on loan from a small pool. Every message needs two or three buffers as large as itself, and
// fresh megabyte buffers cost as much as the compression (new pages, faulted in and zeroed, then handed back).
// Taken and given back only with the GIL held; used with or without it in between.
class Scratch {
public:
    explicit Scratch(size_t reserve);
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
    wire::Bytes& operator*() { return *b_; }
    wire::Bytes* operator->() { return b_; }

private:
    wire::Bytes* b_;
};

// ---- the byte passes (packed_text.cpp) -----------------------------------------------------------------------

// Where the packed text goes: called once, with the GIL held, with the text's length in characters; returns
// where its first character is to be written. Nobody else may see that storage before the text is complete:
// it is filled without the GIL.
using TextSink = std::function<char*(size_t)>;
// MessagePack bytes -> one LZ4 block -> base64, written straight into what `sink` gives.
void compress_into(const wire::Bytes& msgpack_bytes, const TextSink& sink);
// The same into a new ASCII text, or into a new bytes object (the text's ASCII bytes, for a writer).
py::str compress_to_text(const wire::Bytes& msgpack_bytes);
py::bytes compress_to_bytes(const wire::Bytes& msgpack_bytes);
// MessagePack bytes of a payload, refused as the receivers would refuse them (pack_walk.cpp).
void pack_payload(py::handle payload, wire::Bytes& out);
// Packed text (an ASCII str or any bytes-like object) -> base64 decoded -> LZ4 block decompressed into `out`.
// Refuses with ValueError, before decompressing, a block whose size prefix is over MAX_UNPACKED_SIZE.
void text_to_msgpack(PyObject* packed, wire::Bytes& out);
// The tuple a tuple extension's data (a MessagePack array) stand for, read within the limits of a received
// message (unpack_build.cpp).
py::object tuple_from_ext(py::handle data);

}  // namespace kx::codec
