// group.cpp: GymGroupEnvs: env key -> environment and its recorded spaces; step, reset, close on existing environments.
//
// Each reply also tells the trainer where an environment's generator went (generators.cpp), and each step and
// reset first takes the positions the trainer's draws moved it to: the draws of the trainer's wrappers and the
// environment's own then follow one stream, as they do locally.
//
// Closing never stops half-way: every environment is closed in its own guard and the maps are
// emptied whatever fails, so one environment whose close() raises cannot keep itself (and every
// environment after it) in the group to fail again on the next close. The first failure is raised
// once everything is closed; later ones are added to it as notes.
#include <algorithm>
#include <optional>
#include <vector>

#include "_internal/environment/env_calls.hpp"
#include "_internal/environment/env_host/env_host.hpp"
#include "_internal/error_names.hpp"
#include "_internal/wire.hpp"
#include "runtime/coro.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::env_host {

namespace {

// Where a group keeps the sum of `_made_by_key`'s counts.
constexpr const char* HELD_COUNT_ATTR = "_held_count";

// d[key] with the missing-key error of a map.
py::object item(const py::dict& d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The (key, value) pairs of a mapping, in its order: a dict directly, any other mapping through items().
template <class F>
void for_each_item(py::handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) f(py::handle(k), py::handle(v));
        return;
    }
    for (auto pair : py::iter(mapping.attr("items")())) {
        auto [k, v] = kx::env::unpack_exact<2>(pair);
        f(k, v);
    }
}

void init(py::object self) {
    self.attr("env_by_key") = py::dict();
    self.attr("observation_space_by_key") = py::dict();
    self.attr("action_space_by_key") = py::dict();
    // env key -> (environment id, environments it counts): what make compares a repeated key with
    // and what the per-runner cap counts.
    self.attr("_made_by_key") = py::dict();
    self.attr(HELD_COUNT_ATTR) = py::int_(0);
}

// The count an entry of `_made_by_key` adds to the held count; 0 for an entry that is not (id, count).
long counted(py::handle made_as) {
    if (!PyTuple_Check(made_as.ptr()) || PyTuple_GET_SIZE(made_as.ptr()) < 2) return 0;
    long n = PyLong_AsLong(PyTuple_GET_ITEM(made_as.ptr(), 1));
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

py::dict step(py::object self, py::object actions, py::object np_random) {
    py::dict env_by_key = self.attr(KX_NAME("env_by_key"));
    take_positions(self, np_random);
    py::dict result;
    CallWarnings window;
    for_each_item(actions, [&](py::handle key, py::handle action) {
        py::object env = item(env_by_key, key);
        PyObject* r = PyObject_CallMethodOneArg(env.ptr(), KX_NAME("step").ptr(), action.ptr());
        if (!r) throw py::error_already_set();
        auto values = kx::env::unpack_exact<5>(py::reinterpret_steal<py::object>(r));
        py::dict per_env;
        if (PyDict_SetItem(per_env.ptr(), KX_NAME(wire::KEY_OBS).ptr(), values[0].ptr()) < 0 ||
            PyDict_SetItem(per_env.ptr(), KX_NAME(wire::KEY_REWARD).ptr(), values[1].ptr()) < 0 ||
            PyDict_SetItem(per_env.ptr(), KX_NAME(wire::KEY_TERMINATED).ptr(), values[2].ptr()) < 0 ||
            PyDict_SetItem(per_env.ptr(), KX_NAME(wire::KEY_TRUNCATED).ptr(), values[3].ptr()) < 0 ||
            PyDict_SetItem(per_env.ptr(), KX_NAME(wire::KEY_INFO).ptr(), values[4].ptr()) < 0 ||
            PyDict_SetItem(result.ptr(), key.ptr(), per_env.ptr()) < 0)
            throw py::error_already_set();
        attach_call_warnings(per_env);
        tell_position(self, key, env, per_env);
    });
    return result;
}

py::dict reset(py::object self, py::object seeds, py::object options, py::object np_random) {
    if (!kx::truthy(options)) options = py::dict();
    // Every environment's parameters first: a bad `options` resets nothing.
    struct Call {
        py::object key, seed, options;
    };
    std::vector<Call> calls;
    py::object get = options.attr("get");
    static py::handle missing = kx::keep_forever(py::module_::import("builtins").attr("object")());
    for_each_item(seeds, [&](py::handle key, py::handle seed) {
        py::object opts = get(key, missing);
        if (opts.is(missing)) opts = py::dict();
        calls.push_back({py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(seed), opts});
    });
    py::dict env_by_key = self.attr("env_by_key");
    take_positions(self, np_random);
    py::dict result;
    CallWarnings window;
    for (Call& c : calls) {
        py::object env = item(env_by_key, c.key);
        py::dict kw;
        kw[KX_NAME("seed")] = c.seed;
        kw[KX_NAME("options")] = c.options;
        auto [obs, info] = kx::env::unpack_exact<2>(env.attr(KX_NAME("reset"))(**kw));
        py::dict per_env;
        per_env[KX_NAME(wire::KEY_OBS)] = obs;
        per_env[KX_NAME(wire::KEY_INFO)] = info;
        attach_call_warnings(per_env);
        tell_position(self, c.key, env, per_env);
        result[c.key] = per_env;
    }
    return result;
}

py::object observation_space(py::object self) { return self.attr("observation_space_by_key"); }
py::object action_space(py::object self) { return self.attr("action_space_by_key"); }

// Closes one environment; its failure becomes the first failure, or a note on it.
void close_one(py::handle key, py::handle env, std::optional<py::error_already_set>& first) {
    PyObject* r = PyObject_CallMethodNoArgs(env.ptr(), KX_NAME("close").ptr());
    if (r) {
        Py_DECREF(r);
        return;
    }
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) throw e;  // interruptions and cancellation stop the close
    if (!first) {
        first.emplace(std::move(e));
        return;
    }
    py::str note = py::str("closing env key {!r} also failed: {}: {}")
                       .format(key, py::str(e.type().attr("__name__")), py::str(e.value()));
    first->value().attr("add_note")(note);
}

