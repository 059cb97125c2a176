// The packed message: payload -> MessagePack -> one LZ4 block -> base64 text, and back.
// MessagePack is written straight from the Python objects, with the array and NumPy-scalar
// conversion fused into the same walk, and read straight back into Python objects; the byte
// passes (LZ4, base64) run without the GIL on large buffers.
#include "runtime/pybind.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <string>
#include <vector>

#include "codec.hpp"
#include "wire.hpp"

namespace kestrix::codec {
namespace {

using wire::Bytes;

// Nesting limits: the packer's is the Python msgpack packer's; the reader's bounds the C++ stack
// against hostile input (each level is one native frame).
constexpr int kPackNestLimit = 511;
constexpr int kUnpackNestLimit = 1024;
// Below this many bytes, dropping and retaking the GIL costs more than it frees.
constexpr size_t kReleaseGilAbove = 64 * 1024;
constexpr size_t kMaxMsgpackLength = 0xffffffffu;
// Array copies this large run without the GIL too. The source is an array we hold a reference
// to (NumPy refuses to resize it while referenced) or our own buffer; the target is not yet
// visible to any other thread.
constexpr size_t kCopyWithoutGilAbove = 1024 * 1024;

void copy_bytes(void* dst, const void* src, size_t n) {
  if (n > kCopyWithoutGilAbove) {
    py::gil_scoped_release nogil;
    std::memcpy(dst, src, n);
  } else if (n) {
    std::memcpy(dst, src, n);
  }
}

// Keys of the array dict, as text and as the MessagePack bytes the packer writes for them.
constexpr char kFlagKey[] = "is_ndarray";
constexpr char kDtypeKey[] = "dtype";
constexpr char kShapeKey[] = "shape";
constexpr char kBufferKey[] = "buffer";

[[noreturn]] void throw_py() { throw py::error_already_set(); }
[[noreturn]] void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw_py();
}
[[noreturn]] void raise(const py::object& type, const std::string& msg) { raise(type.ptr(), msg); }

py::object steal(PyObject* o) {
  if (!o) throw_py();
  return py::reinterpret_steal<py::object>(o);
}

// Interned attribute and key names, made once and leaked.
struct Names {
  PyObject* item = PyUnicode_InternFromString("item");
  PyObject* tobytes = PyUnicode_InternFromString("tobytes");
  PyObject* to_bytes = PyUnicode_InternFromString("to_bytes");
  PyObject* from_bytes = PyUnicode_InternFromString("from_bytes");
  PyObject* items = PyUnicode_InternFromString("items");
  PyObject* reshape = PyUnicode_InternFromString("reshape");
  PyObject* copy = PyUnicode_InternFromString("copy");
  PyObject* flags = PyUnicode_InternFromString("flags");
  PyObject* writeable = PyUnicode_InternFromString("writeable");
  PyObject* isnative = PyUnicode_InternFromString("isnative");
  PyObject* dtype_attr = PyUnicode_InternFromString("dtype");
  PyObject* shape_attr = PyUnicode_InternFromString("shape");
  PyObject* hasobject = PyUnicode_InternFromString("hasobject");
  PyObject* order_c = PyUnicode_InternFromString("C");
  PyObject* flag_key = PyUnicode_InternFromString(kFlagKey);
  PyObject* dtype_key = PyUnicode_InternFromString(kDtypeKey);
  PyObject* shape_key = PyUnicode_InternFromString(kShapeKey);
  PyObject* buffer_key = PyUnicode_InternFromString(kBufferKey);
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

bool is_ndarray(PyObject* o) { return PyObject_TypeCheck(o, refs().ndarray); }
bool is_np_generic(PyObject* o) { return PyObject_TypeCheck(o, refs().np_generic); }

py::object item_of(PyObject* scalar) { return steal(PyObject_CallMethodNoArgs(scalar, names().item)); }

// NumPy's scalar objects are a Python object header followed by the C value (the layout of
// NumPy's public Py<Type>ScalarObject structs). For the exact common types the packer reads the
// value in place and writes what item() would have given, without building that Python object.
template <class T>
struct NumpyScalar {
  PyObject_HEAD T value;
};
template <class T>
T scalar_value(PyObject* o) {
  return reinterpret_cast<NumpyScalar<T>*>(o)->value;
}

// ---- scratch buffers ---------------------------------------------------------------------
// Every message needs two or three byte buffers as large as itself. Fresh megabyte buffers come
// from the system as new pages each time (faulted in and zeroed, then handed back when freed),
// which costs as much as the compression itself; a few are kept for the next message instead.
// Taken and given back only with the GIL held; used with or without it in between.
class ScratchPool {
 public:
  static constexpr size_t kKeep = 4;
  static constexpr size_t kKeepAtMost = 8 * 1024 * 1024;  // larger buffers go back to the system
  Bytes* take() {
    for (auto& slot : free_) {
      if (slot) {
        Bytes* b = slot;
        slot = nullptr;
        b->resize(0);
        return b;
      }
    }
    return new Bytes();
  }
  void give(Bytes* b) {
    if (b->capacity() <= kKeepAtMost) {
      for (auto& slot : free_) {
        if (!slot) {
          slot = b;
          return;
        }
      }
    }
    delete b;
  }

