// refs.cpp: the Python objects the codec reads, imported once when the module loads (unguarded, so a missing
// dependency fails the import of the codec itself), and the size settings read from the module at call time.
#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "codec.hpp"
#include "packed.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::codec {

Refs& refs() {
    static Refs* r = new Refs();  // leaked on purpose: see Refs
    return *r;
}

void bind_refs(py::module_& m) {
    Refs& r = refs();
    r.module.bind(m);
    py::module_::import("base64");
    py::module_::import("math");
    py::module_::import("typing");
    py::module_ np = py::module_::import("numpy");
    py::module_ msgpack = py::module_::import("msgpack");
    py::module_ lz4_block = py::module_::import("lz4.block");
    py::module_ spaces = py::module_::import("gymnasium.spaces");
    r.numpy = np;
    r.ndarray = reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr());
    r.np_generic = reinterpret_cast<PyTypeObject*>(np.attr("generic").ptr());
    r.np_floating = np.attr("floating");
    auto type_of = [&](const char* name) { return reinterpret_cast<PyTypeObject*>(np.attr(name).ptr()); };
    r.np_bool = type_of("bool_");
    r.np_float16 = type_of("float16");
    r.np_float32 = type_of("float32");
    r.np_float64 = type_of("float64");
    const char* signed_names[] = {"int8", "int16", "int32", "int64"};
    const char* unsigned_names[] = {"uint8", "uint16", "uint32", "uint64"};
    for (int i = 0; i < 4; ++i) {
        r.np_signed[i] = type_of(signed_names[i]);
        r.np_unsigned[i] = type_of(unsigned_names[i]);
    }
    r.np_dtype = np.attr("dtype");
    r.np_frombuffer = np.attr("frombuffer");
    r.np_where = np.attr("where");
    r.np_inf = np.attr("inf");
    r.np_int64 = np.attr("int64");
    r.np_uint8 = np.attr("uint8");
    r.ndarray_tobytes = np.attr("ndarray").attr("tobytes");
    r.ndarray_ravel = np.attr("ndarray").attr("ravel");
    r.ext_type = msgpack.attr("ExtType");
    r.timestamp = msgpack.attr("Timestamp");
    py::module_ msgpack_exceptions = py::module_::import("msgpack.exceptions");
    r.format_error = msgpack_exceptions.attr("FormatError");
    r.stack_error = msgpack_exceptions.attr("StackError");
    r.extra_data = msgpack_exceptions.attr("ExtraData");
    r.binascii_error = py::module_::import("binascii").attr("Error");
    r.lz4_block_error = lz4_block.attr("LZ4BlockError");
    r.spaces = spaces;
    r.Box = spaces.attr("Box");
    r.Discrete = spaces.attr("Discrete");
    r.MultiDiscrete = spaces.attr("MultiDiscrete");
    r.MultiBinary = spaces.attr("MultiBinary");
    r.Tuple = spaces.attr("Tuple");
    r.Dict = spaces.attr("Dict");
    // pybind11's NumPy table, loaded now rather than inside the first pack.
    py::detail::npy_api::get();
}

namespace {

// The setting's value: the two caps read on every pack and unpack are looked up by interned names.
py::object setting_value(const char* name) {
    PyObject* size_key = KX_NAME(MAX_UNPACKED_SIZE_NAME).ptr();
    PyObject* objects_key = KX_NAME(MAX_UNPACKED_OBJECTS_NAME).ptr();
    PyObject* key = std::strcmp(name, MAX_UNPACKED_SIZE_NAME) == 0      ? size_key
                    : std::strcmp(name, MAX_UNPACKED_OBJECTS_NAME) == 0 ? objects_key
                                                                        : nullptr;
    if (key) {
        PyObject* v = PyDict_GetItemWithError(refs().module.dict().ptr(), key);  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return refs().module(name);  // the module's missing-attribute error when it is gone
}

}  // namespace

std::optional<uint64_t> size_setting(const char* name) {
    py::object value = setting_value(name);
    if (value.is_none()) return std::nullopt;
    PyObject* v = value.ptr();
    int overflow = 0;
    long long n = (PyLong_Check(v) && !PyBool_Check(v)) ? PyLong_AsLongLongAndOverflow(v, &overflow) : -1;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return UINT64_MAX;  // beyond any message
    if (n >= 0 && !overflow) return uint64_t(n);
    kx::raise(PyLong_Check(v) && !PyBool_Check(v) ? PyExc_ValueError : PyExc_TypeError,
              std::string(name) + " must be a non-negative integer, or None for no limit");
}

}  // namespace kx::codec
