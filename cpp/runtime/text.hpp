// text.hpp: text from the network made fit for one console line (no control characters, bounded length).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/pybind.hpp"

namespace kx {

// str(value) without C0, DEL and C1 control characters (a server or peer could otherwise move the
// cursor, clear the screen or hide text), cut to `limit` characters with a marker of what was cut
// (limit 0: no cut). With `keep_newlines`, line breaks stay (a warning's text may have several lines).
inline py::str printable(py::handle value, size_t limit = 0, bool keep_newlines = false) {
    py::str s = py::str(value);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if ((c < 0x20 && !(keep_newlines && c == '\n')) || (c >= 0x7f && c < 0xa0)) continue;
        out.push_back(c);
    }
    size_t cut = 0;
    if (limit && out.size() > limit) {
        cut = out.size() - limit;
        out.resize(limit);
    }
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    py::str result = py::reinterpret_steal<py::str>(r);
    if (cut) result = py::str(result + py::str("...(+" + std::to_string(cut) + ")"));
    return result;
}

// str(value) as a C++ string.
inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// str(value) as a C++ string, for texts shown while something else has failed: a value whose
// __str__ raises is named by its type instead.
inline std::string safe_text(py::handle value) {
    try {
        return py::str(value).cast<std::string>();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    return std::string("<") + Py_TYPE(value.ptr())->tp_name + " whose text cannot be shown>";
}

// printable(value, limit) as a C++ string, for texts built up in C++ before they are raised.
inline std::string printable_text(py::handle value, size_t limit = 0) {
    return printable(value, limit).cast<std::string>();
}

// True when every byte of `text` is below 0x80. Received relay texts are whole messages of several
// hundred kilobytes checked on every read: 64 bytes a round in vector registers (the compiler's
// vector types, so SSE2, AVX or NEON alike), ORed together and tested once per round; loads go
// straight into registers, never through a copy on the stack.
inline bool all_ascii(std::string_view text) {
    typedef uint64_t Lanes __attribute__((vector_size(16)));
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
    const char* p = text.data();
    size_t n = text.size(), i = 0;
    for (; i + 64 <= n; i += 64) {
        Lanes a, b, c, d;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 16, 16);
        std::memcpy(&c, p + i + 32, 16);
        std::memcpy(&d, p + i + 48, 16);
        Lanes any = a | b | c | d;
        if ((any[0] | any[1]) & HIGH_BITS) return false;
    }
    uint64_t tail = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        tail |= w;
    }
    for (; i < n; ++i) tail |= static_cast<unsigned char>(p[i]);
    return (tail & HIGH_BITS) == 0;
}

}  // namespace kx