void close(py::object self, py::object keys_arg) {
    CallWarnings window;  // what the environments warn of as they close stays for the reply
    py::dict env_by_key = self.attr("env_by_key");
    py::dict obs_spaces = self.attr("observation_space_by_key");
    py::dict act_spaces = self.attr("action_space_by_key");
    py::dict made = self.attr("_made_by_key");
    std::optional<py::error_already_set> first;
    if (keys_arg.is_none()) {
        forget_positions(self, py::none());
        py::list pairs = py::list(env_by_key.attr("items")());
        env_by_key.clear();
        obs_spaces.clear();
        act_spaces.clear();
        made.clear();
        self.attr(HELD_COUNT_ATTR) = py::int_(0);
        for (auto pair : pairs) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            close_one(kv[0], kv[1], first);
        }
    } else {
        // One key given as a text is that key, never its characters.
        if (PyUnicode_Check(keys_arg.ptr())) keys_arg = py::make_tuple(keys_arg);
        keys_arg = py::tuple(keys_arg);  // walked twice
        forget_positions(self, keys_arg);
        py::object none = py::none();
        for (auto key : py::iter(keys_arg)) {
            py::object env = env_by_key.attr("pop")(key, none);
            if (env.is_none()) continue;
            obs_spaces.attr("pop")(key, none);
            act_spaces.attr("pop")(key, none);
            count_held(self, -counted(made.attr("pop")(key, none)));
            close_one(key, env, first);
        }
    }
    if (first) throw *first;
}

void exit_hook(py::object self, py::object, py::object, py::object) { self.attr("close")(); }

// A make reply tells each key's generator as it stands, whatever was heard before: the proxy it answers is new.
py::dict told(py::object self, py::dict reply) {
    py::dict env_by_key = self.attr("env_by_key");
    forget_positions(self, py::list(reply.attr("keys")()));
    for (auto item : reply) {
        PyObject* env = PyDict_GetItemWithError(env_by_key.ptr(), item.first.ptr());
        if (!env) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (PyDict_Check(item.second.ptr())) tell_position(self, item.first, env, item.second);
    }
    return reply;
}

py::dict make_told(py::object self, py::object env_ids, py::kwargs kwargs) {
    return told(self, make(self, env_ids, kwargs));
}

py::dict make_vec_told(py::object self, py::object env_ids, py::object num_envs, py::kwargs kwargs) {
    return told(self, make_vec(self, env_ids, num_envs, kwargs));
}

}  // namespace

long held_count(py::handle self) {
    py::object held = kx::getattr_or(self, HELD_COUNT_ATTR, py::int_(0));
    long n = PyLong_AsLong(held.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

void count_held(py::handle self, long change) {
    if (change != 0) py::setattr(self, HELD_COUNT_ATTR, py::int_(std::max(0L, held_count(self) + change)));
}

void define_group(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "The environments one env runner serves, by env key: steps, resets, spaces and closing, and their "
        "creation from make and make_vec requests.");
    py::object cls = kx::make_class("GymGroupEnvs", m.attr("__name__"), py::tuple(), ns);
    py::object none = py::none();
    kx::def_method(cls, "__init__", &init);
    kx::def_method(cls, "__exit__", &exit_hook, py::arg("exc_type"), py::arg("exc"), py::arg("tb"),
                   "Close every environment; an exception in flight is never suppressed.");
    kx::def_method(cls, "step", &step, py::arg("actions"), py::arg("np_random") = none,
                   "Step each environment named in actions (its generator first moved to its np_random position, "
                   "when given); returns env key -> {obs, reward, terminated, truncated, info[, np_random]}.");
    kx::def_method(cls, "reset", &reset, py::arg("seeds"), py::arg("options") = none, py::arg("np_random") = none,
                   "Reset each environment named in seeds (its generator first moved to its np_random position, "
                   "when given); returns env key -> {obs, info[, np_random]}.");
    kx::def_property(cls, "observation_space", &observation_space, "env key -> observation space (the live map).");
    kx::def_property(cls, "action_space", &action_space, "env key -> action space (the live map).");
    kx::def_method(cls, "close", &close, py::arg("keys") = none,
                   "Close the named environments (one key, any iterable of keys), or all when keys is None.");
    kx::def_method(cls, "make", &make_told, py::arg("env_ids"),
                   "Create the environments of a make request; returns env key -> {observation_space, action_space, "
                   "...}.");
    kx::def_method(cls, "make_vec", &make_vec_told, py::arg("env_ids"), py::arg("num_envs"),
                   "Create the vector environments of a make_vec request; returns env key -> space dicts.");
    kx::wear_handler(cls, "make", kx::err::EnvRunnerEnvCreationError, nullptr);
    kx::wear_handler(cls, "make_vec", kx::err::EnvRunnerEnvCreationError, nullptr);
    m.attr("GymGroupEnvs") = cls;
}

}  // namespace kx::env_host
