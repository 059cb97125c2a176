// unpack_read.hpp: what the unpacking builder (unpack_build.cpp) and the relay forwards' check (relay_forward.cpp)
// read alike: a scalar made as its Python object, and the array dict's head as the packer writes it. Written once,
// so that what the check vouches for is what the builder makes: a copy of either that drifted would let the relay
// forward a message its receiver then refuses, or make another value of it than the full read.
#pragma once

#include <array>

#include "msgpack_format.hpp"
#include "packed.hpp"

namespace kx::codec {

// The object unpack_response makes of a scalar (nil, a bool, an integer, a float or a str) whose type byte is `b`,
// of type `t`, and whose body is the `n` bytes at `body` that follow its head: a number's t.size bytes, a str's
// text, none for the rest. A null object for any other family. The caller has checked that the bytes are there.
inline py::object scalar_object(uint8_t b, const mp::MpType& t, const uint8_t* body, size_t n) {
    switch (t.family) {
        case mp::MpFamily::FixInt:
            return steal(PyLong_FromLong(int8_t(b)));
        case mp::MpFamily::Nil:
            return py::none();
        case mp::MpFamily::False:
            return py::bool_(false);
        case mp::MpFamily::True:
            return py::bool_(true);
        case mp::MpFamily::UInt:
            return steal(PyLong_FromUnsignedLongLong(mp::big_endian(body, t.size)));
        case mp::MpFamily::Int:
            return steal(PyLong_FromLongLong(mp::signed_of(mp::big_endian(body, t.size), t.size)));
        case mp::MpFamily::Float:
            return steal(PyFloat_FromDouble(t.size == 4 ? mp::float32_of(uint32_t(mp::big_endian(body, 4)))
                                                        : mp::float64_of(mp::big_endian(body, 8))));
        case mp::MpFamily::Str:
            return steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(body), Py_ssize_t(n), nullptr));
        default:
            return {};
    }
}

// The array dict exactly as the packer writes it, read up to its buffer.
struct ArrayHeader {
    const char* dtype_text = nullptr;
    size_t dtype_len = 0;
    std::array<py::ssize_t, MAX_ARRAY_DIMS> dims{};
    size_t nd = 0;
    uint64_t count = 1;  // elements
    size_t buffer_len = 0;
};

// The array dict's entries from *p, after its map header: flag (true), dtype text, shape of unsigned integers,
// buffer header, with the buffer's bytes there. False at the first difference, *p then anywhere in between (the
// caller goes back to where it was); on true, *p is at the buffer's first byte.
inline bool read_array_header(const uint8_t** p, const uint8_t* end, ArrayHeader* h) {
    if (!mp::expect_key(p, end, ARRAY_FLAG_KEY, sizeof ARRAY_FLAG_KEY - 1) || end - *p < 1 || **p != mp::MP_TRUE)
        return false;
    ++*p;
    if (!mp::expect_key(p, end, ARRAY_DTYPE_KEY, sizeof ARRAY_DTYPE_KEY - 1) ||
        !mp::read_size(p, end, mp::MpFamily::Str, &h->dtype_len) || size_t(end - *p) < h->dtype_len)
        return false;
    h->dtype_text = reinterpret_cast<const char*>(*p);
    *p += h->dtype_len;
    if (!mp::expect_key(p, end, ARRAY_SHAPE_KEY, sizeof ARRAY_SHAPE_KEY - 1) ||
        !mp::read_size(p, end, mp::MpFamily::Array, &h->nd) || h->nd > MAX_ARRAY_DIMS)
        return false;
    for (size_t i = 0; i < h->nd; ++i) {
        uint64_t d = 0;
        if (!mp::read_uint(p, end, &d) || d > uint64_t(PY_SSIZE_T_MAX)) return false;
        if (d && h->count > uint64_t(PY_SSIZE_T_MAX) / d) return false;
        h->dims[i] = py::ssize_t(d);
        h->count *= d;
    }
    return mp::expect_key(p, end, ARRAY_BUFFER_KEY, sizeof ARRAY_BUFFER_KEY - 1) &&
           mp::read_size(p, end, mp::MpFamily::Bin, &h->buffer_len) && size_t(end - *p) >= h->buffer_len;
}

// The dtype of a header whose dtype text NumPy takes, whose elements are no Python objects, and whose buffer
// holds exactly its elements; a null object otherwise (the map is then read as any map is).
inline py::object array_dtype(const ArrayHeader& h) {
    py::object dt_obj = dtype_from_text(h.dtype_text, h.dtype_len);
    if (!dt_obj) return {};
    auto dt = py::reinterpret_borrow<py::dtype>(dt_obj);
    const uint64_t itemsize = uint64_t(dt.itemsize());
    if ((dt.flags() & NPY_ITEM_HASOBJECT_FLAG) || itemsize == 0 || h.count > uint64_t(PY_SSIZE_T_MAX) / itemsize ||
        h.count * itemsize != h.buffer_len)
        return {};
    return dt_obj;
}

}  // namespace kx::codec
