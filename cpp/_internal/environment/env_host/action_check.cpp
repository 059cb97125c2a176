// action_check.cpp: a native contains() for the MultiDiscrete and Discrete action spaces of the environments
// made here.
//
// gymnasium's environments assert `self.action_space.contains(action)` on every step (CartPole's vector
// environment and its single one among them). MultiDiscrete.contains runs an ABC instance check, a
// property, np.can_cast and two NumPy reductions through their Python wrappers: about a quarter of a
// small vector step on a simulator whose caches went cold while it waited for the request.
// Discrete.contains runs NumPy scalar conversions and comparisons. The space of an environment made here gets a bound
// `contains` of its own (in its __dict__) that answers the common case with NumPy's own arithmetic:
// for MultiDiscrete an ndarray of exactly the space's integer dtype and shape, C-contiguous (one loop;
// the subtraction wraps as NumPy's does), for Discrete a Python int and an int64 space. Every other
// case, and every space it does not read (other types, changed dtypes, unaligned or strided arrays,
// subclasses), is answered by the class's own contains. So the answer, and with it the environment's
// own assertion for a bad action, is exactly gymnasium's. The bound method pickles as
// getattr(space, "contains"), which gives the unpickled space the class's method; a deep copy keeps
// the native one, bound to the copy.
#include <pybind11/numpy.h>

#include <cstdint>
#include <type_traits>

#include "_internal/environment/env_calls.hpp"
#include "_internal/environment/env_host/env_host.hpp"
#include "runtime/coro.hpp"
#include "runtime/native_function.hpp"
#include "runtime/objects.hpp"

namespace kx::env_host {

namespace {

// The attribute, or null (no error set) when it is missing or cannot be read.
py::object attr_or_null(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

bool is_exact_array(py::handle obj) { return Py_TYPE(obj.ptr()) == py::detail::npy_api::get().PyArray_Type_; }

// A C-contiguous, aligned, native-order integer array of exactly `type_num` and `shape`.
bool readable(py::handle obj, int type_num, py::handle shape) {
    if (!is_exact_array(obj)) return false;
    const auto* a = py::detail::array_proxy(obj.ptr());
    constexpr int wanted = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((a->flags & wanted) != wanted) return false;
    auto dt = py::reinterpret_borrow<py::dtype>(a->descr);
    if (dt.num() != type_num || dt.byteorder() == '>') return false;
    if (!PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != a->nd) return false;
    for (int i = 0; i < a->nd; ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape.ptr(), i);
        if (!PyLong_CheckExact(d)) return false;
        Py_ssize_t n = PyLong_AsSsize_t(d);
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (n != a->dimensions[i]) return false;
    }
    return true;
}

// np.all(start <= x) and np.all(x - start < nvec), same dtype throughout: the difference wraps.
template <class T>
bool all_within(const void* x, const void* start, const void* nvec, Py_ssize_t count) {
    using U = std::make_unsigned_t<T>;
    const T* xs = static_cast<const T*>(x);
    const T* s = static_cast<const T*>(start);
    const T* n = static_cast<const T*>(nvec);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!(s[i] <= xs[i])) return false;
        if (!(static_cast<T>(static_cast<U>(xs[i]) - static_cast<U>(s[i])) < n[i])) return false;
    }
    return true;
}

// all_within for integers of `Signed`'s width, signed or not as the dtype is.
template <class Signed>
bool all_within_width(bool is_signed, const void* x, const void* start, const void* nvec, Py_ssize_t count) {
    return is_signed ? all_within<Signed>(x, start, nvec, count)
                     : all_within<std::make_unsigned_t<Signed>>(x, start, nvec, count);
}

enum class Answer { In, Out, Unread };

Answer read_contains(py::handle space, py::handle x) {
    if (!is_exact_array(x)) return Answer::Unread;
    py::object dtype = attr_or_null(space, KX_NAME("dtype"));
    py::object nvec = attr_or_null(space, KX_NAME("nvec"));
    py::object start = attr_or_null(space, KX_NAME("start"));
    py::object shape = attr_or_null(space, KX_NAME(SPACE_SHAPE_ATTR));
    if (!dtype || !nvec || !start || !shape) return Answer::Unread;
    if (!py::isinstance<py::dtype>(dtype)) return Answer::Unread;
    auto dt = py::reinterpret_borrow<py::dtype>(dtype);
    if (dt.byteorder() == '>' || (dt.kind() != 'i' && dt.kind() != 'u')) return Answer::Unread;
    const int type_num = dt.num();
    // The same dtype as the space's: np.can_cast holds; the shape equal to the space's.
    if (!readable(x, type_num, shape) || !readable(nvec, type_num, shape) || !readable(start, type_num, shape))
        return Answer::Unread;
    const auto* xa = py::detail::array_proxy(x.ptr());
    Py_ssize_t count = 1;
    for (int i = 0; i < xa->nd; ++i) count *= xa->dimensions[i];
    const void* xs = xa->data;
    const void* s = py::detail::array_proxy(start.ptr())->data;
    const void* n = py::detail::array_proxy(nvec.ptr())->data;
    bool in = false;
    const bool is_signed = dt.kind() == 'i';
    switch (dt.itemsize()) {
        case 1:
            in = all_within_width<std::int8_t>(is_signed, xs, s, n, count);
            break;
        case 2:
            in = all_within_width<std::int16_t>(is_signed, xs, s, n, count);
            break;
        case 4:
            in = all_within_width<std::int32_t>(is_signed, xs, s, n, count);
            break;
        case 8:
            in = all_within_width<std::int64_t>(is_signed, xs, s, n, count);
            break;
        default:
            return Answer::Unread;
    }
    return in ? Answer::In : Answer::Out;
}

