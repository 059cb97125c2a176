// sync_vector.cpp: gymnasium's SyncVectorEnv over remote environments: one request per vector step and reset.
//
// gymnasium's SyncVectorEnv (make_vec's "sync" mode, and CleanRL's SyncVectorEnv of gym.make factories
// under wrappers of the user's own) calls each sub-environment's step in turn, so each would be a
// round trip of its own. When every sub-environment ends in a remote proxy, the patched step and reset
// instead run each sub-environment's call (its wrappers included) as a chain of the gateway's rounds
// (gateway_loop/rounds.hpp): the proxies' requests travel together, and each wrapper sees the same
// calls, arguments and results as it would locally.
//
// Then gymnasium's own step or reset runs over stand-ins that give back each sub-environment's
// outcome in the order it asks for them, so the autoreset bookkeeping, the infos, the batched
// observations and the exception raised (the first sub-environment's, by index) are gymnasium's own.
//
// Hazards this file guards against:
// - A call gymnasium would refuse before touching any sub-environment (actions or seeds of the wrong
//   length, a malformed reset mask, an unknown autoreset mode, DISABLED autoreset of an ended episode)
//   would have stepped the sub-environments first here: such calls go to gymnasium's own code unchanged.
// - Stand-ins must never outlive the call: the vector environment's own list is put back however
//   gymnasium's code ends.
// - A vector environment of local environments (an evaluation env) is gymnasium's, untouched.
#include "_internal/learner/thread/gateway_loop/link.hpp"
#include "_internal/learner/unwrapped_view.hpp"
#include "gym_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gym_patch {

namespace {

// The members of SyncVectorEnv that the patch replaces, and where their originals are kept.
constexpr const char* KEPT = "_kept_sync_vector";
constexpr const char* MEMBERS[] = {"step", "reset", "close_extras"};
// The vector environment's cached answer to "every sub-environment is remote": (envs list, bool).
constexpr const char* SERVED_ATTR = "_kx_remote_envs";
// What a chain call does (the first argument of _sync_chain_call).
constexpr const char* CALL_STEP = "step";
constexpr const char* CALL_STEP_RESET = "step_reset";  // SAME_STEP autoreset: step, then reset if it ended
constexpr const char* CALL_RESET = "reset";            // reset(seed=, options=)
constexpr const char* CALL_BARE_RESET = "bare_reset";  // reset() as NEXT_STEP autoreset calls it
constexpr const char* RESET_MASK = "reset_mask";
constexpr const char* NO_OUTCOME = "a sub-environment's call was not made in this vector call";

py::object original(const char* member) { return py::dict(g_module(KEPT))[member]; }

py::object sync_class() { return g_module("gym_vector").attr("SyncVectorEnv"); }

// True when every sub-environment (two or more) ends in a remote single-environment proxy.
bool all_remote(py::handle self) {
    py::object envs = self.attr("envs");
    py::object cached = getattr_or(self, SERVED_ATTR, py::none());
    if (!cached.is_none() && py::object(py::tuple(cached)[0]).is(envs)) return truthy(py::tuple(cached)[1]);
    bool remote = PyList_Check(envs.ptr()) && py::len(envs) >= 2;
    py::object proxy = g_module("GroupedGymEnvWrapper");
    if (remote) {
        for (py::handle env : envs) {
            py::object inner = learner::unwrapped_view::proxy_behind(env);
            if (!is_instance(inner, proxy) || !getattr_or(inner, "num_envs", py::none()).is_none()) {
                remote = false;
                break;
            }
        }
    }
    py::setattr(self, SERVED_ATTR, py::make_tuple(envs, remote));
    return remote;
}

// gymnasium's `member` over stand-ins that give back each sub-environment's outcomes (`records`);
// the vector environment's own list is back afterwards, however the call ends.
py::object replay(py::object self, py::list records, const char* member, py::args args, py::kwargs kwargs) {
    py::list stand_ins;
    for (py::handle record : records) stand_ins.append(g_module("_Replayed")(record));
    py::object envs = self.attr("envs");
    self.attr("envs") = stand_ins;
    try {
        py::object out = original(member)(self, *args, **kwargs);
        self.attr("envs") = envs;
        return out;
    } catch (...) {
        self.attr("envs") = envs;
        throw;
    }
}

py::object job(py::handle env, const char* call, py::handle argument, py::list& records) {
    py::list record;
    records.append(record);
    // Each chain in a copy of the caller's context: a wrapper reads the context variables the caller set (one
    // context cannot be entered by two chains at once, and they take turns mid-call).
    py::object context = kx::global("contextvars", "copy_context")();
    return kx::global("functools", "partial")(context.attr("run"), g_module("_sync_chain_call"), env, call, argument,
                                              record);
}

// The per-environment seeds gymnasium's reset derives from `seed`, or None when it would refuse them.
py::object seeds_of(py::handle seed, Py_ssize_t n) {
    py::list seeds;
    if (seed.is_none()) {
        for (Py_ssize_t i = 0; i < n; ++i) seeds.append(py::none());
        return seeds;
    }
    if (PyLong_Check(seed.ptr())) {
        for (Py_ssize_t i = 0; i < n; ++i) seeds.append(seed + py::int_(i));
        return seeds;
    }
    Py_ssize_t size = PyObject_Length(seed.ptr());
    if (size < 0) {
        PyErr_Clear();
        return py::none();
    }
    if (size != n) return py::none();
    for (py::handle s : seed) seeds.append(s);
    return seeds;
}

// The reset mask as gymnasium accepts it (a bool array of n with one true at least), or None.
py::object valid_mask(py::handle mask, Py_ssize_t n) {
    py::object np = kx::global("numpy", "ndarray");
    if (!is_instance(mask, np)) return py::none();
    if (!py::tuple(mask.attr("shape")).equal(py::make_tuple(n))) return py::none();
    if (!py::object(mask.attr("dtype")).equal(kx::global("numpy", "bool_"))) return py::none();
    if (!truthy(kx::global("numpy", "any")(mask))) return py::none();
    return py::reinterpret_borrow<py::object>(mask);
}

}  // namespace