 private:
  std::array<Bytes*, kKeep> free_{};
};
ScratchPool& scratch_pool() {
  static auto* p = new ScratchPool();
  return *p;
}
class Scratch {
 public:
  explicit Scratch(size_t reserve) : b_(scratch_pool().take()) { b_->reserve(reserve); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { scratch_pool().give(b_); }
  Bytes& operator*() { return *b_; }
  Bytes* operator->() { return b_; }

 private:
  Bytes* b_;
};

// ---- dtype facts, cached by dtype object ------------------------------------------------------
// Arrays of one step share a handful of dtypes; str(dtype) each time would be most of the cost of
// a small array. Entries hold a reference, so a cached pointer can never be reused by another
// dtype; only dtypes without fields are cached, because the field names of a structured dtype
// can be reassigned and would change its text.
struct DtypeFacts {
  std::string text;
  bool has_object = false;
};

constexpr size_t kDtypeCacheSize = 32;
struct DtypeCacheEntry {
  PyObject* dtype = nullptr;
  DtypeFacts facts;
};
std::array<DtypeCacheEntry, kDtypeCacheSize>& dtype_cache() {
  static auto* c = new std::array<DtypeCacheEntry, kDtypeCacheSize>();
  return *c;
}

DtypeFacts dtype_facts(const py::dtype& dt) {
  auto& cache = dtype_cache();
  for (const auto& e : cache) {
    if (!e.dtype) break;
    if (e.dtype == dt.ptr()) return e.facts;
  }
  DtypeFacts f;
  f.text = py::str(dt).cast<std::string>();
  f.has_object = (dt.flags() & 0x01) != 0;  // NPY_ITEM_HASOBJECT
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

// dtype objects by their text, for the reader; same rules as above.
struct TextDtypeEntry {
  std::string text;
  PyObject* dtype = nullptr;
};
std::array<TextDtypeEntry, kDtypeCacheSize>& text_dtype_cache() {
  static auto* c = new std::array<TextDtypeEntry, kDtypeCacheSize>();
  return *c;
}

// Returns a null object (error cleared) when NumPy does not take the text; the caller then takes
// the general path, which raises NumPy's own error.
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

// Arrays of Python objects would travel as the addresses of those objects: meaningless to the
// receiver, which cannot rebuild them, and a leak of this process's memory layout.
void refuse_object_array(const DtypeFacts& f) {
  if (f.has_object)
    raise(PyExc_TypeError, "arrays of Python objects cannot be packed (dtype " + f.text + ")");
}

// The array's bytes in C order: its own memory when it is C-contiguous, else NumPy's tobytes.
struct ArrayBytes {
  const void* data = nullptr;
  size_t size = 0;
  py::object holder;
};
ArrayBytes array_bytes(const py::array& arr) {
  ArrayBytes b;
  if (arr.flags() & py::array::c_style) {
    b.data = arr.data();
    b.size = size_t(arr.nbytes());
  } else {
    b.holder = steal(PyObject_CallMethodOneArg(arr.ptr(), names().tobytes, names().order_c));
    b.data = PyBytes_AS_STRING(b.holder.ptr());
    b.size = size_t(PyBytes_GET_SIZE(b.holder.ptr()));
  }
  return b;
}

py::bytes array_tobytes(const py::array& arr) {
  return py::reinterpret_steal<py::bytes>(
      steal(PyObject_CallMethodOneArg(arr.ptr(), names().tobytes, names().order_c)).release());
}

// ---- writer ---------------------------------------------------------------------------------

class Packer {
 public:
  explicit Packer(Bytes& out) : out_(out) {}

  // A value in a place that the array conversion walks: the payload itself, a list or tuple
  // element, a dict value.
  void walked(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    // Common leaves first: exact builtins that the conversion passes through unchanged.
    if (o == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
        t == &PyUnicode_Type || t == &PyBytes_Type)
      return raw(o, depth);
    if (depth > kPackNestLimit) raise(PyExc_ValueError, "recursion limit exceeded");
    if (is_ndarray(o)) return array_dict(o);
    if (PyList_Check(o)) return list(o, depth, true);
    if (PyTuple_Check(o)) return tuple(o, depth, true);
    if (PyDict_Check(o)) return dict(o, depth, true);
    if (is_np_generic(o)) {
      if (put_numpy_scalar(o)) return;
      py::object v = item_of(o);
      return raw(v.ptr(), depth);
    }
    raw(o, depth);
  }

  bool put_numpy_scalar(PyObject* o) {
    const Refs& r = refs();
    PyTypeObject* t = Py_TYPE(o);
    if (t == r.np_float32) return wire::put_double(out_, scalar_value<float>(o)), true;
    if (t == r.np_float64) return wire::put_double(out_, PyFloat_AS_DOUBLE(o)), true;
    if (t == r.np_bool) return wire::put_bool(out_, scalar_value<uint8_t>(o) != 0), true;
    if (t == r.np_signed[3]) return wire::put_int(out_, scalar_value<int64_t>(o)), true;
    if (t == r.np_signed[2]) return wire::put_int(out_, scalar_value<int32_t>(o)), true;
    if (t == r.np_signed[1]) return wire::put_int(out_, scalar_value<int16_t>(o)), true;
    if (t == r.np_signed[0]) return wire::put_int(out_, scalar_value<int8_t>(o)), true;
    if (t == r.np_unsigned[3]) return wire::put_uint(out_, scalar_value<uint64_t>(o)), true;
    if (t == r.np_unsigned[2]) return wire::put_uint(out_, scalar_value<uint32_t>(o)), true;
    if (t == r.np_unsigned[1]) return wire::put_uint(out_, scalar_value<uint16_t>(o)), true;
    if (t == r.np_unsigned[0]) return wire::put_uint(out_, scalar_value<uint8_t>(o)), true;
    return false;
  }

  // A value as MessagePack sees it (map keys, and everything the conversion leaves alone).
  void raw(PyObject* o, int depth) {
    py::object replaced;  // keeps the fallback hook's result alive
    bool default_used = false;
    for (;;) {
      if (depth > kPackNestLimit) raise(PyExc_ValueError, "recursion limit exceeded");
      if (o == Py_None) return wire::put_nil(out_);
      if (PyBool_Check(o)) return wire::put_bool(out_, o == Py_True);
      if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw_py();
        if (!overflow) return wire::put_int(out_, v);
        if (overflow > 0) {
          unsigned long long u = PyLong_AsUnsignedLongLong(o);
          if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
            return wire::put_uint(out_, u);
          PyErr_Clear();
        }
        if (default_used) raise(PyExc_OverflowError, "Integer value out of range");
        // The fallback hook refuses integers: TypeError carrying the type.
        PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject*>(Py_TYPE(o)));
        throw_py();
      }
      if (PyFloat_Check(o)) return wire::put_double(out_, PyFloat_AS_DOUBLE(o));
      if (PyBytes_Check(o)) return bin(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)), "bytes");
      if (PyByteArray_Check(o))
        return bin(PyByteArray_AS_STRING(o), size_t(PyByteArray_GET_SIZE(o)), "bytearray");
      if (PyUnicode_Check(o)) return str(o);
      if (PyDict_Check(o)) return dict(o, depth, false);
      if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(refs().ext_type.ptr())))
        return ext_object(o);
      if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(refs().timestamp.ptr())) {
        py::object data = steal(PyObject_CallMethodNoArgs(o, names().to_bytes));
        if (!PyBytes_Check(data.ptr())) raise(PyExc_TypeError, "Timestamp.to_bytes gave no bytes");
        wire::put_ext_header(out_, -1, size_t(PyBytes_GET_SIZE(data.ptr())));
        out_.append(PyBytes_AS_STRING(data.ptr()), size_t(PyBytes_GET_SIZE(data.ptr())));
        return;
      }
      if (PyList_Check(o)) return list(o, depth, false);
      if (PyTuple_Check(o)) return tuple(o, depth, false);
      if (PyMemoryView_Check(o)) return memoryview(o);
      if (!default_used) {
        default_used = true;
        // The fallback hook, fused: arrays become extension 0, NumPy scalars their item().
        if (is_ndarray(o)) return array_ext(o);
        if (is_np_generic(o)) {
          replaced = item_of(o);
          o = replaced.ptr();
          continue;
        }
        PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject*>(Py_TYPE(o)));
        throw_py();
      }
      PyErr_Format(PyExc_TypeError, "can not serialize '%.200s' object", Py_TYPE(o)->tp_name);
      throw_py();
    }
  }

 private:
  void bin(const void* data, size_t n, const char* what) {
    if (n > kMaxMsgpackLength) raise(PyExc_ValueError, std::string(what) + " object is too large");
    wire::put_bin_header(out_, n);
    copy_bytes(out_.extend(n), data, n);
  }

  void str(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw_py();
    if (size_t(n) > kMaxMsgpackLength) raise(PyExc_ValueError, "String is too large");
    wire::put_str(out_, s, size_t(n));
  }

  void memoryview(PyObject* o) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) throw_py();
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    bin(view.buf, size_t(view.len), "memoryview");
  }

  void ext_object(PyObject* o) {
    PyObject* code = PyTuple_GET_ITEM(o, 0);
    PyObject* data = PyTuple_GET_ITEM(o, 1);
    if (!PyLong_Check(code) || !PyBytes_Check(data))
      raise(PyExc_TypeError, "ExtType needs an int code and bytes data");
    long c = PyLong_AsLong(code);
    if (c == -1 && PyErr_Occurred()) throw_py();
    if (c < -128 || c > 127) raise(PyExc_ValueError, "ExtType code out of range");
    size_t n = size_t(PyBytes_GET_SIZE(data));
    if (n > kMaxMsgpackLength) raise(PyExc_ValueError, "ExtType data is too large");
    wire::put_ext_header(out_, int8_t(c), n);
    out_.append(PyBytes_AS_STRING(data), n);
  }

  void list(PyObject* o, int depth, bool walk) {
    Py_ssize_t n = PyList_GET_SIZE(o);
    wire::put_array_header(out_, size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i >= PyList_GET_SIZE(o)) break;
      auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
      walk ? walked(item.ptr(), depth + 1) : raw(item.ptr(), depth + 1);
    }
    if (PyList_GET_SIZE(o) != n) raise(PyExc_RuntimeError, "list changed size during packing");
  }

  void tuple(PyObject* o, int depth, bool walk) {
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    wire::put_array_header(out_, size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(o, i);
      walk ? walked(item, depth + 1) : raw(item, depth + 1);
    }
  }

  void dict(PyObject* o, int depth, bool walk) {
    if (PyDict_CheckExact(o)) {
      Py_ssize_t n = PyDict_GET_SIZE(o);
      wire::put_map_header(out_, size_t(n));
      Py_ssize_t pos = 0, seen = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        auto key = py::reinterpret_borrow<py::object>(k);
        auto value = py::reinterpret_borrow<py::object>(v);
        raw(key.ptr(), depth + 1);
        walk ? walked(value.ptr(), depth + 1) : raw(value.ptr(), depth + 1);
        ++seen;
      }
      if (seen != n || PyDict_GET_SIZE(o) != n)
        raise(PyExc_RuntimeError, "dictionary changed size during packing");
      return;
    }
    // A dict subclass may keep its own order (OrderedDict): go through its items().
    py::object items = steal(PyObject_CallMethodNoArgs(o, names().items));
    py::object pairs = steal(PySequence_List(items.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    wire::put_map_header(out_, size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
        raise(PyExc_TypeError, "items() must give key and value pairs");
      raw(PyTuple_GET_ITEM(pair, 0), depth + 1);
      PyObject* value = PyTuple_GET_ITEM(pair, 1);
      walk ? walked(value, depth + 1) : raw(value, depth + 1);
    }
  }

  void array_dict(PyObject* o) {
    auto arr = py::reinterpret_borrow<py::array>(o);
    DtypeFacts facts = dtype_facts(arr.dtype());
    refuse_object_array(facts);
    wire::put_map_header(out_, 4);
    wire::put_str(out_, kFlagKey, sizeof kFlagKey - 1);
    wire::put_bool(out_, true);
    wire::put_str(out_, kDtypeKey, sizeof kDtypeKey - 1);
    wire::put_str(out_, facts.text.data(), facts.text.size());
    wire::put_str(out_, kShapeKey, sizeof kShapeKey - 1);
    py::ssize_t nd = arr.ndim();
    wire::put_array_header(out_, size_t(nd));
    for (py::ssize_t i = 0; i < nd; ++i) wire::put_uint(out_, uint64_t(arr.shape(i)));
    wire::put_str(out_, kBufferKey, sizeof kBufferKey - 1);
    ArrayBytes b = array_bytes(arr);
    bin(b.data, b.size, "array");
  }

  void array_ext(PyObject* o) {
    auto arr = py::reinterpret_borrow<py::array>(o);
    refuse_object_array(dtype_facts(arr.dtype()));
    ArrayBytes b = array_bytes(arr);
    if (b.size > kMaxMsgpackLength) raise(PyExc_ValueError, "array is too large");
    wire::put_ext_header(out_, 0, b.size);
    copy_bytes(out_.extend(b.size), b.data, b.size);
  }

  Bytes& out_;
};

