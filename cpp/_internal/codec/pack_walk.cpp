// pack_walk.cpp: the packing walk: MessagePack written straight from the Python objects, with the array and
// NumPy-scalar conversion fused into the same walk, then pack_request's size checks and byte passes.
#include "packed.hpp"

namespace kx::codec {
namespace {

using wire::Bytes;
using wire::MSGPACK_MAX_LENGTH;

class Packer {
public:
    explicit Packer(Bytes& out) : out_(out), mp_(out) {}

    // Writes the payload; returns the objects a reader will build from it, counted as the reader counts them
    // (the payload, then every element and every map key and value).
    uint64_t pack(PyObject* payload) {
        walked(payload, 0);
        return objects_;
    }

private:
    // A value in a place that the array conversion walks: the payload itself, a list or tuple element, a dict
    // value.
    void walked(PyObject* o, int depth) {
        PyTypeObject* t = Py_TYPE(o);
        // Common leaves first: exact builtins that the conversion passes through unchanged.
        if (o == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
            t == &PyBytes_Type)
            return raw(o, depth);
        if (depth > PACK_NEST_LIMIT) kx::raise(PyExc_ValueError, "recursion limit exceeded");
        if (is_ndarray(o)) return array_dict(o, depth);
        if (PyList_Check(o)) return list(o, depth, true);
        if (PyTuple_Check(o)) return tuple(o, depth, true);
        if (PyDict_Check(o)) return dict(o, depth, true);
        if (is_np_generic(o)) {
            if (numpy_scalar(o)) return;
            py::object v = item_of(o);
            return raw(v.ptr(), depth);
        }
        raw(o, depth);
    }

    // A value as MessagePack sees it: map keys, and everything the conversion leaves alone.
    void raw(PyObject* o, int depth) {
        if (depth > PACK_NEST_LIMIT) kx::raise(PyExc_ValueError, "recursion limit exceeded");
        if (native(o, depth)) return;
        // The fallback hook, fused: arrays become the array extension, NumPy scalars their item().
        if (is_ndarray(o)) return array_ext(o);
        if (is_np_generic(o)) {
            py::object replaced = item_of(o);
            if (native(replaced.ptr(), depth, /*after_default=*/true)) return;
            PyErr_Format(PyExc_TypeError, "can not serialize '%.200s' object", Py_TYPE(replaced.ptr())->tp_name);
            throw py::error_already_set();
        }
        PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject*>(Py_TYPE(o)));
        throw py::error_already_set();
    }

