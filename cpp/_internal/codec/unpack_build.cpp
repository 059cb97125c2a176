// unpack_build.cpp: the unpacking builder: MessagePack read straight back into Python objects, array dicts
// rebuilt as arrays on the way, within the nesting, byte and object limits of one received message.
#include <array>
#include <vector>

#include "msgpack_format.hpp"
#include "packed.hpp"
#include "runtime/objects.hpp"
#include "unpack_read.hpp"

namespace kx::codec {
namespace {

// Map keys repeat from message to message ("observation", "reward", ...): short ASCII keys are kept as ready
// text objects, so a key costs a table probe instead of an allocation, a UTF-8 decode and a fresh hash on every
// dict insert. Touched only with the GIL held and without a Python call between probe and store; the texts are
// leaked like every cached object here.
class KeyCache {
public:
    // Returns a new reference, or null when the key is not cacheable (the caller decodes it).
    PyObject* get(const uint8_t* s, size_t n) {
        if (n > KEY_CACHE_MAX_LEN) return nullptr;
        uint32_t h = 2166136261u;  // FNV-1a
        for (size_t i = 0; i < n; ++i) {
            if (s[i] & 0x80) return nullptr;
            h = (h ^ s[i]) * 16777619u;
        }
        Entry& e = entries_[h % KEY_CACHE_SLOTS];
        if (e.text && e.len == n && std::memcmp(e.bytes, s, n) == 0) {
            Py_INCREF(e.text);
            return e.text;
        }
        PyObject* text = PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, Py_ssize_t(n));
        if (!text) return nullptr;
        PyUnicode_InternInPlace(&text);
        Py_XDECREF(e.text);
        e.text = text;
        e.len = n;
        std::memcpy(e.bytes, s, n);
        Py_INCREF(text);
        return text;
    }

private:
    struct Entry {
        PyObject* text = nullptr;
        size_t len = 0;
        uint8_t bytes[KEY_CACHE_MAX_LEN];
    };
    std::array<Entry, KEY_CACHE_SLOTS> entries_{};
};
KeyCache& key_cache() {
    static auto* c = new KeyCache();
    return *c;
}

class Unpacker {
public:
    // `max_objects`: how many objects (every value and every map key, containers included) the message may
    // make; nullopt for no limit.
    Unpacker(const uint8_t* p, size_t n, std::optional<uint64_t> max_objects)
        : p_(p), end_(p + n), cap_(max_objects), objects_left_(max_objects ? *max_objects : UINT64_MAX) {}

    size_t remaining() const { return size_t(end_ - p_); }
    const uint8_t* position() const { return p_; }

    // The whole message: one value.
    py::object read_message() {
        charge(1);
        return read(0);
    }

    // The whole input as a tuple extension's data.
    py::object read_tuple_data() { return tuple(remaining(), 0); }

private:
    py::object read(int depth) {
        const uint8_t b = u8();
        const mp::MpType& t = mp::MP_TYPES[b];
        switch (t.family) {
            case mp::MpFamily::Bin:
                return bin(length(t));
            case mp::MpFamily::Ext:
                return ext(length(t), depth);
            case mp::MpFamily::Array:
                return array(length(t), depth);
            case mp::MpFamily::Map:
                return map(length(t), depth);
            case mp::MpFamily::NeverUsed:
                PyErr_SetNone(refs().format_error.ptr());
                throw py::error_already_set();
            default:
                return scalar(b, t);
        }
    }

    // ---- bytes ----

    [[noreturn]] void incomplete() { kx::raise(PyExc_ValueError, "Unpack failed: incomplete input"); }
    void need(size_t n) {
        if (remaining() < n) incomplete();
    }
    uint8_t u8() {
        need(1);
        return *p_++;
    }
    // The big-endian unsigned number in the next `width` bytes (up to 8).
    uint64_t be(size_t width) {
        need(width);
        uint64_t v = mp::big_endian(p_, width);
        p_ += width;
        return v;
    }
    // The size of a value of type `t`: its length field read, or the size its type byte gives.
    size_t length(const mp::MpType& t) { return t.length_field ? size_t(be(t.length_field)) : t.size; }

    // ---- leaves ----

