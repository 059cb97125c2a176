// arrays.cpp: NumPy arrays in packed messages: dtype facts, byte dumps, the array dict and the array extension,
// the two MessagePack hooks and the conversion walkers.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "packed.hpp"
#include "runtime/objects.hpp"

namespace kx::codec {
namespace {

// ---- dtype facts, cached by dtype object ------------------------------------------------------------------------
// str(dtype) each time would be most of the cost of a small array. Entries hold a reference, so a cached pointer
// can never be reused by another dtype; only dtypes without fields are cached, because the field names of a
// structured dtype can be reassigned and would change its text.
struct DtypeCacheEntry {
    PyObject* dtype = nullptr;
    DtypeFacts facts;
};
std::array<DtypeCacheEntry, DTYPE_CACHE_SIZE>& dtype_cache() {
    static auto* c = new std::array<DtypeCacheEntry, DTYPE_CACHE_SIZE>();
    return *c;
}

// dtype objects by their text, for the reader; same rules as above.
struct TextDtypeEntry {
    std::string text;
    PyObject* dtype = nullptr;
};
std::array<TextDtypeEntry, DTYPE_CACHE_SIZE>& text_dtype_cache() {
    static auto* c = new std::array<TextDtypeEntry, DTYPE_CACHE_SIZE>();
    return *c;
}

// NumPy's byte dump in C order, checked to be bytes.
py::object tobytes_c(const py::array& arr) {
    py::object b =
        steal(PyObject_CallFunctionObjArgs(refs().ndarray_tobytes.ptr(), arr.ptr(), KX_NAME("C").ptr(), nullptr));
    if (!PyBytes_Check(b.ptr())) kx::raise(PyExc_TypeError, "ndarray.tobytes gave no bytes");
    return b;
}

py::tuple shape_of(const py::array& arr) {
    py::tuple shape(arr.ndim());
    for (py::ssize_t i = 0; i < arr.ndim(); ++i) shape[size_t(i)] = py::int_(arr.shape(i));
    return shape;
}

}  // namespace

DtypeFacts dtype_facts(const py::dtype& dt) {
    auto& cache = dtype_cache();
    for (const auto& e : cache) {
        if (!e.dtype) break;
        if (e.dtype == dt.ptr()) return e.facts;
    }
    DtypeFacts f;
    f.text = py::str(dt).cast<std::string>();
    f.has_object = (dt.flags() & NPY_ITEM_HASOBJECT_FLAG) != 0;
    f.object_items = dt.kind() == 'O' && !dt.has_fields();
    py::object rebuilt = dtype_from_text(f.text.data(), f.text.size());
    f.readable = rebuilt && rebuilt.equal(dt);
    if (!dt.has_fields()) {
        for (auto& e : cache) {
            if (e.dtype == dt.ptr()) break;
            if (!e.dtype) {
                e.dtype = dt.inc_ref().ptr();
                e.facts = f;
                break;
            }
        }
    }
    return f;
}

void refuse_as_bytes(const DtypeFacts& f) {
    if (!f.readable)
        kx::raise(PyExc_TypeError, "an array of dtype " + f.text +
                                       " cannot be packed: no receiver can rebuild that dtype from its text "
                                       "(structured and sub-array dtypes do not travel)");
    if (f.has_object) kx::raise(PyExc_TypeError, "arrays of Python objects cannot be packed (dtype " + f.text + ")");
}

py::object dtype_from_text(const char* s, size_t n) {
    auto& cache = text_dtype_cache();
    for (const auto& e : cache) {
        if (!e.dtype) break;
        if (e.text.size() == n && std::memcmp(e.text.data(), s, n) == 0)
            return py::reinterpret_borrow<py::object>(e.dtype);
    }
    PyObject* text = PyUnicode_DecodeUTF8(s, Py_ssize_t(n), nullptr);
    if (!text) {
        PyErr_Clear();
        return {};
    }
    PyObject* dt = PyObject_CallOneArg(refs().np_dtype.ptr(), text);
    Py_DECREF(text);
    if (!dt) {
        PyErr_Clear();
        return {};
    }
    auto obj = py::reinterpret_steal<py::object>(dt);
    if (!py::reinterpret_borrow<py::dtype>(dt).has_fields()) {
        for (auto& e : cache) {
            if (e.dtype && e.text.size() == n && std::memcmp(e.text.data(), s, n) == 0) break;
            if (!e.dtype) {
                e.text.assign(s, n);
                e.dtype = obj.inc_ref().ptr();
                break;
            }
        }
    }
    return obj;
}

void write_c_order(const py::array& arr, uint8_t* dst) {
    if (arr.flags() & py::array::c_style) {
        // NumPy refuses to resize an array that more than its owner references, and the caller holds one: its
        // bytes stay put while they are copied without the GIL.
        copy_bytes(dst, arr.data(), size_t(arr.nbytes()));
        return;
    }
    if (arr.size() == 0) return;
    // Strided: a transposed or sliced view (a vector environment's observations are often the transpose of
    // its state). Copied with the GIL held, the last axis innermost, signed strides (a reversed view steps back).
    const py::ssize_t nd = arr.ndim();
    const size_t item = size_t(arr.itemsize());
    const py::ssize_t* shape = arr.shape();
    const py::ssize_t* strides = arr.strides();
    const char* base = static_cast<const char*>(arr.data());
    const py::ssize_t inner = shape[nd - 1];
    const py::ssize_t inner_stride = strides[nd - 1];
    std::vector<py::ssize_t> index(size_t(nd), 0);
    for (;;) {
        const char* row = base;
        for (py::ssize_t d = 0; d + 1 < nd; ++d) row += index[size_t(d)] * strides[d];
        if (inner_stride == py::ssize_t(item)) {
            std::memcpy(dst, row, size_t(inner) * item);
            dst += size_t(inner) * item;
        } else {
            for (py::ssize_t i = 0; i < inner; ++i, dst += item) std::memcpy(dst, row + i * inner_stride, item);
        }
        py::ssize_t d = nd - 2;
        for (; d >= 0; --d) {
            if (++index[size_t(d)] < shape[d]) break;
            index[size_t(d)] = 0;
        }
        if (d < 0) return;
    }
}

py::bytes array_tobytes(const py::array& arr) { return py::reinterpret_steal<py::bytes>(tobytes_c(arr).release()); }

// ---- object arrays --------------------------------------------------------------------------------------------

py::list object_items(const py::array& arr) {
    // NumPy's own ravel (a subclass's could hand back anything) copies only a strided array; the flat array's
    // elements are then object pointers in C order, each read while the flat array holds it.
    py::object raveled = steal(PyObject_CallOneArg(refs().ndarray_ravel.ptr(), arr.ptr()));
    if (!is_ndarray(raveled.ptr())) kx::raise(PyExc_TypeError, "ndarray.ravel gave no array");
    auto flat = py::reinterpret_borrow<py::array>(raveled);
    if (flat.ndim() != 1 || !(flat.flags() & py::array::c_style) || flat.itemsize() != py::ssize_t(sizeof(PyObject*)) ||
        !dtype_facts(flat.dtype()).object_items)
        kx::raise(PyExc_TypeError, "ndarray.ravel gave no flat object array");
    const py::ssize_t n = flat.size();
    auto* items = static_cast<PyObject* const*>(flat.data());
    py::list out(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i] ? items[i] : Py_None;  // NumPy reads a null slot as None
        PyList_SET_ITEM(out.ptr(), i, py::reinterpret_borrow<py::object>(item).release().ptr());
    }
    return out;
}