// ---- reader ---------------------------------------------------------------------------------

// Map keys repeat from message to message ("observation", "reward", ...): short ASCII keys are
// kept as ready text objects, so a key costs a table probe instead of an allocation, a UTF-8
// decode and a fresh hash on every dict insert. Touched only with the GIL held and without a
// Python call between probe and store; the texts are leaked like every cached object here.
class KeyCache {
 public:
  static constexpr size_t kMaxLen = 24;
  // Returns a new reference, or null when the key is not cacheable (the caller decodes it).
  PyObject* get(const uint8_t* s, size_t n) {
    if (n > kMaxLen) return nullptr;
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] & 0x80) return nullptr;
      h = (h ^ s[i]) * 16777619u;
    }
    Entry& e = entries_[h % kSlots];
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
  static constexpr size_t kSlots = 512;
  struct Entry {
    PyObject* text = nullptr;
    size_t len = 0;
    uint8_t bytes[kMaxLen];
  };
  std::array<Entry, kSlots> entries_{};
};
KeyCache& key_cache() {
  static auto* c = new KeyCache();
  return *c;
}

class Unpacker {
 public:
  Unpacker(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  size_t remaining() const { return size_t(end_ - p_); }
  const uint8_t* position() const { return p_; }

  py::object read(int depth) {
    need(1);
    uint8_t b = *p_++;
    if (b <= 0x7f) return steal(PyLong_FromLong(b));
    if (b >= 0xe0) return steal(PyLong_FromLong(int8_t(b)));
    if ((b & 0xe0) == 0xa0) return str(b & 0x1f);
    if ((b & 0xf0) == 0x90) return array(b & 0x0f, depth);
    if ((b & 0xf0) == 0x80) return map(b & 0x0f, depth);
    switch (b) {
      case 0xc0: return py::none();
      case 0xc2: return py::bool_(false);
      case 0xc3: return py::bool_(true);
      case 0xc4: return bin(u8());
      case 0xc5: return bin(be16());
      case 0xc6: return bin(be32());
      case 0xc7: return ext(u8());
      case 0xc8: return ext(be16());
      case 0xc9: return ext(be32());
      case 0xca: {
        uint32_t bits = be32();
        float f;
        std::memcpy(&f, &bits, 4);
        return steal(PyFloat_FromDouble(f));
      }
      case 0xcb: {
        uint64_t bits = be64();
        double d;
        std::memcpy(&d, &bits, 8);
        return steal(PyFloat_FromDouble(d));
      }
      case 0xcc: return steal(PyLong_FromLong(u8()));
      case 0xcd: return steal(PyLong_FromLong(be16()));
      case 0xce: return steal(PyLong_FromUnsignedLong(be32()));
      case 0xcf: return steal(PyLong_FromUnsignedLongLong(be64()));
      case 0xd0: return steal(PyLong_FromLong(int8_t(u8())));
      case 0xd1: return steal(PyLong_FromLong(int16_t(be16())));
      case 0xd2: return steal(PyLong_FromLong(int32_t(be32())));
      case 0xd3: return steal(PyLong_FromLongLong(int64_t(be64())));
      case 0xd4: return ext(1);
      case 0xd5: return ext(2);
      case 0xd6: return ext(4);
      case 0xd7: return ext(8);
      case 0xd8: return ext(16);
      case 0xd9: return str(u8());
      case 0xda: return str(be16());
      case 0xdb: return str(be32());
      case 0xdc: return array(be16(), depth);
      case 0xdd: return array(be32(), depth);
      case 0xde: return map(be16(), depth);
      case 0xdf: return map(be32(), depth);
      default:  // 0xc1, never used
        PyErr_SetNone(refs().format_error.ptr());
        throw_py();
    }
  }

 private:
  [[noreturn]] void incomplete() { raise(PyExc_ValueError, "Unpack failed: incomplete input"); }
  void need(size_t n) {
    if (remaining() < n) incomplete();
  }
  uint8_t u8() {
    need(1);
    return *p_++;
  }
  uint16_t be16() {
    need(2);
    uint16_t v = uint16_t(p_[0] << 8 | p_[1]);
    p_ += 2;
    return v;
  }
  uint32_t be32() {
    need(4);
    uint32_t v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
    p_ += 4;
    return v;
  }
  uint64_t be64() {
    uint64_t hi = be32();
    return hi << 32 | be32();
  }

  py::object str(size_t n) {
    need(n);
    PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p_), Py_ssize_t(n), nullptr);
    p_ += n;
    return steal(s);
  }
  py::object bin(size_t n) {
    need(n);
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p_), Py_ssize_t(n));
    p_ += n;
    return steal(b);
  }
  py::object ext(size_t n) {
    need(1);
    auto code = int8_t(*p_++);
    py::object data = bin(n);
    if (code == -1)
      return steal(PyObject_CallMethodOneArg(refs().timestamp.ptr(), names().from_bytes, data.ptr()));
    return _ext_hook(py::int_(int(code)), data);
  }

  void enter(int depth) {
    if (depth >= kUnpackNestLimit) {
      PyErr_SetString(refs().stack_error.ptr(), "Unpack failed: nesting too deep");
      throw_py();
    }
  }

  py::object array(size_t n, int depth) {
    enter(depth);
    if (n > remaining()) incomplete();  // every element takes at least one byte
    py::object list = steal(PyList_New(Py_ssize_t(n)));
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), read(depth + 1).release().ptr());
    return list;
  }

  py::object map(size_t n, int depth) {
    enter(depth);
    if (n > remaining() / 2) incomplete();
    if (n == 4) {
      const uint8_t* start = p_;
      py::object arr = packed_array();
      if (arr) return arr;
      p_ = start;
    }
    py::object dict = steal(PyDict_New());
    for (size_t i = 0; i < n; ++i) {
      py::object key = read_key(depth + 1);
      py::object value = read(depth + 1);
      if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_py();
    }
    // An array dict of any other layout: the general rebuild, with its errors.
    PyObject* flag = PyDict_GetItemWithError(dict.ptr(), names().flag_key);
    if (!flag) {
      if (PyErr_Occurred()) throw_py();
      return dict;
    }
    int truth = PyObject_IsTrue(flag);
    if (truth < 0) throw_py();
    return truth ? _decode_ndarray(dict) : dict;
  }

  py::object read_key(int depth) {
    if (remaining() >= 1 && (*p_ & 0xe0) == 0xa0) {
      size_t n = *p_ & 0x1f;
      if (remaining() >= 1 + n) {
        if (PyObject* text = key_cache().get(p_ + 1, n)) {
          p_ += 1 + n;
          return py::reinterpret_steal<py::object>(text);
        }
        if (PyErr_Occurred()) throw_py();
      }
    }
    return read(depth);
  }

  // Matches `s` exactly (a fixstr key) and steps over it.
  bool expect_key(const char* s, size_t n) {
    if (remaining() < n + 1 || *p_ != (0xa0 | n) || std::memcmp(p_ + 1, s, n) != 0) return false;
    p_ += n + 1;
    return true;
  }
  bool read_length(uint8_t fix_mask, uint8_t fix_tag, uint8_t fix_bits, uint8_t t8, uint8_t t16,
                   uint8_t t32, size_t* n) {
    if (remaining() < 1) return false;
    uint8_t b = *p_;
    if (fix_mask && (b & fix_mask) == fix_tag) {
      *n = b & fix_bits;
      ++p_;
      return true;
    }
    size_t width = b == t8 && t8 ? 1 : b == t16 ? 2 : b == t32 ? 4 : 0;
    if (!width || remaining() < 1 + width) return false;
    ++p_;
    size_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | *p_++;
    *n = v;
    return true;
  }
  bool read_uint(uint64_t* v) {
    if (remaining() < 1) return false;
    uint8_t b = *p_;
    if (b <= 0x7f) {
      *v = b;
      ++p_;
      return true;
    }
    size_t width = b == 0xcc ? 1 : b == 0xcd ? 2 : b == 0xce ? 4 : b == 0xcf ? 8 : 0;
    if (!width || remaining() < 1 + width) return false;
    ++p_;
    uint64_t x = 0;
    for (size_t i = 0; i < width; ++i) x = x << 8 | *p_++;
    *v = x;
    return true;
  }

  // The array dict exactly as the packer writes it, read without building the dict or a bytes
  // object: the element bytes are copied once, from the unpacked message into the new array.
  // Returns a null object for any other layout, and the caller reads the map in general.
  py::object packed_array() {
    if (!expect_key(kFlagKey, sizeof kFlagKey - 1) || remaining() < 1 || *p_ != 0xc3) return {};
    ++p_;
    size_t n = 0;
    if (!expect_key(kDtypeKey, sizeof kDtypeKey - 1) ||
        !read_length(0xe0, 0xa0, 0x1f, 0xd9, 0xda, 0xdb, &n) || remaining() < n)
      return {};
    const char* dtype_text = reinterpret_cast<const char*>(p_);
    size_t dtype_len = n;
    p_ += n;
    size_t nd = 0;
    if (!expect_key(kShapeKey, sizeof kShapeKey - 1) ||
        !read_length(0xf0, 0x90, 0x0f, 0, 0xdc, 0xdd, &nd) || nd > 32)
      return {};
    std::array<py::ssize_t, 32> dims{};
    uint64_t count = 1;
    bool overflow = false;
    for (size_t i = 0; i < nd; ++i) {
      uint64_t d = 0;
      if (!read_uint(&d) || d > uint64_t(PY_SSIZE_T_MAX)) return {};
      dims[i] = py::ssize_t(d);
      if (d && count > uint64_t(PY_SSIZE_T_MAX) / d) overflow = true;
      count *= d;
    }
    size_t buffer_len = 0;
    if (overflow || !expect_key(kBufferKey, sizeof kBufferKey - 1) ||
        !read_length(0, 0, 0, 0xc4, 0xc5, 0xc6, &buffer_len) || remaining() < buffer_len)
      return {};
    py::object dt_obj = dtype_from_text(dtype_text, dtype_len);
    if (!dt_obj) return {};
    auto dt = py::reinterpret_borrow<py::dtype>(dt_obj);
    uint64_t itemsize = uint64_t(dt.itemsize());
    if ((dt.flags() & 0x01) || itemsize == 0 || count > uint64_t(PY_SSIZE_T_MAX) / itemsize ||
        count * itemsize != buffer_len)
      return {};
    py::array arr(dt, std::vector<py::ssize_t>(dims.begin(), dims.begin() + nd));
    copy_bytes(arr.mutable_data(), p_, buffer_len);
    p_ += buffer_len;
    return arr;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// The input of unpack_response as bytes: an ASCII text's own storage or a buffer export.
class InputBytes {
 public:
  explicit InputBytes(PyObject* o) {
    if (PyUnicode_Check(o)) {
      if (!PyUnicode_IS_ASCII(o)) {
        // The text encoding is ASCII: let the codec raise its own UnicodeEncodeError.
        PyObject* encoded = PyUnicode_AsASCIIString(o);
        if (!encoded) throw_py();
        Py_DECREF(encoded);
        raise(PyExc_UnicodeError, "packed text is not ASCII");
      }
      data_ = PyUnicode_AsUTF8AndSize(o, &size_);
      if (!data_) throw_py();
      return;
    }
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument should be a bytes-like object or ASCII string, not '%.100s'",
                   Py_TYPE(o)->tp_name);
      throw_py();
    }
    has_view_ = true;
    data_ = static_cast<const char*>(view_.buf);
    size_ = view_.len;
  }
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() {
    if (has_view_) PyBuffer_Release(&view_);
  }
  const char* data() const { return data_; }
  size_t size() const { return size_t(size_); }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  const char* data_ = nullptr;
  Py_ssize_t size_ = 0;
};