    // Nil, a bool, a number or a str, made by the reader the relay forwards share (unpack_read.hpp). Its body, after
    // the head just read, is none, a number's bytes or a str's text.
    py::object scalar(uint8_t b, const mp::MpType& t) {
        const size_t n = length(t);
        need(n);
        py::object value = scalar_object(b, t, p_, n);
        p_ += n;
        return value;
    }
    py::object bin(size_t n) {
        need(n);
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p_), Py_ssize_t(n));
        p_ += n;
        return steal(b);
    }
    py::object ext(size_t n, int depth) {
        auto code = int8_t(u8());
        if (code == TUPLE_EXT_CODE) return tuple(n, depth);
        py::object data = bin(n);
        if (code == TIMESTAMP_EXT_CODE)
            return steal(PyObject_CallMethodOneArg(refs().timestamp.ptr(), KX_NAME("from_bytes").ptr(), data.ptr()));
        return _ext_hook(py::int_(int(code)), data);
    }

    // ---- containers ----

    // Every container is checked before it is made: its nesting, its announced length against the bytes that
    // remain (each element takes at least one), and its elements against the objects the message may still make.
    void enter(int depth, size_t elements, size_t min_bytes) {
        if (depth >= UNPACK_NEST_LIMIT) {
            PyErr_SetString(refs().stack_error.ptr(), "Unpack failed: nesting too deep");
            throw py::error_already_set();
        }
        if (min_bytes > remaining()) incomplete();
        charge(elements);
    }

    void charge(uint64_t n) {
        if (n <= objects_left_) {
            objects_left_ -= n;
            return;
        }
        kx::raise(PyExc_ValueError, "packed message holds more than " + std::to_string(*cap_) +
                                        " objects, the limit (" + MAX_UNPACKED_OBJECTS_NAME + ")");
    }

    py::object array(size_t n, int depth) {
        enter(depth, n, n);
        py::object list = steal(PyList_New(Py_ssize_t(n)));
        for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), read(depth + 1).release().ptr());
        return list;
    }

    // The tuple extension's `n` data bytes: exactly one array, read in place as a list is, at the depth of
    // the extension itself. Its length fields are read against the extension's end, so a length that lies
    // reaches no byte beyond it.
    py::object tuple(size_t n, int depth) {
        need(n);
        const uint8_t* outer_end = end_;
        const uint8_t* data_end = p_ + n;
        if (n == 0 || mp::MP_TYPES[*p_].family != mp::MpFamily::Array)
            kx::raise(PyExc_ValueError, "Unpack failed: a tuple extension must hold one array");
        end_ = data_end;
        const size_t len = length(mp::MP_TYPES[u8()]);
        enter(depth, len, len);
        py::object tuple = steal(PyTuple_New(Py_ssize_t(len)));
        for (size_t i = 0; i < len; ++i) PyTuple_SET_ITEM(tuple.ptr(), Py_ssize_t(i), read(depth + 1).release().ptr());
        if (p_ != data_end) kx::raise(PyExc_ValueError, "Unpack failed: a tuple extension holds more than its array");
        end_ = outer_end;
        return tuple;
    }

    py::object map(size_t n, int depth) {
        enter(depth, 2 * n, 2 * n);
        if (n == 4) {
            if (py::object arr = packed_array()) return arr;
        }
        py::object dict = steal(PyDict_New());
        for (size_t i = 0; i < n; ++i) {
            py::object key = read_key(depth + 1);
            py::object value = read(depth + 1);
            if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        // An array dict of any other layout: the general rebuild, with its errors. Any true flag counts.
        PyObject* flag = PyDict_GetItemWithError(dict.ptr(), KX_NAME(ARRAY_FLAG_KEY).ptr());
        if (!flag) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return dict;
        }
        return kx::truthy(flag) ? _decode_ndarray(dict) : dict;
    }

    py::object read_key(int depth) {
        if (remaining() >= 1 && mp::is_fixstr(*p_)) {
            size_t n = mp::MP_TYPES[*p_].size;
            if (remaining() >= 1 + n) {
                if (PyObject* text = key_cache().get(p_ + 1, n)) {
                    p_ += 1 + n;
                    return py::reinterpret_steal<py::object>(text);
                }
                if (PyErr_Occurred()) throw py::error_already_set();
            }
        }
        return read(depth);
    }

    // ---- the array dict, fast ----

    // The array dict exactly as the packer writes it, read without building the dict or a bytes object: the
    // element bytes are copied once, from the unpacked message into the new array. Returns a null object, with
    // the position unchanged, for any other layout; the caller then reads the map in general.
    py::object packed_array() {
        const uint8_t* start = p_;
        ArrayHeader h;
        py::object arr;
        if (read_array_header(&p_, end_, &h)) arr = build_array(h);
        if (!arr) p_ = start;
        return arr;
    }

    // The array of a header whose dtype NumPy takes and whose buffer holds exactly its elements; null otherwise.
    py::object build_array(const ArrayHeader& h) {
        py::object dt = array_dtype(h);
        if (!dt) return {};
        charge(h.nd);  // the shape's elements, as the packer counted them
        py::array arr(py::reinterpret_borrow<py::dtype>(dt),
                      std::vector<py::ssize_t>(h.dims.begin(), h.dims.begin() + h.nd));
        copy_bytes(arr.mutable_data(), p_, h.buffer_len);
        p_ += h.buffer_len;
        return arr;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    std::optional<uint64_t> cap_;
    uint64_t objects_left_;
};

// Decoding errors are data errors. The relay's caller retries RuntimeError as a lost connection, so a
// RuntimeError out of decoding (NumPy's or the interpreter's, RecursionError and NotImplementedError included)
// leaves as ValueError, the original as its context.
[[noreturn]] void reraise_as_data_error(py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    py::object original = e.value();
    kx::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                               "packed message could not be decoded: " + py::str(original).cast<std::string>()),
                           original);
}

}  // namespace

py::object tuple_from_ext(py::handle data) {
    try {
        HeldBuffer bytes(data.ptr());
        Unpacker reader(static_cast<const uint8_t*>(bytes.data()), bytes.size(),
                        size_setting(MAX_UNPACKED_OBJECTS_NAME));
        return reader.read_tuple_data();
    } catch (py::error_already_set& e) {
        reraise_as_data_error(e);
    }
}

py::object unpack_response(py::object packed) {
    try {
        Scratch plain(0);
        text_to_msgpack(packed.ptr(), *plain);
        Unpacker reader(plain->data(), plain->size(), size_setting(MAX_UNPACKED_OBJECTS_NAME));
        py::object result = reader.read_message();
        if (reader.remaining()) {
            py::bytes extra(reinterpret_cast<const char*>(reader.position()), reader.remaining());
            PyErr_SetObject(refs().extra_data.ptr(), py::make_tuple(result, extra).ptr());
            throw py::error_already_set();
        }
        return result;
    } catch (py::error_already_set& e) {
        reraise_as_data_error(e);
    }
}

}  // namespace kx::codec
