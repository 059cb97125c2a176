// make.cpp: the replacements of gym.make and gym.make_vec, and what a remote environment is given of what
// gymnasium's make gives a local one (its EnvSpec, render_mode, the EnvSpec's additional wrappers). How an id is
// resolved and what its remote make carries: resolution.cpp; what follows a remote make that failed:
// after_failure.cpp.
#include <cstring>
#include <string>

#include "_internal/learner/learner.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "gym_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::gym_patch {

ModuleGlobals g_module;

namespace {

bool is_text(py::handle id) { return PyUnicode_Check(id.ptr()); }

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// Keywords of gymnasium's make itself (not the environment's), which an EnvSpec records apart under the same names.
constexpr const char* MAX_EPISODE_STEPS = wire::SPEC_MAX_EPISODE_STEPS;
constexpr const char* DISABLE_ENV_CHECKER = wire::SPEC_DISABLE_ENV_CHECKER;
constexpr const char* RENDER_MODE = "render_mode";

}  // namespace

py::object gymnasium_make() {
    py::object kept = g_module("_ORIGINAL_GYM_REGISTRATION_MAKE");
    return kept.is_none() ? g_module("gym_registration").attr("make") : kept;
}

py::object make_locally(py::handle make, py::handle id, const py::args& args, const py::kwargs& kwargs) {
    py::object local_make = g_module("_local_make");
    py::object token = local_make.attr("set")(true);
    py::object env;
    try {
        env = py::reinterpret_borrow<py::object>(make)(id, *args, **kwargs);
    } catch (...) {
        local_make.attr("reset")(token);
        throw;
    }
    local_make.attr("reset")(token);
    return env;
}

bool making_locally() { return truthy(g_module("_local_make").attr("get")()); }

py::object wrap_as_spec(py::object env, py::handle env_spec) {
    if (env_spec.is_none()) return env;
    return wrap_in(env, getattr_or(env_spec, wire::SPEC_ADDITIONAL_WRAPPERS, py::tuple()));
}

py::object wrap_in(py::object env, py::object wrappers) {
    if (!truthy(wrappers)) return env;
    py::object base = env;
    try {
        py::object load = g_module("gym_registration").attr("load_env_creator");
        for (py::handle wrapper_spec : wrappers) {
            py::object kwargs = wrapper_spec.attr("kwargs");
            if (kwargs.is_none())
                kx::raise(PyExc_ValueError,
                          py::str(NOT_RECREATED_WRAPPER).format(wrapper_spec.attr("name")).cast<std::string>());
            env = load(wrapper_spec.attr("entry_point"))(py::arg("env") = env, **py::dict(kwargs));
        }
    } catch (py::error_already_set& e) {
        // The remote environment holds a runner's slot: given back before the caller's error leaves.
        if (!e.matches(PyExc_Exception)) throw;
        try {
            base.attr("close")();
        } catch (py::error_already_set& closing) {
            if (!closing.matches(PyExc_Exception)) throw;
        }
        throw;
    }
    return env;
}

