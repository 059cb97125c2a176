// codec.hpp: the codec's fixed wire texts, its size settings, the Python objects it reads, and the functions
// module.cpp binds.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::codec {

// ---- fixed wire texts (module attributes of the same names, for peers and the local server to compare with) --

// Tag of the slice frames of a message that names none; the relay's default tag is the same text.
inline constexpr const char* DEFAULT_TAG = "msg";
// Stands between the five fields of a slice frame; outside the base64 alphabet and the decimal digits.
inline constexpr const char* SLICE_SEPARATOR = "|";
// Characters of packed text per slice frame; every sender cuts at the same size.
inline constexpr Py_ssize_t SLICE_SIZE = 512 * 1024;
// Encoding between the packed text and its bytes: base64 is ASCII.
inline constexpr const char* PACKED_TEXT_ENCODING = "ascii";
// Keys of the array dict, in the order they are written; `dtype` and `shape` are NumPy's attribute names.
inline constexpr char ARRAY_FLAG_KEY[] = "is_ndarray";
inline constexpr char ARRAY_DTYPE_KEY[] = "dtype";
inline constexpr char ARRAY_SHAPE_KEY[] = "shape";
inline constexpr char ARRAY_BUFFER_KEY[] = "buffer";
// MessagePack extension code whose data are the raw bytes of an array (read back as flat uint8).
inline constexpr int ARRAY_EXT_CODE = 0;
// MessagePack extension code of a NumPy scalar of the common exact types (bool, the signed and unsigned
// integers, float16, float32, float64): one kind byte ('b', 'i', 'u', 'f') and the value's little-endian bytes,
// read back as the same NumPy scalar. Without it an info's np.float32(1.5) came back a Python float, and a
// vector of them a float64 array. Other NumPy scalars (longdouble, complex) travel as their item().
inline constexpr int NUMPY_SCALAR_EXT_CODE = 1;
// MessagePack extension code of a tuple: its data are one MessagePack array of the tuple's elements, each packed
// as any element is, read back as a tuple. MessagePack has one array type, so without it every tuple (an info's
// pair, a per-agent reward tuple) came back a list, which hashes, compares and concatenates unlike the tuple.
// Lists stay MessagePack arrays.
inline constexpr int TUPLE_EXT_CODE = 2;
// Extension code MessagePack reserves for its timestamps.
inline constexpr int TIMESTAMP_EXT_CODE = -1;
// Space dict: the key that names the space class, and the tag of a plain mapping of spaces.
inline constexpr const char* SPACE_TYPE_KEY = "type";
inline constexpr const char* SPACE_MAPPING_TAG = "dict";
// The space dict's two refusals: the class, or the `type` value.
inline constexpr const char* UNSUPPORTED_SPACE = "Unsupported space type: {}";
inline constexpr const char* BAD_SPACE_TYPE = "Unknown space type in space dict: {}";
// Texts that stand for the infinite bounds of a Box of the generic object dtype; the high one is the name under
// which NumPy exposes +inf.
inline constexpr const char* LOW_INF_TEXT = "-inf";
inline constexpr const char* HIGH_INF_TEXT = "inf";
// Marker texts that stand for NaN and the infinities in space dicts (distinct from every class name and dtype).
inline constexpr const char* NAN_MARKER = "__nan__";
inline constexpr const char* POS_INF_MARKER = "__inf__";
inline constexpr const char* NEG_INF_MARKER = "__-inf__";

// ---- size settings, read from the module at every call (tests and users may rebind them) ----------------------
// Both follow the package's rule for limits: None = no limit, else a non-negative integer.

// Bytes one received message may unpack to; the sender refuses to pack more.
inline constexpr const char* MAX_UNPACKED_SIZE_NAME = "MAX_UNPACKED_SIZE";
inline constexpr long long MAX_UNPACKED_SIZE_DEFAULT = 256ll * 1024 * 1024;
// Objects (every value and map key, containers included) one received message may hold. The byte cap alone
// lets one byte become a 56-byte empty list: 256 MiB of such bytes would ask for 19 GB. 16 Mi objects cost
// about 1 GB at worst and leave room for the bound lists of a large image Box in a space dict.
inline constexpr const char* MAX_UNPACKED_OBJECTS_NAME = "MAX_UNPACKED_OBJECTS";
inline constexpr long long MAX_UNPACKED_OBJECTS_DEFAULT = 16ll * 1024 * 1024;

// The size setting `name` as it stands now; nullopt for None (no limit). Anything but None or a non-negative
// integer raises TypeError or ValueError naming the setting.
std::optional<uint64_t> size_setting(const char* name);

// ---- the Python objects the codec reads ---------------------------------------------------------------------