// Discrete.contains for a Python int and a space of int64 (n and start NumPy int64): start <= x < start + n.
// Anything else is unread, and so is a sum that would overflow (NumPy warns there).
Answer read_discrete_contains(py::handle space, py::handle x) {
    if (!PyLong_CheckExact(x.ptr())) return Answer::Unread;
    py::object dtype = attr_or_null(space, KX_NAME("dtype"));
    py::object n = attr_or_null(space, KX_NAME("n"));
    py::object start = attr_or_null(space, KX_NAME("start"));
    if (!dtype || !n || !start) return Answer::Unread;
    static py::handle int64_type = kx::keep_forever(py::module_::import("numpy").attr("int64"));
    static const int int64_num = py::dtype::of<std::int64_t>().num();
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).num() != int64_num)
        return Answer::Unread;
    if (Py_TYPE(n.ptr()) != reinterpret_cast<PyTypeObject*>(int64_type.ptr()) ||
        Py_TYPE(start.ptr()) != reinterpret_cast<PyTypeObject*>(int64_type.ptr()))
        return Answer::Unread;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return Answer::Unread;  // gymnasium's own conversion raises its OverflowError
    }
    long long first = PyLong_AsLongLong(start.ptr());
    long long count = PyLong_AsLongLong(n.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return Answer::Unread;
    }
    if (!(first <= value)) return Answer::Out;
    long long end = 0;
    if (__builtin_add_overflow(first, count, &end)) return Answer::Unread;
    return value < end ? Answer::In : Answer::Out;
}

// contains(space, x), bound to the space; anything `read` leaves unread goes to the class's contains.
template <Answer (*read)(py::handle, py::handle)>
PyObject* contains_call(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 2 && !kwnames) {
        try {
            Answer a = read(args[0], args[1]);
            if (a != Answer::Unread) return Py_NewRef(a == Answer::In ? Py_True : Py_False);
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
        KX_RETHROW_FORCED_UNWIND catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "the native action check failed");
            return nullptr;
        }
    }
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "contains() needs the space");
        return nullptr;
    }
    PyObject* method = _PyType_Lookup(Py_TYPE(args[0]), KX_NAME(CONTAINS_NAME).ptr());  // borrowed
    if (!method) {
        PyErr_SetString(PyExc_AttributeError, "the space's class has no contains");
        return nullptr;
    }
    return PyObject_Vectorcall(method, args, nargsf, kwnames);
}

// A space class whose contains is answered here, and the native function that does it (made on first
// use; it lends the class's contains its name, __doc__ and signature).
struct Checked {
    const char* module;
    const char* name;
    const char* qualname;
    kx::NativeCall call;
    PyObject* cls = nullptr;
    PyObject* checker = nullptr;
};

Checked* checked_for(PyTypeObject* type) {
    static Checked table[] = {
        {"gymnasium.spaces", "MultiDiscrete", "MultiDiscrete.contains", &contains_call<read_contains>},
        {"gymnasium.spaces", "Discrete", "Discrete.contains", &contains_call<read_discrete_contains>},
    };
    for (Checked& c : table) {
        if (!c.cls) c.cls = kx::keep_forever(py::module_::import(c.module).attr(c.name)).ptr();
        if (reinterpret_cast<PyTypeObject*>(c.cls) != type) continue;
        if (!c.checker) {
            PyObject* class_contains = _PyType_Lookup(type, KX_NAME(CONTAINS_NAME).ptr());  // borrowed
            if (!class_contains) return nullptr;
            kx::NativeFunctionOptions how;
            how.name = CONTAINS_NAME;
            how.qualname = c.qualname;
            how.call = c.call;
            c.checker = kx::keep_forever(kx::make_native_function(class_contains, how)).ptr();
        }
        return &c;
    }
    return nullptr;
}

}  // namespace

void install_action_check(py::handle env) {
    py::object space = attr_or_null(env, KX_NAME(ACTION_SPACE_ATTR));
    if (!space) return;
    Checked* c = checked_for(Py_TYPE(space.ptr()));
    if (!c) return;
    PyObject** dict = _PyObject_GetDictPtr(space.ptr());
    if (!dict) return;
    if (*dict && PyDict_GetItemWithError(*dict, KX_NAME(CONTAINS_NAME).ptr())) return;  // a contains of its own already
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object bound = py::reinterpret_steal<py::object>(PyMethod_New(c->checker, space.ptr()));
    if (!bound) throw py::error_already_set();
    if (PyObject_SetAttr(space.ptr(), KX_NAME(CONTAINS_NAME).ptr(), bound.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kx::env_host