namespace {

// Gives a remote environment what gymnasium's make gives a local one: the id's EnvSpec (its
// kwargs as the make used them, its max_episode_steps as it takes effect on the simulator) and the
// render_mode it was made with. Stable-Baselines3's Monitor, gymnasium's checker and training code
// read them.
void record_spec(py::handle env, py::handle id, const py::kwargs& kwargs) {
    // An EnvSpec made is described by itself, as gymnasium's make of it describes the local one; a
    // "module:Id" by the Id its module registers.
    py::object env_spec = is_env_spec(id) ? py::reinterpret_borrow<py::object>(id) : env_spec_of(resolved_id(id));
    py::dict kept = learner::new_dict(kwargs);
    // A child's make options carry the EnvSpec the simulator made: no keyword of the environment's.
    kept.attr("pop")(wire::MAKE_SPEC_OPTION, py::none());
    py::object steps = kept.attr("pop")(MAX_EPISODE_STEPS, py::none());
    py::object no_checker = kept.attr("pop")(DISABLE_ENV_CHECKER, py::none());
    if (env_spec.is_none()) env_spec = g_module("EnvSpec")(py::arg("id") = resolved_id(id));
    // What gymnasium's make leaves in the EnvSpec its outermost wrapper reports: the kwargs the
    // environment was made with, the step limit of its TimeLimit (None without one), whether the
    // PassiveEnvChecker was added, and no additional wrappers (the EnvSpec's own are applied around the
    // remote environment here, and each adds itself, as locally).
    py::dict merged = learner::new_dict(getattr_or(env_spec, wire::SPEC_KWARGS, py::dict()));
    merged.attr("update")(kept);
    if (steps.is_none()) steps = getattr_or(env_spec, MAX_EPISODE_STEPS, py::none());
    py::object limit = steps.equal(py::int_(learner::made_wrappers::NO_TIME_LIMIT)) ? py::object(py::none()) : steps;
    if (no_checker.is_none()) no_checker = getattr_or(env_spec, DISABLE_ENV_CHECKER, py::bool_(false));
    env_spec = kx::global("dataclasses", "replace")(env_spec, py::arg(wire::SPEC_KWARGS) = merged,
                                                    py::arg(MAX_EPISODE_STEPS) = limit,
                                                    py::arg(DISABLE_ENV_CHECKER) = py::bool_(truthy(no_checker)),
                                                    py::arg(wire::SPEC_ADDITIONAL_WRAPPERS) = py::tuple());
    py::setattr(env, "spec", env_spec);
    learner::made_wrappers::give(env, env_spec, steps, !truthy(no_checker));
    // The render_mode the environment was made with, where its make reply did not say it (an older runner's): the
    // make's, else the EnvSpec's kwargs' (gym.make(spec) of one that records it), as gymnasium's make reads it.
    py::object render_mode = merged.attr("get")(RENDER_MODE);
    if (!render_mode.is_none() && !kx::own_entry(env, KX_NAME(RENDER_MODE))) py::setattr(env, RENDER_MODE, render_mode);
}

}  // namespace

void describe(py::handle env, py::handle id, const py::kwargs& kwargs) {
    try {
        record_spec(env, id, kwargs);
    } catch (py::error_already_set& e) {
        // The environment is made and usable; only its description failed: said, not fatal.
        if (!e.matches(PyExc_Exception)) throw;
        e.discard_as_unraisable("recording the EnvSpec of a remote environment");
    }
}

namespace {

// A process started from the trainer (a fork of it) holds none of its gateway threads or
// connections: a make through the gateway would wait for them forever.
void refuse_in_child() {
    py::object pid = kx::global("os", "getpid")();
    py::object patched_in = g_module("_global_patch_pid");
    if (patched_in.is_none() || pid.equal(patched_in)) return;
    kx::raise(PyExc_RuntimeError, py::str(CHILD_MAKE_REFUSED).format(pid, patched_in).cast<std::string>());
}

}  // namespace

void describe_py(py::object env, py::object id, py::kwargs kwargs) { describe(env, id, kwargs); }

py::object custom_make(py::object id, py::kwargs kwargs) {
    // kestrix making something locally through gymnasium's own functions (its make_vec makes each
    // sub-environment through this name): gymnasium's own make.
    if (making_locally()) return gymnasium_make()(id, **kwargs);
    // Inside an AsyncVectorEnv factory: that sub-environment's own make.
    py::object async_state = g_module("_global_async_state");
    if (!async_state.is_none()) return async_child_make(async_state, id, kwargs);
    py::object local = g_module("_ORIGINAL_GYM_MAKE");
    MakePlan plan = plan_make(id, kwargs);
    if (!plan.remote) return make_locally(local, plan.local_target(), {}, kwargs);
    refuse_in_child();
    if (plan.keywords.is_none()) {
        // Nothing a simulator could import: said once, and made here every time.
        make_here_from_now_on(plan.id, py::handle(PyExc_ValueError)(UNNAMED_ENTRY_POINT), MAKE_FAILED_TEXT);
        return make_locally(local, plan.local_target(), {}, kwargs);
    }
    if (!plan.unsendable.empty()) {
        say_unsendable(plan.id, plan.unsendable, false);
        return make_locally(local, plan.local_target(), {}, kwargs);
    }
    // A session the server refuses is the caller's error, with the server's reason: made locally
    // instead, the script would train on this machine while it believes it does not.
    py::object env;
    try {
        env = make_on_pool([&](py::object pool) {
            return g_module("ThreadEnvManager")(pool).attr("create_gym_env")(plan.env_id, **py::dict(plan.keywords));
        });
    } catch (py::error_already_set& e) {
        FailedMake failed{plan.id, plan.lookup_error};
        failed.may_make_here = true;
        after_failed_make(e, failed);  // raised, or made here with its line
    }
    if (env) {
        describe(env, plan.id, kwargs);
        return wrap_as_spec(env, plan.spec);
    }
    return make_locally(local, plan.local_target(), {}, kwargs);
}