py::object sync_chain_call(py::object env, std::string call, py::object argument, py::list record) {
    try {
        if (call == CALL_BARE_RESET) {
            record.append(py::make_tuple(true, env.attr("reset")()));
        } else if (call == CALL_RESET) {
            py::tuple a = argument;
            record.append(py::make_tuple(true, env.attr("reset")(py::arg("seed") = a[0], py::arg("options") = a[1])));
        } else {
            py::object out = env.attr("step")(argument);
            record.append(py::make_tuple(true, out));
            if (call == CALL_STEP_RESET && PyTuple_Check(out.ptr()) && py::len(out) == 5 &&
                (truthy(py::tuple(out)[2]) || truthy(py::tuple(out)[3])))
                record.append(py::make_tuple(true, env.attr("reset")()));
        }
    } catch (py::error_already_set& e) {
        record.append(py::make_tuple(false, e.value()));
        throw;
    }
    return py::none();
}

py::object replayed_next(py::object self) {
    py::list record = self.attr("record");
    if (py::len(record) == 0) kx::raise(PyExc_RuntimeError, NO_OUTCOME);
    py::tuple outcome = record.attr("pop")(0);
    if (truthy(outcome[0])) return outcome[1];
    py::object error = outcome[1];
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void replayed_init(py::object self, py::object record) { self.attr("record") = record; }

py::object replayed_call(py::object self, py::args, py::kwargs) { return replayed_next(self); }

py::object sync_step(py::object self, py::object actions) {
    if (!all_remote(self)) return original("step")(self, actions);
    py::object modes = g_module("gym_vector").attr("AutoresetMode");
    py::object mode = self.attr("autoreset_mode");
    bool next_step = mode.equal(modes.attr("NEXT_STEP")), same_step = mode.equal(modes.attr("SAME_STEP"));
    bool disabled = mode.equal(modes.attr("DISABLED"));
    py::list per_env =
        py::list(g_module("gym_vector").attr("utils").attr("iterate")(self.attr("action_space"), actions));
    py::list envs = self.attr("envs");
    py::object autoreset = self.attr("_autoreset_envs");
    if ((!next_step && !same_step && !disabled) || py::len(per_env) != py::len(envs) ||
        (disabled && truthy(kx::global("numpy", "any")(autoreset))))
        return original("step")(self, actions);
    py::list jobs, records;
    for (size_t i = 0; i < py::len(envs); ++i) {
        py::object action = per_env[i];
        if (next_step && truthy(autoreset[py::int_(i)])) {
            jobs.append(job(envs[i], CALL_BARE_RESET, py::none(), records));
        } else {
            jobs.append(job(envs[i], same_step ? CALL_STEP_RESET : CALL_STEP, action, records));
        }
    }
    gateway::link().run_together(self, jobs);
    return replay(self, records, "step", py::make_tuple(actions), py::kwargs());
}

py::object sync_reset(py::object self, py::object seed, py::object options) {
    py::kwargs kwargs;
    kwargs["seed"] = seed;
    kwargs["options"] = options;
    if (!all_remote(self)) return original("reset")(self, **kwargs);
    py::list envs = self.attr("envs");
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(envs));
    py::object seeds = seeds_of(seed, n);
    if (seeds.is_none()) return original("reset")(self, **kwargs);
    py::object mask = py::none();
    bool masked = !options.is_none() && PyDict_Check(options.ptr()) && options.contains(RESET_MASK);
    if (!options.is_none() && !PyDict_Check(options.ptr())) return original("reset")(self, **kwargs);
    if (masked) {
        mask = valid_mask(options[py::str(RESET_MASK)], n);
        if (mask.is_none()) return original("reset")(self, **kwargs);
        // The sub-environments get the options without the mask, as gymnasium's reset gives them.
        options.attr("pop")(RESET_MASK);
    }
    py::list jobs, records;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (masked && !truthy(mask[py::int_(i)])) {
            records.append(py::list());
            continue;
        }
        jobs.append(job(envs[i], CALL_RESET, py::make_tuple(py::list(seeds)[i], options), records));
    }
    try {
        gateway::link().run_together(self, jobs);
    } catch (...) {
        if (masked) options[py::str(RESET_MASK)] = mask;
        throw;
    }
    // Back for gymnasium's reset, which takes it out again and resets the masked ones only.
    if (masked) options[py::str(RESET_MASK)] = mask;
    return replay(self, records, "reset", py::args(), kwargs);
}