// Bound once at import and deliberately leaked (a static destroyed at interpreter exit would touch Python after
// it is gone).
struct Refs {
    kx::ModuleGlobals module;  // the codec's own namespace: settings are read from it at call time
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* np_generic = nullptr;
    // Exact NumPy scalar types whose value the packer reads in place (see pack_walk.cpp).
    PyTypeObject *np_bool = nullptr, *np_float16 = nullptr, *np_float32 = nullptr, *np_float64 = nullptr;
    PyTypeObject* np_signed[4] = {};    // int8, int16, int32, int64
    PyTypeObject* np_unsigned[4] = {};  // uint8, uint16, uint32, uint64
    py::object numpy, np_floating, np_dtype, np_frombuffer, np_where, np_inf, np_int64, np_uint8;
    py::object ndarray_tobytes;  // NumPy's own byte dump, never a subclass's override
    py::object ndarray_ravel;    // NumPy's own flattening, likewise
    py::object ext_type, timestamp, format_error, stack_error, extra_data;
    py::object binascii_error, lz4_block_error;
    py::object spaces, Box, Discrete, MultiDiscrete, MultiBinary, Tuple, Dict;
};
Refs& refs();
void bind_refs(py::module_& m);

// ---- walking containers -------------------------------------------------------------------------------------

// Holds one level of the interpreter's recursion guard: deep input raises RecursionError instead of
// overflowing the C stack (every level of a recursive walk is one native frame).
class NestGuard {
public:
    explicit NestGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;
    ~NestGuard() { Py_LeaveRecursiveCall(); }
};

// Calls fn(key, value) for every item of a dict, in the mapping's order: PyDict_Next for a plain dict, items()
// for a subclass (which may keep its own order). Items that are not (key, value) pairs raise TypeError.
template <class F>
void for_each_item(py::handle mapping, F&& fn) {
    PyObject* o = mapping.ptr();
    if (PyDict_CheckExact(o)) {
        const Py_ssize_t size = PyDict_GET_SIZE(o);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            // fn may run Python code that drops the dict's own references: hold ours.
            auto key = py::reinterpret_borrow<py::object>(k);
            auto value = py::reinterpret_borrow<py::object>(v);
            fn(key, value);
        }
        // What Python's own iteration says when the mapping changed under it.
        if (PyDict_GET_SIZE(o) != size) kx::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        return;
    }
    py::object items = mapping.attr("items")();
    for (py::handle pair : items) {
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            throw py::type_error("items() must give (key, value) pairs");
        auto key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0));
        auto value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
        fn(key, value);
    }
}

// Rebuilds a list, tuple or dict with `fn` applied to every item (to every value of a dict), under the
// interpreter's recursion guard; nothing for any other value.
template <class F>
std::optional<py::object> map_container(const py::object& value, F&& fn, const char* where) {
    PyObject* o = value.ptr();
    if (!(PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o))) return std::nullopt;
    NestGuard guard(where);
    if (PyDict_Check(o)) {
        py::dict out;
        for_each_item(value, [&](const py::object& k, const py::object& v) { out[k] = fn(v); });
        return py::object(std::move(out));
    }
    py::list out;
    for (py::handle item : value) out.append(fn(py::reinterpret_borrow<py::object>(item)));
    if (PyTuple_Check(o)) return py::object(py::tuple(out));
    return py::object(std::move(out));
}

// ---- packed message (arrays.cpp, pack_walk.cpp, unpack_build.cpp) -------------------------------------------
py::object _encode_ndarray(py::object value);
py::object _decode_ndarray(py::object value);
py::object _default(py::object value);
py::object _ext_hook(py::object code, py::object data);
py::object convert_ndarrays_to_nested(py::object value);
py::object convert_nested_to_ndarrays(py::object value);
py::str pack_request(py::object payload);
// pack_request's text as its ASCII bytes, for a caller that only writes it out.
py::bytes pack_request_bytes(py::object payload);
py::object unpack_response(py::object packed);
// A large packed map sent on with `drop`'s keys left out and `tail` added, reusing the text of the rest
// (map_splice.cpp).
py::object splice_map(py::object packed, py::object drop, py::dict tail);
// A relay server's forwards of a one-runner request and of its reply, checked but not unpacked (relay_forward.cpp).
void define_relay_forward(py::module_& m);

// ---- slice text (slices.cpp) --------------------------------------------------------------------------------
py::list slice_data(py::object data, py::object ref, py::object tag);
// slice_data(pack_request(payload), ref, tag), frame for frame, without the packed text between them.
py::list pack_slices(py::object payload, py::object ref, py::object tag);

// ---- space dict (spaces.cpp) --------------------------------------------------------------------------------
py::object replace_nans_infs(py::object value);
py::object restore_nans_infs(py::object value);
py::dict _space_to_dict(py::object space);
py::object _space_from_dict(py::object data);
py::object space_to_dict(py::object space);
py::object space_from_dict(py::object data);

// ---- Timeouts and swallow_exc, Python source run in the module (python_parts.cpp) ---------------------------
void define_timeouts(py::module_& m);
void define_swallow_exc(py::module_& m);
// KIND_*, KINDS and KEY_*: the environment requests' kinds and keys (wire_texts.cpp).
void export_wire_vocabulary(py::module_& m);

// Binds the space dict's functions (spaces.cpp).
void define_spaces(py::module_& m);

// Binds the slice text's functions (slices.cpp).
void define_slices(py::module_& m);

// Binds packing, unpacking and splicing packed text (packed_text.cpp).
void define_packed_text(py::module_& m);

// Binds the packed message's array and NumPy scalar conversions (arrays.cpp).
void define_arrays(py::module_& m);

// Publishes the size settings and the codec's fixed wire texts (wire_texts.cpp).
void export_codec_texts(py::module_& m);

}  // namespace kx::codec