namespace {

// The shape of an object array dict: a list or tuple of at most MAX_ARRAY_DIMS non-negative integers whose
// product is `count`.
std::vector<py::ssize_t> object_shape(py::handle shape, size_t count) {
    if (!(PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())))
        kx::raise(PyExc_ValueError, "an object array's shape must be a list of sizes");
    std::vector<py::ssize_t> dims;
    uint64_t product = 1;
    for (py::handle d : shape) {
        if (!PyLong_Check(d.ptr())) kx::raise(PyExc_ValueError, "an object array's shape must be a list of sizes");
        if (dims.size() == MAX_ARRAY_DIMS) kx::raise(PyExc_ValueError, "an object array has more than 32 dimensions");
        long long v = PyLong_AsLongLong(d.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        if (v < 0) kx::raise(PyExc_ValueError, "an object array's sizes must be non-negative integers");
        // Saturates: a product past the item count cannot match it anyway.
        product = (v && product > uint64_t(PY_SSIZE_T_MAX) / uint64_t(v)) ? uint64_t(PY_SSIZE_T_MAX) + 1
                                                                          : product * uint64_t(v);
        dims.push_back(py::ssize_t(v));
    }
    if (product != count)
        kx::raise(PyExc_ValueError, "an object array's shape does not match its " + std::to_string(count) + " items");
    return dims;
}

}  // namespace