    // The types MessagePack writes without the fallback hook, in the Python packer's order of tests; false for
    // any other value.
    bool native(PyObject* o, int depth, bool after_default = false) {
        if (o == Py_None) return mp_.pack_nil(), true;
        if (PyBool_Check(o)) return (o == Py_True ? mp_.pack_true() : mp_.pack_false()), true;
        if (PyLong_Check(o)) return integer(o, after_default), true;
        if (PyFloat_Check(o)) return mp_.pack_float64(PyFloat_AS_DOUBLE(o)), true;
        if (PyBytes_Check(o)) return bin(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)), "bytes"), true;
        if (PyByteArray_Check(o) || PyMemoryView_Check(o)) {
            HeldBuffer view(o);
            return bin(view.data(), view.size(), Py_TYPE(o)->tp_name), true;
        }
        if (PyUnicode_Check(o)) return str(o), true;
        if (PyDict_Check(o)) return dict(o, depth, false), true;
        if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(refs().ext_type.ptr()))) return ext_object(o), true;
        if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(refs().timestamp.ptr())) return timestamp(o), true;
        if (PyList_Check(o)) return list(o, depth, false), true;
        if (PyTuple_Check(o)) return tuple(o, depth, false), true;
        return false;
    }

    void integer(PyObject* o, bool after_default) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) return void(mp_.pack_int64(v));
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return void(mp_.pack_uint64(u));
            PyErr_Clear();
        }
        if (after_default) kx::raise(PyExc_OverflowError, "Integer value out of range");
        // A TypeError as the fallback hook raises, but saying why: the bare type ("<class 'int'>") reads as if
        // integers could not be sent at all.
        long bits = py::reinterpret_borrow<py::object>(o).attr("bit_length")().cast<long>();
        std::string text = "an int of " + std::to_string(bits) + " bits (" + (overflow < 0 ? "negative" : "positive") +
                           ") cannot be packed: MessagePack integers range from -2**63 to 2**64-1";
        kx::raise(PyExc_TypeError, text.c_str());
    }

    // The common exact NumPy scalar types travel tagged (NUMPY_SCALAR_EXT_CODE), so they come back with their
    // dtype; false for the others, which go as their item(). Map keys never come here: they keep the item().
    bool numpy_scalar(PyObject* o) {
        uint8_t data[NUMPY_SCALAR_EXT_MAX];
        size_t n = numpy_scalar_ext(o, data);
        if (!n) return false;
        mp_.pack_ext(n, int8_t(NUMPY_SCALAR_EXT_CODE));
        out_.append(data, n);
        return true;
    }

    // ---- leaves ----

    void bin(const void* data, size_t n, const char* what) {
        if (n > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, std::string(what) + " object is too large");
        mp_.pack_bin(uint32_t(n));
        copy_bytes(out_.extend(n), data, n);
    }

    void str(PyObject* o) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) throw py::error_already_set();
        if (size_t(n) > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, "String is too large");
        mp_.pack_str(uint32_t(n));
        out_.append(s, size_t(n));
    }

    // An ExtType (or subclass) is a tuple of code and data; a subclass may have built it with any contents.
    void ext_object(PyObject* o) {
        if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2)
            kx::raise(PyExc_TypeError, "ExtType must hold exactly a code and data");
        PyObject* code = PyTuple_GET_ITEM(o, 0);
        PyObject* data = PyTuple_GET_ITEM(o, 1);
        if (!PyLong_Check(code) || !PyBytes_Check(data))
            kx::raise(PyExc_TypeError, "ExtType needs an int code and bytes data");
        long c = PyLong_AsLong(code);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (c < -128 || c > 127) kx::raise(PyExc_ValueError, "ExtType code out of range");
        ext(int8_t(c), PyBytes_AS_STRING(data), size_t(PyBytes_GET_SIZE(data)), "ExtType data");
    }

    void timestamp(PyObject* o) {
        py::object data = steal(PyObject_CallMethodNoArgs(o, KX_NAME("to_bytes").ptr()));
        if (!PyBytes_Check(data.ptr())) kx::raise(PyExc_TypeError, "Timestamp.to_bytes gave no bytes");
        ext(int8_t(TIMESTAMP_EXT_CODE), PyBytes_AS_STRING(data.ptr()), size_t(PyBytes_GET_SIZE(data.ptr())),
            "Timestamp");
    }

    void ext(int8_t code, const void* data, size_t n, const char* what) {
        if (n > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, std::string(what) + " is too large");
        mp_.pack_ext(n, code);
        copy_bytes(out_.extend(n), data, n);
    }

    // ---- containers ----

    void list(PyObject* o, int depth, bool walk) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        array_header(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i >= PyList_GET_SIZE(o)) break;  // shrunk by Python code the walk ran: reported below
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
            walk ? walked(item.ptr(), depth + 1) : raw(item.ptr(), depth + 1);
        }
        if (PyList_GET_SIZE(o) != n) kx::raise(PyExc_RuntimeError, "list changed size during packing");
    }

    // A tuple is the tuple extension around the array of its elements. The extension's head announces the
    // length of data not yet written: room for the longest head is kept, the elements written after it, and
    // the smallest head (as every MessagePack writer picks) then put right before them, the bytes closed up.
    void tuple(PyObject* o, int depth, bool walk) {
        const size_t at = out_.size();
        out_.extend(mp::MP_HEAD_MAX);
        const size_t body = out_.size();
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        array_header(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(o, i);
            walk ? walked(item, depth + 1) : raw(item, depth + 1);
        }
        const size_t len = out_.size() - body;
        if (len > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, "tuple is too large");
        uint8_t head[mp::MP_HEAD_MAX];
        const size_t h = ext_head(len, int8_t(TUPLE_EXT_CODE), head);
        uint8_t* base = out_.data() + at;
        std::memmove(base + h, base + mp::MP_HEAD_MAX, len);
        std::memcpy(base, head, h);
        out_.resize(at + h + len);
    }

    // The smallest MessagePack head of an extension of `len` data bytes, written into `head`; its length.
    static size_t ext_head(size_t len, int8_t code, uint8_t* head) {
        size_t h = 0;
        switch (len) {
            case 1:
                head[h++] = mp::MP_FIXEXT1;
                break;
            case 2:
                head[h++] = mp::MP_FIXEXT2;
                break;
            case 4:
                head[h++] = mp::MP_FIXEXT4;
                break;
            case 8:
                head[h++] = mp::MP_FIXEXT8;
                break;
            case 16:
                head[h++] = mp::MP_FIXEXT16;
                break;
            default:
                if (len <= 0xff) {
                    head[h++] = mp::MP_EXT8;
                    head[h++] = uint8_t(len);
                } else if (len <= 0xffff) {
                    head[h++] = mp::MP_EXT16;
                    head[h++] = uint8_t(len >> 8);
                    head[h++] = uint8_t(len);
                } else {
                    head[h++] = mp::MP_EXT32;
                    for (int shift = 24; shift >= 0; shift -= 8) head[h++] = uint8_t(len >> shift);
                }
        }
        head[h++] = uint8_t(code);
        return h;
    }

    void dict(PyObject* o, int depth, bool walk) {
        if (PyDict_CheckExact(o)) {
            Py_ssize_t n = PyDict_GET_SIZE(o);
            map_header(size_t(n));
            Py_ssize_t pos = 0, seen = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) {
                auto key = py::reinterpret_borrow<py::object>(k);
                auto value = py::reinterpret_borrow<py::object>(v);
                map_key(key.ptr(), depth + 1);
                walk ? walked(value.ptr(), depth + 1) : raw(value.ptr(), depth + 1);
                ++seen;
            }
            if (seen != n || PyDict_GET_SIZE(o) != n)
                kx::raise(PyExc_RuntimeError, "dictionary changed size during packing");
            return;
        }
        // A dict subclass may keep its own order (OrderedDict): go through its items(), taken whole first so
        // the header can announce their number.
        py::list pairs;
        for_each_item(o, [&](const py::object& k, const py::object& v) { pairs.append(py::make_tuple(k, v)); });
        Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
        map_header(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
            map_key(PyTuple_GET_ITEM(pair, 0), depth + 1);
            PyObject* value = PyTuple_GET_ITEM(pair, 1);
            walk ? walked(value, depth + 1) : raw(value, depth + 1);
        }
    }

    // A map key, refused when no reader could build it back as a key: a list is read as a list and an
    // array as an array, neither of which a dict can hold, nor a tuple that holds one. Refused here, where
    // the sender still knows which key; otherwise the message would pack and fail at whoever receives it.
    void map_key(PyObject* k, int depth) {
        if (!PyUnicode_CheckExact(k) && !readable_key(k)) {
            py::object shown = steal(PyObject_Repr(k));
            std::string text = std::string("a map key of type ") + Py_TYPE(k)->tp_name +
                               " cannot be sent: it is read back as a list or an array, which cannot be a key (" +
                               kx::printable_text(shown, KEY_SHOWN_LIMIT) + ")";
            kx::raise(PyExc_TypeError, text);
        }
        raw(k, depth);
    }

    bool readable_key(PyObject* k) {
        if (PyList_Check(k) || PyDict_Check(k) || is_ndarray(k)) return false;
        if (PyTuple_Check(k) && !PyObject_TypeCheck(k, reinterpret_cast<PyTypeObject*>(refs().ext_type.ptr()))) {
            NestGuard guard(" while checking a map key");
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
                if (!readable_key(PyTuple_GET_ITEM(k, i))) return false;
        }
        return true;
    }

    void array_header(size_t n) {
        if (n > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, "list is too large");
        objects_ += n;
        mp_.pack_array(uint32_t(n));
    }

    void map_header(size_t n) {
        if (n > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, "dict is too large");
        objects_ += 2 * n;
        mp_.pack_map(uint32_t(n));
    }

    // ---- arrays ----

    // The array dict of an array, written without building it: flag, dtype text, shape, buffer (an object
    // array's buffer is the list of its elements, each walked as a list element is).
    void array_dict(PyObject* o, int depth) {
        auto arr = py::reinterpret_borrow<py::array>(o);
        DtypeFacts facts = dtype_facts(arr.dtype());
        if (!facts.object_items) refuse_as_bytes(facts);
        map_header(4);
        key(ARRAY_FLAG_KEY, sizeof ARRAY_FLAG_KEY - 1);
        mp_.pack_true();
        key(ARRAY_DTYPE_KEY, sizeof ARRAY_DTYPE_KEY - 1);
        mp_.pack_str(uint32_t(facts.text.size()));
        out_.append(facts.text.data(), facts.text.size());
        key(ARRAY_SHAPE_KEY, sizeof ARRAY_SHAPE_KEY - 1);
        py::ssize_t nd = arr.ndim();
        array_header(size_t(nd));
        for (py::ssize_t i = 0; i < nd; ++i) mp_.pack_uint64(uint64_t(arr.shape(i)));
        key(ARRAY_BUFFER_KEY, sizeof ARRAY_BUFFER_KEY - 1);
        if (facts.object_items) {
            py::list items = object_items(arr);
            return list(items.ptr(), depth + 1, true);
        }
        const size_t n = size_t(arr.nbytes());
        if (n > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, "array object is too large");
        mp_.pack_bin(uint32_t(n));
        write_c_order(arr, out_.extend(n));
    }

    void array_ext(PyObject* o) {
        auto arr = py::reinterpret_borrow<py::array>(o);
        refuse_as_bytes(dtype_facts(arr.dtype()));
        const size_t n = size_t(arr.nbytes());
        if (n > MSGPACK_MAX_LENGTH) kx::raise(PyExc_ValueError, "array is too large");
        mp_.pack_ext(n, int8_t(ARRAY_EXT_CODE));
        write_c_order(arr, out_.extend(n));
    }

    void key(const char* s, size_t n) {
        mp_.pack_str(uint32_t(n));
        out_.append(s, n);
    }

    Bytes& out_;
    wire::MsgpackWriter mp_;
    uint64_t objects_ = 1;  // the payload itself
};