long long max_unpacked_size() {
  py::object v = py::getattr(refs().module, kMaxUnpackedSizeName);
  return v.cast<long long>();
}

}  // namespace

// ---- the module functions -----------------------------------------------------------------

py::object _encode_ndarray(py::object value) {
  if (!is_ndarray(value.ptr())) return value;
  auto arr = py::reinterpret_borrow<py::array>(value);
  DtypeFacts facts = dtype_facts(arr.dtype());
  refuse_object_array(facts);
  py::dict d;
  d[names().flag_key] = py::bool_(true);
  d[names().dtype_key] = py::str(facts.text);
  d[names().shape_key] = value.attr(names().shape_attr);
  d[names().buffer_key] = array_tobytes(arr);
  return d;
}

py::object _decode_ndarray(py::object value) {
  if (!PyDict_Check(value.ptr())) return value;
  // The dict's own lookup (`get`), so subclasses answer as they would in Python.
  py::object flag = value.attr("get")(py::handle(names().flag_key));
  if (!flag.cast<bool>()) return value;
  py::object buffer = value[py::handle(names().buffer_key)];
  py::object dtype = refs().np_dtype(value[py::handle(names().dtype_key)]);
  py::object arr = refs().np_frombuffer(buffer, py::arg("dtype") = dtype);
  py::object shape = value[py::handle(names().shape_key)];
  arr = arr.attr(names().reshape)(shape, py::arg("order") = "C");
  bool writeable = arr.attr(names().flags).attr(names().writeable).cast<bool>();
  bool native = arr.attr(names().dtype_attr).attr(names().isnative).cast<bool>();
  if (writeable && native) return arr;
  return arr.attr(names().copy)();
}