py::object object_array_from_items(py::handle dtype_text, py::handle shape, py::handle items) {
    py::object dt_obj;
    if (PyUnicode_Check(dtype_text.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(dtype_text.ptr(), &n);
        if (!s) throw py::error_already_set();
        dt_obj = dtype_from_text(s, size_t(n));
    }
    if (!dt_obj || !dtype_facts(py::reinterpret_borrow<py::dtype>(dt_obj)).object_items)
        kx::raise(PyExc_ValueError, "an array dict whose buffer is a list must be of the object dtype");
    const auto n = size_t(PyList_GET_SIZE(items.ptr()));
    std::vector<py::ssize_t> dims = object_shape(shape, n);
    // np.empty of the object dtype holds None in every slot: each is replaced by its item, in C order.
    py::object shape_tuple = py::tuple(py::cast(dims));
    auto arr =
        py::reinterpret_steal<py::array>(refs().numpy.attr("empty")(shape_tuple, py::arg("dtype") = dt_obj).release());
    auto** slots = static_cast<PyObject**>(arr.mutable_data());
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), Py_ssize_t(i));
        Py_INCREF(item);
        Py_XSETREF(slots[i], item);
    }
    return arr;
}

// ---- the module functions -----------------------------------------------------------------------------------

py::object _encode_ndarray(py::object value) {
    if (!is_ndarray(value.ptr())) return value;
    auto arr = py::reinterpret_borrow<py::array>(value);
    DtypeFacts facts = dtype_facts(arr.dtype());
    py::dict d;
    d[KX_NAME(ARRAY_FLAG_KEY)] = py::bool_(true);
    d[KX_NAME(ARRAY_DTYPE_KEY)] = py::str(facts.text);
    d[KX_NAME(ARRAY_SHAPE_KEY)] = shape_of(arr);
    if (facts.object_items) {
        d[KX_NAME(ARRAY_BUFFER_KEY)] = convert_ndarrays_to_nested(object_items(arr));
        return d;
    }
    refuse_as_bytes(facts);
    d[KX_NAME(ARRAY_BUFFER_KEY)] = array_tobytes(arr);
    return d;
}

py::object _decode_ndarray(py::object value) {
    if (!PyDict_Check(value.ptr())) return value;
    // The dict's own lookup (`get`), so subclasses answer as they would in Python; any true value is the flag.
    py::object flag = value.attr(KX_NAME("get"))(KX_NAME(ARRAY_FLAG_KEY));
    if (!kx::truthy(flag)) return value;
    py::object buffer = value[KX_NAME(ARRAY_BUFFER_KEY)];
    if (PyList_Check(buffer.ptr()))
        return object_array_from_items(value[KX_NAME(ARRAY_DTYPE_KEY)], value[KX_NAME(ARRAY_SHAPE_KEY)], buffer);
    py::object dtype = refs().np_dtype(value[KX_NAME(ARRAY_DTYPE_KEY)]);
    py::object arr = refs().np_frombuffer(buffer, py::arg("dtype") = dtype);
    py::object shape = value[KX_NAME(ARRAY_SHAPE_KEY)];
    arr = arr.attr(KX_NAME("reshape"))(shape, py::arg("order") = "C");
    bool writeable = kx::truthy(arr.attr(KX_NAME("flags")).attr(KX_NAME("writeable")));
    bool native = kx::truthy(arr.attr(KX_NAME(ARRAY_DTYPE_KEY)).attr(KX_NAME("isnative")));
    if (writeable && native) return arr;
    return arr.attr(KX_NAME("copy"))();
}