// A payload that every receiver would refuse is refused here, where the caller can still see why.
void refuse_what_receivers_refuse(size_t bytes, uint64_t objects) {
    std::optional<uint64_t> max_bytes = size_setting(MAX_UNPACKED_SIZE_NAME);
    if (max_bytes && bytes > *max_bytes)
        kx::raise(PyExc_ValueError, "payload packs to " + std::to_string(bytes) + " bytes, more than the " +
                                        std::to_string(*max_bytes) + " that a receiver unpacks (" +
                                        MAX_UNPACKED_SIZE_NAME + ")");
    std::optional<uint64_t> max_objects = size_setting(MAX_UNPACKED_OBJECTS_NAME);
    if (max_objects && objects > *max_objects)
        kx::raise(PyExc_ValueError, "payload holds " + std::to_string(objects) + " objects, more than the " +
                                        std::to_string(*max_objects) + " that a receiver builds (" +
                                        MAX_UNPACKED_OBJECTS_NAME + ")");
}

}  // namespace

void pack_payload(py::handle payload, Bytes& out) {
    uint64_t objects = Packer(out).pack(payload.ptr());
    refuse_what_receivers_refuse(out.size(), objects);
}

py::str pack_request(py::object payload) {
    Scratch mp(512);
    pack_payload(payload, *mp);
    return compress_to_text(*mp);
}

py::bytes pack_request_bytes(py::object payload) {
    Scratch mp(512);
    pack_payload(payload, *mp);
    return compress_to_bytes(*mp);
}

}  // namespace kx::codec