py::object _default(py::object value) {
  if (is_ndarray(value.ptr())) {
    auto arr = py::reinterpret_borrow<py::array>(value);
    refuse_object_array(dtype_facts(arr.dtype()));
    return refs().ext_type(0, array_tobytes(arr));
  }
  if (is_np_generic(value.ptr())) return item_of(value.ptr());
  PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  throw_py();
}

py::object _ext_hook(py::object code, py::object data) {
  if (code.equal(py::int_(0))) return refs().np_frombuffer(data, py::arg("dtype") = refs().np_uint8);
  return refs().ext_type(code, data);
}

py::object convert_ndarrays_to_nested(py::object value) {
  PyObject* o = value.ptr();
  if (is_ndarray(o)) return _encode_ndarray(value);
  if (auto out = map_container(value, convert_ndarrays_to_nested, " while converting arrays")) return *out;
  if (is_np_generic(o)) return item_of(o);
  return value;
}

py::object convert_nested_to_ndarrays(py::object value) {
  value = _decode_ndarray(value);
  if (auto out = map_container(value, convert_nested_to_ndarrays, " while converting arrays")) return *out;
  return value;
}

py::str pack_request(py::object payload) {
  Scratch scratch_mp(512);
  Bytes& mp = *scratch_mp;
  Packer(mp).walked(payload.ptr(), 0);
  if (mp.size() > wire::kLz4MaxInput)
    raise(PyExc_ValueError, "payload too large to pack: " + std::to_string(mp.size()) + " bytes");

  Scratch scratch_z(wire::lz4_compressed_bound(mp.size()));
  Bytes& z = *scratch_z;
  size_t zn;
  if (mp.size() > kReleaseGilAbove) {
    py::gil_scoped_release nogil;
    zn = wire::lz4_compress(mp.data(), mp.size(), z.data());
  } else {
    zn = wire::lz4_compress(mp.data(), mp.size(), z.data());
  }

  // Base64 goes straight into the storage of a new ASCII text; nobody else sees the text before
  // it is returned, so filling it without the GIL is safe.
  size_t tn = wire::base64_encoded_size(zn);
  PyObject* text = PyUnicode_New(Py_ssize_t(tn), 127);
  if (!text) throw_py();
  auto out = py::reinterpret_steal<py::str>(text);
  char* dst = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
  if (zn > kReleaseGilAbove) {
    py::gil_scoped_release nogil;
    wire::base64_encode(z.data(), zn, dst);
  } else {
    wire::base64_encode(z.data(), zn, dst);
  }
  return out;
}