namespace {

// gymnasium's make_vec of `env_spec` calls its vector entry point (the mode unset or
// "vector_entry_point"), and that entry point is registered in this process only.
bool vector_entry_here(py::handle env_spec, const py::kwargs& kwargs) {
    if (!vector_entry_registered_here(env_spec)) return false;
    py::object mode = kwargs.attr("get")("vectorization_mode");
    if (mode.is_none()) return true;
    try {
        return g_module("gym_registration")
            .attr("VectorizeMode")(mode)
            .equal(g_module("gym_registration").attr("VectorizeMode").attr("VECTOR_ENTRY_POINT"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // gymnasium's make_vec refuses the mode with its own words
    }
}

// make_vec(EnvSpec) as the make_vec of its id it stands for: gymnasium's make_vec takes the
// EnvSpec's kwargs as its call's (num_envs, the mode, vector_kwargs and wrappers among them, as its
// make_vec of the id recorded them), so the registry's own EnvSpec of an id, whatever its kwargs,
// is that id's make_vec with those arguments. (id, num_envs, keywords, the registry's EnvSpec), or None for an EnvSpec
// that is not the registry's (RLlib's, one built by training code): gymnasium makes it itself.
py::object vector_call_of(py::handle env_spec, py::handle num_envs, const py::kwargs& kwargs) {
    py::object id = env_spec.attr("id");
    if (!is_text(id) || starts_with(id, RLLIB_ID_PREFIX)) return py::none();
    py::object registered = env_spec_of(id);
    if (registered.is_none()) return py::none();
    py::object replace = kx::global("dataclasses", "replace");
    py::dict given = learner::new_dict(getattr_or(env_spec, wire::SPEC_KWARGS, py::dict()));
    if (!truthy(replace(env_spec, py::arg(wire::SPEC_KWARGS) = registered.attr(wire::SPEC_KWARGS))
                    .attr("__eq__")(registered)))
        return py::none();
    py::object count = given.attr("pop")("num_envs", num_envs);
    // The step limit gymnasium's make_vec handed a vector entry point and recorded: the one the
    // registry gives it anyway (sent as an env kwarg, it would ask for sub-environments one by one).
    py::object steps = registered.attr(MAX_EPISODE_STEPS);
    py::object mode = given.attr("get")("vectorization_mode", kwargs.attr("get")("vectorization_mode"));
    bool entry_mode = false;
    if (!mode.is_none()) {
        try {
            entry_mode = py::str(g_module("gym_registration").attr("VectorizeMode")(mode).attr("value"))
                             .equal(py::str("vector_entry_point"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return py::none();  // gymnasium's make_vec refuses the mode with its own words
        }
    }
    if (entry_mode && given.contains(MAX_EPISODE_STEPS) && py::object(given[MAX_EPISODE_STEPS]).equal(steps))
        given.attr("pop")(MAX_EPISODE_STEPS);
    // The caller's env kwargs go over the EnvSpec's; its mode, vector_kwargs and wrappers give way to
    // the EnvSpec's, as in gymnasium's make_vec.
    for (auto item : kwargs) {
        std::string key = py::str(item.first).cast<std::string>();
        bool vectoriser = key == "vectorization_mode" || key == "vector_kwargs" || key == "wrappers";
        if (!(vectoriser && given.contains(item.first))) given[item.first] = item.second;
    }
    return py::make_tuple(id, count, given, registered);
}

// MAKE_VEC_ENTRY_HERE_TEXT, once per id.
void say_vector_entry_here(py::handle env_spec) {
    py::object said = g_module("_global_vector_entry_said");
    py::object id = env_spec.attr("id");
    if (PySequence_Contains(said.ptr(), id.ptr()) == 1) return;
    said.attr("add")(id);
    py::object entry = given_entry_point(env_spec.attr(wire::SPEC_VECTOR_ENTRY_POINT));
    py::object shown = entry_text(entry);
    if (shown.is_none()) shown = py::repr(entry);
    g_module("safe_print")(py::str(MAKE_VEC_ENTRY_HERE_TEXT).format(id, kx::printable(shown, 200)));
}

// custom_make_vec, with the lookup of the id already made when `looked_up` is given (the EnvSpec
// gymnasium's make_vec was handed: it looks nothing up, and warns of nothing).
py::object make_vec_of(py::object id, py::object num_envs, py::kwargs kwargs, const Lookup* looked_up) {
    py::object found_make_vec = g_module("_ORIGINAL_GYM_MAKE_VEC");
    py::object found_vector_make = g_module("_ORIGINAL_GYM_VECTOR_MAKE");
    py::object local = truthy(found_make_vec) ? found_make_vec : found_vector_make;
    if (is_env_spec(id)) {
        py::object call = vector_call_of(id, num_envs, kwargs);
        if (!call.is_none()) {
            py::tuple parts = call;
            Lookup given;
            given.spec = parts[3];
            return make_vec_of(parts[0], parts[1], py::reinterpret_borrow<py::kwargs>(parts[2]), &given);
        }
    }
    if (!is_text(id) || starts_with(id, RLLIB_ID_PREFIX)) {
        if (!truthy(local)) throw py::type_error(NO_LOCAL_MAKE_VEC);
        return make_locally(local, id, py::make_tuple(num_envs), kwargs);
    }
    if (starts_with(id, ID_PREFIX)) id = id[py::slice(static_cast<py::ssize_t>(std::strlen(ID_PREFIX)), {}, {})];
    py::tuple count = py::make_tuple(num_envs);
    // Looked up as gymnasium's make_vec looks it up; a local make_vec is given what the lookup found.
    Lookup found = looked_up ? *looked_up : look_up(id);
    py::object local_target = id;
    if (!found.spec.is_none()) {
        id = found.spec.attr("id");
        local_target = found.spec;
        if (vector_entry_here(found.spec, kwargs)) {
            say_vector_entry_here(found.spec);
            return make_locally(local, local_target, count, kwargs);
        }
        // No entry point: gymnasium's make_vec raises its own error for every mode that needs one.
        if (py::object(found.spec.attr(wire::SPEC_ENTRY_POINT)).is_none())
            return make_locally(local, local_target, count, kwargs);
    }
    Registration registration = registration_of(id);
    // Nothing a simulator could import: said once, and made here every time.
    if (!made_here(id) && registration.kind == Registration::Unservable)
        make_here_from_now_on(id, py::handle(PyExc_ValueError)(UNNAMED_ENTRY_POINT), MAKE_VEC_FAILED_TEXT);
    // The sub-environments' arguments (not the vector environment's own) no simulator can be sent: the
    // whole vector environment is gymnasium's own, this once.
    std::string unsendable;
    if (!made_here(id)) {
        py::dict env_kwargs = learner::new_dict(kwargs);
        for (const char* own : {"vectorization_mode", "vector_kwargs", "wrappers"})
            env_kwargs.attr("pop")(own, py::none());
        unsendable = unsendable_argument(env_kwargs);
        if (!unsendable.empty()) say_unsendable(id, unsendable, true);
    }
    if (!made_here(id) && unsendable.empty()) {
        refuse_as_gymnasium(id, num_envs, learner::new_dict(kwargs));
        refuse_in_child();
        py::object entry = registration.entry;
        // What cannot be served remotely is refused here, never made locally behind the caller's back.
        refuse_unserved_vector(learner::new_dict(kwargs));
        try {
            pool_for_make();  // a refused session is raised, as for gym.make
            py::object env = remote_make_vec(id, num_envs, learner::new_dict(kwargs), entry);
            if (!made_here(id)) return env;
            // Its first sub-environment met the operator's refusal and was made locally: the whole
            // vector environment is gymnasium's own, as every later make_vec of the id.
            env.attr("close")();
        } catch (py::error_already_set& e) {
            // The caller's own code runs in the call (a wrapper, vector_kwargs gymnasium refuses): its
            // failure raises here exactly as it would locally.
            FailedMake failed{id, found.error};
            failed.vector = true;
            failed.may_make_here = true;
            failed.callers_code = true;
            after_failed_make(e, failed);  // raised, or made here with its line
        }
    }
    if (!truthy(local)) throw std::runtime_error(NO_LOCAL_MAKE_VEC);
    return make_locally(local, local_target, count, kwargs);
}

}  // namespace

py::object custom_make_vec(py::object id, py::object num_envs, py::kwargs kwargs) {
    return make_vec_of(std::move(id), std::move(num_envs), std::move(kwargs), nullptr);
}

void define_make(py::module_& m) {
    m.def("custom_make", &custom_make, py::arg("id"), "gym.make served by an env runner; made locally on failure.");
    m.def("custom_make_vec", &custom_make_vec, py::arg("id"), py::arg("num_envs") = 1,
          "gym.make_vec served by an env runner; made locally on failure.");
    m.def("_remote_make_keywords", &remote_make_keywords, py::arg("id"),
          "The keywords of a remote make of id: make_option and entry_point, as gym.make sends them.");
    m.def("_raise_where_gymnasium_decides", &raise_where_gymnasium_decides, py::arg("id"),
          "Raise gymnasium's own error for a deprecated or missing version of a name registered here.");
    m.def("_make_id", &make_id, py::arg("id"),
          "The id a remote make sends for id, as gymnasium's lookup here resolves it (an unversioned id's latest "
          "version); gymnasium's own error where its lookup here decides.");
    m.def("_wrap_as_spec", &wrap_as_spec, py::arg("env"), py::arg("env_spec"),
          "env wrapped in the EnvSpec's additional_wrappers, as gymnasium's make wraps what it made.");
    m.def("_after_failed_make", &after_failed_make_py, py::arg("id"), py::arg("exc"), py::kw_only(),
          py::arg("vector") = false, py::arg("may_make_here") = false,
          "What follows the remote make of id that failed with exc, as every path decides it: raised, or made here "
          "(from now on, or this once where may_make_here) with its line; says which.");
    m.def("_wrap_in", &wrap_in, py::arg("env"), py::arg("wrapper_specs"),
          "env wrapped in the WrapperSpecs given (an EnvSpec's additional_wrappers), as gymnasium's make wraps it.");
    m.def(
        "_operator_refusal", [](py::object exc) { return py::str(operator_refusal(exc)); }, py::arg("exc"),
        "The simulator's refusal in exc's chain (a space it cannot write, code its operator does not admit, its own "
        "registration of the id differing from this trainer's), quoted; '' when there is none.");
    m.def("_unsendable_argument", &unsendable_argument_py, py::arg("kwargs"),
          "Why a make's keyword arguments cannot be sent to a simulator (the argument, the value's type); None when "
          "they can.");
    m.def(
        "_say_unsendable", [](py::object id, std::string why, bool vector) { say_unsendable(id, why, vector); },
        py::arg("id"), py::arg("why"), py::arg("vector") = false,
        "Say once that id is made here because its arguments cannot be sent (why).");
    m.def("_made_here", &made_here, py::arg("id"),
          "True for an id whose code the simulator's operator does not admit: every make of it is local.");
    m.def("_refused_by_operator", &refused_by_operator, py::arg("exc"),
          "True when exc's chain holds a simulator's refusal that no simulator would lift.");
    m.def("_make_vec_here_from_now_on", &make_vec_here_from_now_on, py::arg("id"), py::arg("exc"),
          "Make id locally from now on; the fallback line is printed once per id (False when it was already).");
    m.def("_remote_make_plan", &remote_make_plan, py::arg("id"),
          "(env id, id, create_gym_env keywords, EnvSpec whose additional wrappers go around it) of a remote make of "
          "id (an id text or an EnvSpec), as gym.make makes it; None when gymnasium makes it itself.");
    m.def("_spec_option", &spec_option_of, py::arg("id"),
          "The EnvSpec of id this registry holds, as a remote make carries it to the simulator; None when it holds "
          "none.");
    m.def("_describe", &describe_py, py::arg("env"), py::arg("id"),
          "Give a remote environment the EnvSpec and render_mode gymnasium's make gives a local one.");
    m.def("_gymnasium_make", &gymnasium_make, "gymnasium's own make, also while the patch sits on its names.");
}

}  // namespace kx::gym_patch