void sync_close_extras(py::object self, py::kwargs kwargs) {
    gateway::link().end_together(self);
    original("close_extras")(self, **kwargs);
}

void patch_sync_vector_env() {
    py::object cls = sync_class();
    py::dict kept;
    for (const char* member : MEMBERS) kept[member] = cls.attr(member);
    g_module.dict()[KEPT] = kept;
    kx::def_method(cls, "step", &sync_step, py::arg("actions"),
                   "Step every sub-environment, their wrappers included; remote ones in one request.");
    kx::def_method(cls, "reset", &sync_reset, py::kw_only(), py::arg("seed") = py::none(),
                   py::arg("options") = py::none(),
                   "Reset every sub-environment, their wrappers included; remote ones in one request.");
    kx::def_method(cls, "close_extras", &sync_close_extras, "End the chain threads, then close the sub-environments.");
}

void detach_sync_vector_env() {
    py::object kept = g_module(KEPT);
    if (kept.is_none()) return;
    py::object cls = sync_class();
    for (auto item : py::dict(kept)) py::setattr(cls, item.first, item.second);
    g_module.dict()[KEPT] = py::none();
}

void define_sync_vector(py::module_& m) {
    m.attr(KEPT) = py::none();
    m.def("_sync_chain_call", &sync_chain_call, py::arg("env"), py::arg("call"), py::arg("argument"), py::arg("record"),
          "One sub-environment's call of a vector step or reset; its outcomes appended to record.");
    py::object cls = kx::make_class("_Replayed", m.attr("__name__"));
    cls.attr("__doc__") = "A sub-environment's outcomes of one vector call, given back in order to gymnasium's code.";
    kx::def_method(cls, "__init__", &replayed_init, py::arg("record"));
    kx::def_method(cls, "step", &replayed_call, "The next outcome (the action was sent already).");
    kx::def_method(cls, "reset", &replayed_call, "The next outcome (the seed and options were sent already).");
    m.attr("_Replayed") = cls;
}

}  // namespace kx::gym_patch
