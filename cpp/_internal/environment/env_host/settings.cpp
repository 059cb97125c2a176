// settings.cpp: the simulator's host settings (entry-point allow-list, environment caps), the Ray probe and the Ray env
// creator.
#include <string>

#include "_internal/environment/env_host/env_host.hpp"
#include "_internal/error_names.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

namespace kx::env_host {

kx::ModuleGlobals g_module;

namespace {

// Patterns from a setting: a comma-separated text, or an iterable of texts.
py::tuple parse_patterns(py::handle value, const char* what) {
    py::list out;
    auto add = [&](py::handle item) {
        if (!PyUnicode_Check(item.ptr())) kx::raise(PyExc_TypeError, std::string(what) + " must hold texts");
        py::str p = py::str(item).attr("strip")();
        if (kx::truthy(p)) out.append(p);
    };
    if (PyUnicode_Check(value.ptr())) {
        for (auto part : py::str(value).attr("split")(",")) add(part);
    } else {
        for (auto item : py::iter(value)) add(item);
    }
    return py::tuple(out);
}

// A cap from a setting: a whole number of at least 1.
long parse_cap(py::handle value, const char* what) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(v.ptr())) {
        try {
            v = py::int_(py::str(v).attr("strip")());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            kx::raise(PyExc_ValueError,
                      std::string(what) + " must be a whole number, got " + py::repr(value).cast<std::string>());
        }
    }
    if (PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr()))
        kx::raise(PyExc_TypeError, std::string(what) + " must be a whole number");
    long n = v.cast<long>();
    if (n < 1) kx::raise(PyExc_ValueError, std::string(what) + " must be at least 1");
    return n;
}

// The keyword given to configure_host, else the environment variable, else None.
py::object configured(const char* keyword, const char* variable) {
    py::dict given = g_module("_global_host_settings");
    py::object value = given.attr("get")(keyword);
    if (!value.is_none()) return value;
    py::object env = kx::global("os", "environ").attr("get")(variable);
    if (env.is_none() || !kx::truthy(py::str(env).attr("strip")())) return py::none();
    return env;
}

}  // namespace

HostSettings host_settings() {
    HostSettings s;
    py::object allowed = configured(ALLOWED_ENTRY_POINTS_KEYWORD, ALLOWED_ENTRY_POINTS_VAR);
    s.allowed_patterns = allowed.is_none() ? py::tuple() : parse_patterns(allowed, ALLOWED_ENTRY_POINTS_VAR);
    py::object per_key = configured(MAX_NUM_ENVS_KEYWORD, MAX_NUM_ENVS_VAR);
    s.max_num_envs = per_key.is_none() ? DEFAULT_MAX_NUM_ENVS : parse_cap(per_key, MAX_NUM_ENVS_VAR);
    py::object per_runner = configured(MAX_ENVS_PER_RUNNER_KEYWORD, MAX_ENVS_PER_RUNNER_VAR);
    s.max_envs_per_runner =
        per_runner.is_none() ? DEFAULT_MAX_ENVS_PER_RUNNER : parse_cap(per_runner, MAX_ENVS_PER_RUNNER_VAR);
    py::object options = configured(MAX_MAKE_OPTIONS_BYTES_KEYWORD, MAX_MAKE_OPTIONS_BYTES_VAR);
    s.max_make_options_bytes =
        options.is_none() ? DEFAULT_MAX_MAKE_OPTIONS_BYTES : parse_cap(options, MAX_MAKE_OPTIONS_BYTES_VAR);
    return s;
}

py::dict host_settings_dict() {
    HostSettings s = host_settings();
    py::dict d;
    d[ALLOWED_ENTRY_POINTS_KEYWORD] = s.allowed_patterns;
    d[MAX_NUM_ENVS_KEYWORD] = s.max_num_envs;
    d[MAX_ENVS_PER_RUNNER_KEYWORD] = s.max_envs_per_runner;
    d[MAX_MAKE_OPTIONS_BYTES_KEYWORD] = s.max_make_options_bytes;
    return d;
}

void configure_host(py::object allowed_entry_points, py::object max_num_envs, py::object max_envs_per_runner,
                    py::object max_make_options_bytes) {
    // Checked now, so a bad keyword fails where it is given rather than at the first make.
    py::dict given = g_module("_global_host_settings");
    if (!allowed_entry_points.is_none())
        given[ALLOWED_ENTRY_POINTS_KEYWORD] = parse_patterns(allowed_entry_points, ALLOWED_ENTRY_POINTS_KEYWORD);
    if (!max_num_envs.is_none()) given[MAX_NUM_ENVS_KEYWORD] = parse_cap(max_num_envs, MAX_NUM_ENVS_KEYWORD);
    if (!max_envs_per_runner.is_none())
        given[MAX_ENVS_PER_RUNNER_KEYWORD] = parse_cap(max_envs_per_runner, MAX_ENVS_PER_RUNNER_KEYWORD);
    if (!max_make_options_bytes.is_none())
        given[MAX_MAKE_OPTIONS_BYTES_KEYWORD] = parse_cap(max_make_options_bytes, MAX_MAKE_OPTIONS_BYTES_KEYWORD);
}