namespace {

// NumPy's scalar objects are a Python object header followed by the C value (NumPy's Py<Type>ScalarObject).
template <class T>
struct NumpyScalar {
    PyObject_HEAD T value;
};

template <class T>
size_t scalar_bytes(PyObject* o, char kind, uint8_t* out) {
    T v = reinterpret_cast<NumpyScalar<T>*>(o)->value;
    out[0] = uint8_t(kind);
    std::memcpy(out + 1, &v, sizeof v);
    if constexpr (std::endian::native == std::endian::big) std::reverse(out + 1, out + 1 + sizeof v);
    return 1 + sizeof v;
}

}  // namespace

size_t numpy_scalar_ext(PyObject* o, uint8_t* out) {
    const Refs& r = refs();
    PyTypeObject* t = Py_TYPE(o);
    if (t == r.np_float32) return scalar_bytes<float>(o, 'f', out);
    if (t == r.np_float64) return scalar_bytes<double>(o, 'f', out);
    // NumPy keeps a float16 as its IEEE half-precision bits (npy_half).
    if (t == r.np_float16) return scalar_bytes<uint16_t>(o, 'f', out);
    if (t == r.np_bool) return scalar_bytes<uint8_t>(o, 'b', out);
    if (t == r.np_signed[3]) return scalar_bytes<int64_t>(o, 'i', out);
    if (t == r.np_signed[2]) return scalar_bytes<int32_t>(o, 'i', out);
    if (t == r.np_signed[1]) return scalar_bytes<int16_t>(o, 'i', out);
    if (t == r.np_signed[0]) return scalar_bytes<int8_t>(o, 'i', out);
    if (t == r.np_unsigned[3]) return scalar_bytes<uint64_t>(o, 'u', out);
    if (t == r.np_unsigned[2]) return scalar_bytes<uint32_t>(o, 'u', out);
    if (t == r.np_unsigned[1]) return scalar_bytes<uint16_t>(o, 'u', out);
    if (t == r.np_unsigned[0]) return scalar_bytes<uint8_t>(o, 'u', out);
    return 0;
}

namespace {

// A new NumPy scalar of `type` holding the little-endian value at `p`, made as NumPy makes its own
// (PyArrayScalar_New: the type's tp_alloc, then the C value written in place). np.frombuffer(...)[0]
// gave the same object for about 20 times the cost, on every reward and info value of a step.
template <class T>
py::object scalar_of(PyTypeObject* type, const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        auto* b = reinterpret_cast<uint8_t*>(&v);
        std::reverse(b, b + sizeof v);
    }
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) throw py::error_already_set();
    reinterpret_cast<NumpyScalar<T>*>(o)->value = v;
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace

py::object numpy_scalar_from_ext(py::handle data) {
    char* s = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &s, &n) < 0) throw py::error_already_set();
    const Refs& r = refs();
    const char kind = n > 0 ? s[0] : '\0';
    const char* v = s + 1;
    switch (kind) {
        case 'b':
            if (n == 2) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(r.np_bool))(v[0] != 0);
            break;
        case 'f':
            if (n == 3) return scalar_of<uint16_t>(r.np_float16, v);
            if (n == 5) return scalar_of<float>(r.np_float32, v);
            if (n == 9) return scalar_of<double>(r.np_float64, v);
            break;
        case 'i':
            if (n == 2) return scalar_of<int8_t>(r.np_signed[0], v);
            if (n == 3) return scalar_of<int16_t>(r.np_signed[1], v);
            if (n == 5) return scalar_of<int32_t>(r.np_signed[2], v);
            if (n == 9) return scalar_of<int64_t>(r.np_signed[3], v);
            break;
        case 'u':
            if (n == 2) return scalar_of<uint8_t>(r.np_unsigned[0], v);
            if (n == 3) return scalar_of<uint16_t>(r.np_unsigned[1], v);
            if (n == 5) return scalar_of<uint32_t>(r.np_unsigned[2], v);
            if (n == 9) return scalar_of<uint64_t>(r.np_unsigned[3], v);
            break;
        default:
            break;
    }
    kx::raise(PyExc_ValueError, "a NumPy scalar extension of " + std::to_string(n) +
                                    " bytes that the codec does not write (kind byte " +
                                    std::to_string(n > 0 ? int(uint8_t(kind)) : -1) + ")");
}

py::object _default(py::object value) {
    if (is_ndarray(value.ptr())) {
        auto arr = py::reinterpret_borrow<py::array>(value);
        refuse_as_bytes(dtype_facts(arr.dtype()));
        return refs().ext_type(ARRAY_EXT_CODE, array_tobytes(arr));
    }
    uint8_t scalar[NUMPY_SCALAR_EXT_MAX];
    if (size_t n = numpy_scalar_ext(value.ptr(), scalar))
        return refs().ext_type(NUMPY_SCALAR_EXT_CODE, py::bytes(reinterpret_cast<const char*>(scalar), Py_ssize_t(n)));
    if (is_np_generic(value.ptr())) return item_of(value.ptr());
    PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    throw py::error_already_set();
}

py::object _ext_hook(py::object code, py::object data) {
    if (code.equal(py::int_(ARRAY_EXT_CODE))) return refs().np_frombuffer(data, py::arg("dtype") = refs().np_uint8);
    if (code.equal(py::int_(NUMPY_SCALAR_EXT_CODE))) return numpy_scalar_from_ext(data);
    if (code.equal(py::int_(TUPLE_EXT_CODE))) return tuple_from_ext(data);
    return refs().ext_type(code, data);
}

py::object convert_ndarrays_to_nested(py::object value) {
    PyObject* o = value.ptr();
    if (is_ndarray(o)) return _encode_ndarray(value);
    if (auto out = map_container(value, convert_ndarrays_to_nested, " while converting arrays")) return *out;
    // The scalars that travel tagged are left for _default, which writes their extension.
    uint8_t scalar[NUMPY_SCALAR_EXT_MAX];
    if (is_np_generic(o) && !numpy_scalar_ext(o, scalar)) return item_of(o);
    return value;
}

py::object convert_nested_to_ndarrays(py::object value) {
    // Bottom up, as the reader builds: an object array dict's items are rebuilt before the array that holds them.
    if (auto out = map_container(value, convert_nested_to_ndarrays, " while converting arrays")) value = *out;
    return _decode_ndarray(value);
}

void define_arrays(py::module_& m) {
    m.def("_encode_ndarray", &_encode_ndarray, "Array dict of a NumPy array; any other value as it is.");
    m.def("_decode_ndarray", &_decode_ndarray, "Array rebuilt from an array dict; any other value as it is.");
    m.def("_default", &_default,
          "MessagePack fallback: arrays to extension 0, the common NumPy scalars to extension 1, others to Python "
          "scalars.");
    m.def("_ext_hook", &_ext_hook,
          "MessagePack extension hook: code 0 to a flat uint8 array, 1 to a NumPy scalar, 2 to a tuple, others to "
          "ExtType.");
    m.def(
        "convert_ndarrays_to_nested", &convert_ndarrays_to_nested,
        "Copy of a payload with arrays as array dicts and the NumPy scalars _default does not tag as Python scalars.");
    m.def("convert_nested_to_ndarrays", &convert_nested_to_ndarrays,
          "Copy of a payload with array dicts rebuilt as arrays.");
}

}  // namespace kx::codec