py::object unpack_response(py::object packed) {
  InputBytes in(packed.ptr());
  long long cap = max_unpacked_size();

  Scratch scratch_z(wire::base64_decoded_bound(in.size()));
  Bytes& z = *scratch_z;
  size_t zn = 0;
  std::string error;
  bool ok;
  if (in.size() > kReleaseGilAbove) {
    py::gil_scoped_release nogil;
    ok = wire::base64_decode(in.data(), in.size(), z.data(), &zn, &error);
  } else {
    ok = wire::base64_decode(in.data(), in.size(), z.data(), &zn, &error);
  }
  if (!ok) raise(refs().binascii_error, error);

  uint32_t size = 0;
  if (!wire::lz4_stored_size(z.data(), zn, &size)) raise(PyExc_ValueError, "Input source data size too small");
  if (cap < 0 || (long long)size > cap)
    raise(PyExc_ValueError, "packed message would unpack to " + std::to_string(size) +
                                " bytes, more than the limit of " + std::to_string(cap) + " bytes (" +
                                kMaxUnpackedSizeName + ")");
  Scratch scratch_plain(size ? size : 1);
  Bytes& plain = *scratch_plain;
  if (size > kReleaseGilAbove) {
    py::gil_scoped_release nogil;
    ok = wire::lz4_decompress(z.data(), zn, plain.data(), size, &error);
  } else {
    ok = wire::lz4_decompress(z.data(), zn, plain.data(), size, &error);
  }
  if (!ok) raise(refs().lz4_block_error, error);

  Unpacker reader(plain.data(), size);
  py::object result = reader.read(0);
  if (reader.remaining()) {
    py::bytes extra(reinterpret_cast<const char*>(reader.position()), reader.remaining());
    PyErr_SetObject(refs().extra_data.ptr(), py::make_tuple(result, extra).ptr());
    throw_py();
  }
  return result;
}

}  // namespace kestrix::codec