namespace {

// MessagePack's header of a string, binary, array or map of `n` entries (fixed forms, then 8, 16, 32 bits).
long header(size_t n, size_t fixed_max, bool has_8bit) {
    if (n <= fixed_max) return 1;
    if (has_8bit && n <= 0xff) return 2;
    if (n <= 0xffff) return 3;
    return 5;
}

// MessagePack's head of an extension of `n` data bytes, its type code included (fixext, then 8, 16, 32 bits).
long ext_head(size_t n) {
    if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) return 2;
    if (n <= 0xff) return 3;
    if (n <= 0xffff) return 4;
    return 6;
}

long int_size(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow) return 9;
    if (v >= -32 && v <= 127) return 1;
    if (v >= -128 && v <= 255) return 2;
    if (v >= -32768 && v <= 65535) return 3;
    if (v >= -2147483648LL && v <= 4294967295LL) return 5;
    return 9;
}

// Adds what `o` takes packed to `total`, stopping as soon as the total passes `limit`. Values are what the
// codec's unpacking builds: None, bools, numbers, texts, bytes, lists, tuples, maps and NumPy arrays; anything
// else counts as its text. Nesting deeper than the codec reads counts as over the limit.
void add_size(PyObject* o, long limit, int depth, long& total) {
    if (total > limit) return;
    if (depth > 512) {
        total = limit + 1;
        return;
    }
    if (o == Py_None || PyBool_Check(o)) {
        total += 1;
    } else if (PyLong_Check(o)) {
        total += int_size(o);
    } else if (PyFloat_Check(o)) {
        total += 9;
    } else if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        if (!PyUnicode_AsUTF8AndSize(o, &n)) throw py::error_already_set();
        total += header(size_t(n), 31, true) + long(n);
    } else if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        size_t n = size_t(PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o));
        total += header(n, 0, true) + long(n);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        const long before = total;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        total += header(size_t(n), 15, false);
        for (Py_ssize_t i = 0; i < n && total <= limit; ++i)
            add_size(PySequence_Fast_GET_ITEM(o, i), limit, depth + 1, total);
        // A tuple travels as the codec's tuple extension around that array.
        if (PyTuple_Check(o)) total += ext_head(size_t(total - before));
    } else if (PyDict_Check(o)) {
        total += header(size_t(PyDict_GET_SIZE(o)), 15, false);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (total <= limit && PyDict_Next(o, &pos, &key, &value)) {
            add_size(key, limit, depth + 1, total);
            add_size(value, limit, depth + 1, total);
        }
    } else {
        py::object nbytes = kx::getattr_or(py::handle(o), "nbytes", py::none());
        if (PyLong_Check(nbytes.ptr())) {
            total += nbytes.cast<long>() + 64;  // an array: its bytes, its dtype and shape
        } else {
            total += long(py::len(py::str(py::handle(o))));
        }
    }
}

}  // namespace

long packed_size(py::handle value, long limit) {
    long total = 0;
    add_size(value.ptr(), limit, 0, total);
    return total;
}

bool module_allowed(py::handle module_name, const py::tuple& patterns) {
    py::object match = kx::global("fnmatch", "fnmatchcase");
    for (auto p : patterns) {
        // "pkg" admits pkg and its submodules; "pkg.*" only the submodules; "*" everything.
        if (kx::truthy(match(module_name, p)) || kx::truthy(match(module_name, py::str(p) + py::str(".*"))))
            return true;
    }
    return false;
}

bool probe_ray() {
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    for (const char* name : {"ray", "ray.tune"}) {
        try {
            if (find_spec(name).is_none()) return false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            return false;
        }
    }
    return true;
}

py::object _gym_env_creator(py::object env_id, py::object config) {
    py::dict kw;
    if (!config.is_none()) kw = py::dict(config);
    return g_module("gym").attr("make")(env_id, **kw);
}

py::object call_rllib_creator(py::handle entry_point, py::handle env_config) {
    // Imported only after the allow-list admitted its module.
    py::object creator = py::module_::import("gymnasium.envs.registration").attr("load_env_creator")(entry_point);
    // A plain dict of its own, as RLlib hands its creators (entries added or removed stay the creator's).
    py::dict config;
    if (!env_config.is_none()) {
        if (!PyDict_Check(env_config.ptr()))
            kx::raise(PyExc_TypeError, std::string("an RLlib creator's env_config must be a mapping, got ") +
                                           Py_TYPE(env_config.ptr())->tp_name);
        for (auto item : py::reinterpret_borrow<py::dict>(env_config)) config[item.first] = item.second;
    }
    return creator(config);
}

py::object _rllib_creator_env(py::object entry_point, py::kwargs env_config) {
    // The id was registered with it only after the allow-list admitted its module.
    py::object env = call_rllib_creator(entry_point, env_config);
    // gymnasium would wrap and vectorise a multi-agent env as a single-agent one and fail far from the cause.
    if (py::hasattr(env, "possible_agents") && py::hasattr(env, "get_observation_space")) {
        try {
            env.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        kx::raise(g_module(kx::err::EnvRunnerEnvCreationError),
                  py::str(MULTI_AGENT_ON_SINGLE_TEXT).format(py::str(entry_point)).cast<std::string>());
    }
    return env;
}

}  // namespace kx::env_host
