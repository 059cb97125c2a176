// buffers.cpp: a DummyVecEnv's observation buffers and the copies its step returns, written in native code.
//
// What the batched step returns must be what Stable-Baselines3's own step_wait returns: the
// observations saved by _save_obs, returned by _obs_from_buf (a deep copy of buf_obs through
// dict_to_obs), copies of the reward and done buffers and a deep copy of the infos. The library's
// methods go through copy.deepcopy's reduce machinery on every step; here the same copies are made
// directly where the objects are plain (numbers, text, dicts and lists of them, arrays), and anything
// else goes through copy.deepcopy itself, with the same memo.
//
// Hazards:
// - These copies restate the library's internals: they are taken only on the releases they were
//   checked against (NATIVE_BOOKKEEPING_VERSIONS, against `stable_baselines3.__version__`); any
//   other release gets the library's own methods and copy.deepcopy.
// - A subclass or an instance that replaces _save_obs or _obs_from_buf keeps its own: the native
//   path runs only while the bound method is the library's function.
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/releases.hpp"
#include "sb3_patch.hpp"

namespace kx::sb3 {

namespace {

// Objects copy.deepcopy returns as they are.
bool atomic(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// copy.deepcopy(v, memo) for the objects a step's infos and observations hold: numbers and text as
// they are, dicts and lists rebuilt (registered in the memo before their items are copied, as
// deepcopy does), arrays through their own __deepcopy__; anything else through copy.deepcopy.
py::object deep_copy(py::handle v, py::dict& memo) {
    if (atomic(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    py::int_ id(reinterpret_cast<uintptr_t>(v.ptr()));
    PyObject* seen = PyDict_GetItemWithError(memo.ptr(), id.ptr());
    if (seen) return py::reinterpret_borrow<py::object>(seen);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyList_CheckExact(v.ptr())) {
        py::list out;
        memo[id] = out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
            out.append(deep_copy(PyList_GET_ITEM(v.ptr(), i), memo));
        return out;
    }
    if (PyDict_CheckExact(v.ptr())) {
        py::dict out;
        memo[id] = out;
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(v.ptr(), &at, &key, &value)) out[deep_copy(key, memo)] = deep_copy(value, memo);
        return out;
    }
    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(g_module("_ndarray").ptr())) {
        py::object out = v.attr(KX_NAME("__deepcopy__"))(memo);
        memo[id] = out;
        return out;
    }
    return g_module("_deepcopy")(v, memo);
}

ReleaseCheck& release_check() {
    static ReleaseCheck check(NATIVE_BOOKKEEPING_VERSIONS);
    return check;
}

}  // namespace

// Read at every vector step and reset (one attribute read): a test pretending another release
// gets the library's path at once.
bool native_bookkeeping_on() { return release_check().written_for(g_module("_sb3")); }

py::tuple native_bookkeeping_versions() { return release_check().releases(); }

ObsBuffers::ObsBuffers(py::handle self) : self_(self) {
    native_ = native_bookkeeping_on();
    // The library's own methods, kept at patch time: a subclass's or an instance's replacement keeps its own.
    native_save_ = native_ && kx::own_member(self, KX_NAME("_save_obs"), g_module("_kept_dummy_save_obs").ptr());
    native_from_buf_ =
        native_ && kx::own_member(self, KX_NAME("_obs_from_buf"), g_module("_kept_dummy_obs_from_buf").ptr());
    if (native_save_ || native_from_buf_) {
        buf_obs_ = self.attr(KX_NAME("buf_obs"));
        keys_ = self.attr(KX_NAME("keys"));
    }
}

void ObsBuffers::save(py::ssize_t i, py::handle obs) {
    if (!native_save_) {
        self_.attr(KX_NAME("_save_obs"))(py::int_(i), obs);
        return;
    }
    py::int_ index(i);
    for (py::handle key : keys_) {
        py::object buffer = buf_obs_[key];
        buffer[index] = key.is_none() ? py::reinterpret_borrow<py::object>(obs) : py::object(obs[key]);
    }
}

py::object ObsBuffers::from_buf() {
    // deepcopy of an exact OrderedDict: a new one, filled in its order with copies of its keys and values.
    if (!native_from_buf_ || Py_TYPE(buf_obs_.ptr()) != reinterpret_cast<PyTypeObject*>(g_module("_OrderedDict").ptr()))
        return self_.attr(KX_NAME("_obs_from_buf"))();
    py::dict memo;
    py::object copied = g_module("_OrderedDict")();
    for (py::handle item : buf_obs_.attr(KX_NAME("items"))()) {
        py::object key = deep_copy(item[py::int_(0)], memo);
        copied[key] = deep_copy(item[py::int_(1)], memo);
    }
    return g_module("_dict_to_obs")(self_.attr(KX_NAME("observation_space")), copied);
}

py::object ObsBuffers::copy_infos(py::handle infos) const {
    if (!native_) return g_module("_deepcopy")(infos);
    py::dict memo;
    return deep_copy(infos, memo);
}

}  // namespace kx::sb3
