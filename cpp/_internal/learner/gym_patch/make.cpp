// make.cpp: the replacements of gym.make and gym.make_vec, and how a make is planned.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

namespace keys = kx::learner::keys;

namespace {

bool is_text(py::handle id) { return PyUnicode_Check(id.ptr()); }

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// Keywords of gymnasium's make itself (not the environment's): an EnvSpec records them apart.
constexpr const char* MAX_EPISODE_STEPS = "max_episode_steps";
constexpr const char* DISABLE_ENV_CHECKER = "disable_env_checker";
constexpr const char* RENDER_MODE = "render_mode";

// The id's EnvSpec in gymnasium's registry, or None.
py::object env_spec_of(py::handle id) { return g_module("registry").attr("get")(id); }

}  // namespace

bool is_env_spec(py::handle id) {
    int k = PyObject_IsInstance(id.ptr(), g_module("EnvSpec").ptr());
    if (k < 0) throw py::error_already_set();
    return k == 1;
}

py::object resolved_id(py::handle id) {
    if (is_env_spec(id)) return id.attr("id");
    if (!is_text(id)) return py::reinterpret_borrow<py::object>(id);
    // gymnasium imports the module of "module:Id" and then makes the Id it registered.
    return py::tuple(id.attr("rpartition")(":"))[2];
}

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

// The keywords of a remote make: the environment's own keyword arguments and the registered entry
// point, nothing else (the session configuration, the account key among it, never travels here).
// An id whose registration travels is registered on the simulator by its entry point alone, so its
// EnvSpec travels as make options: the EnvSpec's kwargs under the caller's, and the wrapper fields
// that the simulator's gymnasium make applies (max_episode_steps, disable_env_checker), exactly as
// gymnasium's own make of that EnvSpec would use them.
py::dict remote_keywords(py::handle id, const py::kwargs& kwargs) {
    py::dict kw;
    py::dict options = learner::new_dict(kwargs);
    py::object entry = registration_of(id).entry;
    if (!entry.is_none()) {
        py::object env_spec = env_spec_of(id);
        if (!env_spec.is_none()) {
            py::dict merged = learner::new_dict(getattr_or(env_spec, "kwargs", py::dict()));
            merged.attr("update")(options);
            py::object steps = getattr_or(env_spec, MAX_EPISODE_STEPS, py::none());
            if (!steps.is_none() && !merged.contains(MAX_EPISODE_STEPS)) merged[MAX_EPISODE_STEPS] = steps;
            if (truthy(getattr_or(env_spec, DISABLE_ENV_CHECKER, py::bool_(false))) &&
                !merged.contains(DISABLE_ENV_CHECKER))
                merged[DISABLE_ENV_CHECKER] = true;
            options = merged;
        }
    }
    if (py::len(options) > 0) kw[MAKE_OPTION_KEYWORD] = options;
    if (!entry.is_none()) kw[ENTRY_POINT_KEYWORD] = entry;
    return kw;
}

// The keywords of a remote make of an EnvSpec. The registry's own EnvSpec of its id is made as
// gym.make(id) is; any other (a copy with other fields, one training code built itself) travels by
// its own fields: its entry point, its kwargs under the caller's, and its step limit and checker
// setting as make keywords, which the simulator's gymnasium make applies as a local make of the
// EnvSpec would. The entry point is left out when it is the one this trainer's registry holds for
// an id that travels alone (registration_of): the simulator's registry has it, and a sent entry
// point would only meet its allow-list. None when no simulator could import the entry point (a
// lambda, a partial): such an EnvSpec is made locally.
py::object spec_keywords(py::handle env_spec, const py::kwargs& kwargs) {
    py::object id = env_spec.attr("id");
    py::object registered = env_spec_of(id);
    if (!registered.is_none() && (registered.is(env_spec) || truthy(registered.attr("__eq__")(env_spec)))) {
        if (registration_of(id).kind == Registration::Unservable) return py::none();
        return remote_keywords(id, kwargs);
    }
    py::object text = entry_text(given_entry_point(env_spec.attr("entry_point")));
    if (text.is_none()) return py::none();
    py::dict options = learner::new_dict(getattr_or(env_spec, "kwargs", py::dict()));
    options.attr("update")(kwargs);
    if (!options.contains(MAX_EPISODE_STEPS)) {
        py::object steps = env_spec.attr(MAX_EPISODE_STEPS);
        // No limit of its own where the registered id has one: gymnasium's "no TimeLimit" value.
        if (steps.is_none() && !registered.is_none() && !registered.attr(MAX_EPISODE_STEPS).is_none())
            steps = py::int_(-1);
        if (!steps.is_none()) options[MAX_EPISODE_STEPS] = steps;
    }
    if (truthy(getattr_or(env_spec, DISABLE_ENV_CHECKER, py::bool_(false))) && !options.contains(DISABLE_ENV_CHECKER))
        options[DISABLE_ENV_CHECKER] = true;
    bool simulators_own = registration_of(id).kind == Registration::Alone && !registered.is_none() &&
                          entry_text(registered.attr("entry_point")).equal(text);
    py::dict kw;
    if (py::len(options) > 0) kw[MAKE_OPTION_KEYWORD] = options;
    if (!simulators_own) kw[ENTRY_POINT_KEYWORD] = text;
    return kw;
}

// --- how an id is resolved ---------------------------------------------------------------------
// gymnasium's make looks a text id up in its registry before anything else: an unversioned id is
// its latest version, a deprecated or missing version of a name registered here raises, and an
// unknown name raises with gymnasium's suggestion. The same lookup runs here first, by gymnasium's
// own function (its warnings and errors are gymnasium's), and the make goes on with what it found.
// Only a name this registry does not know goes on to the simulator as given: the simulator's own
// registry may have it. A "module:Id" is for the simulator to import: it is not looked up here.

Lookup look_up(py::handle id) {
    Lookup found;
    if (!is_text(id) || truthy(id.attr("__contains__")(ENTRY_SEPARATOR))) return found;
    py::object find_spec = getattr_or(g_module("gym_registration"), "_find_spec", py::none());
    if (find_spec.is_none()) {  // a gymnasium without it: the registry's entry, if any
        found.spec = env_spec_of(id);
        return found;
    }
    try {
        found.spec = find_spec(id);
    } catch (py::error_already_set& e) {
        py::object errors = g_module("gym_error");
        // No such name here (its namespace is known here, or it has none), or gymnasium's plain
        // "no registered env": the simulator may know it, and this error is what a local make raises.
        bool plain = Py_TYPE(e.value().ptr()) == reinterpret_cast<PyTypeObject*>(errors.attr("Error").ptr());
        if (!e.matches(errors.attr("NameNotFound")) && !plain) throw;
        found.error = e.value();
    }
    return found;
}

void raise_where_gymnasium_decides(py::handle id) { look_up(id); }

py::object make_id(py::handle id) {
    Lookup found = look_up(id);
    if (found.spec.is_none()) return py::reinterpret_borrow<py::object>(id);
    // An EnvSpec without an entry point (only a vector one): gymnasium's make raises its own error.
    if (py::object(found.spec.attr("entry_point")).is_none()) {
        make_locally(gymnasium_make(), found.spec, {}, {}).attr("close")();
    }
    return found.spec.attr("id");
}

void raise_lookup_error_instead(py::handle lookup_error, const py::error_already_set& e) {
    raise_lookup_error_instead(lookup_error, e.value());
}

void raise_lookup_error_instead(py::handle lookup_error, py::handle failure) {
    if (lookup_error.is_none()) return;
    py::object errors = g_module("gym_error");
    py::object exc = py::reinterpret_borrow<py::object>(failure);
    for (int depth = 0; depth < 8 && !exc.is_none(); ++depth) {
        if (kx::is_instance(exc, errors.attr("UnregisteredEnv")) || kx::is_instance(exc, errors.attr("DeprecatedEnv")))
            kx::raise_with_context(py::reinterpret_borrow<py::object>(lookup_error),
                                   py::reinterpret_borrow<py::object>(failure));
        py::object next = getattr_or(exc, "__cause__", py::none());
        exc = next.is_none() ? getattr_or(exc, "__context__", py::none()) : next;
    }
}

py::object wrap_as_spec(py::object env, py::handle env_spec) {
    if (env_spec.is_none()) return env;
    return wrap_in(env, getattr_or(env_spec, "additional_wrappers", py::tuple()));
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

bool made_here(py::handle id) {
    int r = PySet_Contains(g_module("_global_local_ids").ptr(), resolved_id(id).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {

// The text of the first exception in exc's chain (causes, then contexts; 8 links at most) that holds
// `mark`; nullopt when none does.
std::optional<std::string> chain_text_with(py::handle exc, const char* mark) {
    py::object link = py::reinterpret_borrow<py::object>(exc);
    py::str wanted(mark);
    for (int depth = 0; depth < 8 && !link.is_none(); ++depth) {
        py::str text(link);
        int found = PySequence_Contains(text.ptr(), wanted.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return text.cast<std::string>();
        py::object next = getattr_or(link, "__cause__", py::none());
        link = next.is_none() ? getattr_or(link, "__context__", py::none()) : next;
    }
    return std::nullopt;
}

// The simulator's refusal of a space it cannot write, quoted from exc's chain (from "its observation
// space" or "its action space" to the refusal's fixed end); empty when the chain holds none.
std::string space_refusal(py::handle exc) {
    std::optional<std::string> text = chain_text_with(exc, wire::SPACE_NOT_WRITTEN);
    if (!text) return {};
    const std::string_view format(wire::SPACE_REFUSAL);
    const std::string tail(format.substr(format.rfind("{}") + 2));
    for (const char* role : wire::SPACE_ROLES) {
        std::string head = py::str(wire::SPACE_REFUSAL_HEAD).format(role).cast<std::string>();
        size_t start = text->find(head);
        if (start == std::string::npos) continue;
        size_t end = text->find(tail, start);
        if (end != std::string::npos) return text->substr(start, end + tail.size() - start);
    }
    return {};
}

// The simulator's allow-list refusal, quoted from exc's chain: from what it refused ("entry point
// 'pkg.mod:Env'") to its fixed end, so the line names the module and the setting; empty when the
// chain holds none (or only a cut one).
std::string allow_list_refusal(py::handle exc) {
    std::optional<std::string> text = chain_text_with(exc, wire::ALLOW_LIST_TAIL);
    if (!text) return {};
    const std::string tail(wire::ALLOW_LIST_TAIL);
    size_t end = text->find(tail);
    size_t refused = text->rfind(" refused: ", end);
    if (refused == std::string::npos) return {};
    size_t start = std::string::npos;
    for (const char* what : wire::ALLOW_LIST_WHAT) {
        std::string_view head(what);
        size_t at = text->rfind(std::string(head.substr(0, head.find('{'))), refused);
        if (at != std::string::npos && (start == std::string::npos || at > start)) start = at;
    }
    if (start == std::string::npos) return {};
    return text->substr(start, end + tail.size() - start);
}

// What the simulator refused, quoted for the fallback line: a space it cannot write, or code its
// operator does not admit; empty when the failure is neither.
std::string operator_refusal(py::handle exc) {
    if (chain_text_with(exc, UNNAMED_ENTRY_POINT)) return UNNAMED_ENTRY_POINT;
    std::string refusal = space_refusal(exc);
    return refusal.empty() ? allow_list_refusal(exc) : refusal;
}

}  // namespace

bool refused_by_operator(py::handle exc) {
    return chain_text_with(exc, OPERATOR_ALLOW_LIST) || chain_text_with(exc, wire::SPACE_NOT_WRITTEN);
}

bool make_here_from_now_on(py::handle id, py::handle exc, const char* line) {
    if (made_here(id)) return false;
    // Keyed by the id gymnasium makes: "module:Id" and Id (and an EnvSpec of Id) are one environment.
    py::object key = resolved_id(id);
    g_module("_global_local_ids").attr("add")(key);
    // The forwarding entry point makes a hooked id locally once its entry is gone.
    g_module("_global_kestrix_registry").attr("pop")(key, py::none());
    report_failure(exc, is_env_spec(id) ? key : py::reinterpret_borrow<py::object>(id), line);
    return true;
}

py::dict remote_make_keywords(py::object id, py::kwargs kwargs) { return remote_keywords(id, kwargs); }

bool make_vec_here_from_now_on(py::object id, py::object exc) {
    return make_here_from_now_on(id, exc, MAKE_VEC_FAILED_TEXT);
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
    py::object steps = kept.attr("pop")(MAX_EPISODE_STEPS, py::none());
    py::object no_checker = kept.attr("pop")(DISABLE_ENV_CHECKER, py::none());
    if (env_spec.is_none()) env_spec = g_module("EnvSpec")(py::arg("id") = resolved_id(id));
    // What gymnasium's make leaves in the EnvSpec its outermost wrapper reports: the kwargs the
    // environment was made with, the step limit of its TimeLimit (None without one), whether the
    // PassiveEnvChecker was added, and no additional wrappers (the EnvSpec's own are applied around the
    // remote environment here, and each adds itself, as locally).
    py::dict merged = learner::new_dict(getattr_or(env_spec, "kwargs", py::dict()));
    merged.attr("update")(kept);
    if (steps.is_none()) steps = getattr_or(env_spec, MAX_EPISODE_STEPS, py::none());
    py::object limit = steps.equal(py::int_(learner::made_wrappers::NO_TIME_LIMIT)) ? py::object(py::none()) : steps;
    if (no_checker.is_none()) no_checker = getattr_or(env_spec, DISABLE_ENV_CHECKER, py::bool_(false));
    env_spec = kx::global("dataclasses", "replace")(
        env_spec, py::arg("kwargs") = merged, py::arg(MAX_EPISODE_STEPS) = limit,
        py::arg(DISABLE_ENV_CHECKER) = py::bool_(truthy(no_checker)), py::arg("additional_wrappers") = py::tuple());
    py::setattr(env, "spec", env_spec);
    learner::made_wrappers::give(env, env_spec, steps, !truthy(no_checker));
    py::object render_mode = kept.attr("get")(RENDER_MODE);
    if (!render_mode.is_none()) py::setattr(env, RENDER_MODE, render_mode);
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

// The failure is the remote environment's own (the runner answered with its error): it is the
// caller's error, raised where it happened, never hidden behind a local make. Returns the marked
// error, or None for a failure of the way there.
py::object remote_failure(const py::error_already_set& e) {
    py::object exc = e.value();
    for (int depth = 0; depth < 8 && !exc.is_none(); ++depth) {
        if (truthy(getattr_or(exc, learner::REMOTE_ERROR_MARK, py::bool_(false)))) return exc;
        py::object next = getattr_or(exc, "__cause__", py::none());
        exc = next.is_none() ? getattr_or(exc, "__context__", py::none()) : next;
    }
    return py::none();
}

// Raises a remote make's failure. gymnasium's make raises TypeError for keyword arguments the
// environment's constructor refuses, and callers rely on it (Stable-Baselines3's make_vec_env
// retries without render_mode on a TypeError): a remote TypeError stays one, with the converted
// failure as its context.
[[noreturn]] void raise_remote_make(py::error_already_set& e, py::handle marked) {
    py::object origin = getattr_or(marked, learner::REMOTE_TYPE_ATTR, py::none());
    if (PyUnicode_Check(origin.ptr()) && origin.cast<std::string>() == "TypeError")
        kx::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_TypeError)(py::str(marked)), e.value());
    throw e;
}

// A remote make's failure is the caller's error, raised, unless the simulator's operator does not
// admit the environment's code: then it cannot be served remotely (third-party modules register
// and make ids of their own at import time), and the id is made locally from now on, on every
// path, with the fallback line said once. True when the id is now made here; false for a failure
// of the way there.
bool raise_unless_refused_by_operator(py::error_already_set& e, py::handle id, const char* line) {
    py::object marked = remote_failure(e);
    if (marked.is_none()) return false;
    if (!refused_by_operator(marked)) raise_remote_make(e, marked);
    make_here_from_now_on(id, e.value(), line);
    return true;
}

}  // namespace

void report_failure(py::handle exc, py::handle id, const char* line) {
    // A process where gym is not patched (an RLlib env runner's Ray worker) has no node to report to.
    py::object config = g_module("_global_session_config");
    if (!config.is_none()) {
        py::object node = g_module("VorelNode").attr("instance")(config.attr("get")(keys::API_KEY));
        node.attr("report_sync")(REPORT_CATEGORY, REPORT_EVENT, py::arg("text") = py::str(exc));
    }
    std::string refusal = operator_refusal(exc);
    if (refusal.empty()) {
        g_module("safe_print")(py::str(line).format(py::str(id)));
        return;
    }
    const char* spaced = std::strcmp(line, MAKE_VEC_FAILED_TEXT) == 0 ? MAKE_VEC_SPACE_TEXT : MAKE_SPACE_TEXT;
    g_module("safe_print")(py::str(spaced).format(py::str(id), kx::printable(py::str(refusal))));
}

namespace {

// Longest cause a line quotes.
constexpr size_t CAUSE_LIMIT = 300;

}  // namespace

py::str failure_cause(py::handle exc) {
    py::object link = py::reinterpret_borrow<py::object>(exc);
    for (int depth = 0; depth < 8; ++depth) {
        py::object next = getattr_or(link, "__cause__", py::none());
        if (next.is_none()) next = getattr_or(link, "__context__", py::none());
        if (next.is_none()) break;
        link = next;
    }
    std::string text = kx::printable_text(py::str(link), CAUSE_LIMIT);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();  // the line goes on after it
    return py::str(text);
}

void report_unserved(py::handle exc, py::handle id, const char* line) {
    py::object config = g_module("_global_session_config");
    if (!config.is_none()) {
        py::object node = g_module("VorelNode").attr("instance")(config.attr("get")(keys::API_KEY));
        node.attr("report_sync")(REPORT_CATEGORY, REPORT_EVENT, py::arg("text") = py::str(exc));
    }
    g_module("safe_print")(py::str(line).format(py::str(id), failure_cause(exc)));
}

MakePlan plan_make(py::object id, const py::kwargs& kwargs) {
    MakePlan plan{false, id, id, py::none()};
    // An EnvSpec (EnvSpec.make, RL Baselines3 Zoo) is made as its id is; RLlib's helper ids (which
    // RLlib makes from their EnvSpecs) are gymnasium's business.
    bool spec_given = is_env_spec(id);
    if (spec_given) plan.env_id = id.attr("id");
    if (!is_text(plan.env_id) || starts_with(plan.env_id, RLLIB_ID_PREFIX)) return plan;
    // An EnvSpec without an entry point: gymnasium's make raises its own error for it.
    if (spec_given && py::object(id.attr("entry_point")).is_none()) return plan;
    if (!spec_given && starts_with(id, ID_PREFIX)) {
        plan.id = id[py::slice(static_cast<py::ssize_t>(std::strlen(ID_PREFIX)), {}, {})];
        plan.env_id = plan.id;
    }
    if (spec_given) {
        plan.spec = id;
    } else {
        Lookup found = look_up(plan.id);
        plan.lookup_error = found.error;
        if (!found.spec.is_none()) {
            plan.spec = found.spec;
            plan.id = plan.env_id = found.spec.attr("id");
            // Only a vector entry point: gymnasium's make raises its own error for it.
            if (py::object(found.spec.attr("entry_point")).is_none()) return plan;
        }
    }
    if (made_here(plan.env_id)) return plan;
    plan.remote = true;
    if (spec_given)
        plan.keywords = spec_keywords(plan.id, kwargs);
    else if (registration_of(plan.id).kind != Registration::Unservable)
        plan.keywords = remote_keywords(plan.id, kwargs);
    return plan;
}

py::object remote_make_plan(py::object id, py::kwargs kwargs) {
    MakePlan plan = plan_make(id, kwargs);
    if (!plan.remote) return py::none();
    if (plan.keywords.is_none())
        kx::raise(PyExc_ValueError, "'" + py::str(plan.env_id).cast<std::string>() + "': " + UNNAMED_ENTRY_POINT);
    return py::make_tuple(plan.env_id, plan.id, plan.keywords, plan.spec);
}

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
    // A session the server refuses is the caller's error, with the server's reason: made locally
    // instead, the script would train on this machine while it believes it does not.
    py::object env;
    try {
        env = make_on_pool([&](py::object pool) {
            return g_module("ThreadEnvManager")(pool).attr("create_gym_env")(plan.env_id, **py::dict(plan.keywords));
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || session_refused(e)) throw;
        raise_lookup_error_instead(plan.lookup_error, e);
        if (!raise_unless_refused_by_operator(e, plan.id, MAKE_FAILED_TEXT))
            report_unserved(e.value(), plan.env_id, MAKE_UNSERVED_TEXT);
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
    py::dict given = learner::new_dict(getattr_or(env_spec, "kwargs", py::dict()));
    if (!truthy(replace(env_spec, py::arg("kwargs") = registered.attr("kwargs")).attr("__eq__")(registered)))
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
    py::object entry = given_entry_point(env_spec.attr("vector_entry_point"));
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
        if (py::object(found.spec.attr("entry_point")).is_none())
            return make_locally(local, local_target, count, kwargs);
    }
    Registration registration = registration_of(id);
    // Nothing a simulator could import: said once, and made here every time.
    if (!made_here(id) && registration.kind == Registration::Unservable)
        make_here_from_now_on(id, py::handle(PyExc_ValueError)(UNNAMED_ENTRY_POINT), MAKE_VEC_FAILED_TEXT);
    if (!made_here(id)) {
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
            if (!e.matches(PyExc_Exception)) throw;
            // Only a failure of kestrix's way there is retried locally: the caller's own code (a
            // wrapper, vector_kwargs gymnasium refuses) raises here exactly as it would locally.
            bool ours = e.matches(g_module("VorelException"));
            if (session_refused(e)) throw;
            raise_lookup_error_instead(found.error, e);
            if (!raise_unless_refused_by_operator(e, id, MAKE_VEC_FAILED_TEXT)) {
                if (!ours) throw;
                report_unserved(e.value(), id, MAKE_VEC_UNSERVED_TEXT);
            }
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
    m.def(
        "_raise_lookup_error_instead",
        [](py::object id, py::object failure) { raise_lookup_error_instead(look_up(id).error, failure); },
        py::arg("id"), py::arg("failure"),
        "Raise gymnasium's lookup error here for id when the simulator did not know it either (failure).");
    m.def("_wrap_in", &wrap_in, py::arg("env"), py::arg("wrapper_specs"),
          "env wrapped in the WrapperSpecs given (an EnvSpec's additional_wrappers), as gymnasium's make wraps it.");
    m.def(
        "_operator_refusal", [](py::object exc) { return py::str(operator_refusal(exc)); }, py::arg("exc"),
        "The simulator's refusal in exc's chain (a space it cannot write, code its operator does not admit), quoted; "
        "'' when there is none.");
    m.def("_made_here", &made_here, py::arg("id"),
          "True for an id whose code the simulator's operator does not admit: every make of it is local.");
    m.def("_refused_by_operator", &refused_by_operator, py::arg("exc"),
          "True when exc's chain holds the simulator operator's refusal of an environment's code.");
    m.def("_make_vec_here_from_now_on", &make_vec_here_from_now_on, py::arg("id"), py::arg("exc"),
          "Make id locally from now on; the fallback line is printed once per id (False when it was already).");
    m.def("_remote_make_plan", &remote_make_plan, py::arg("id"),
          "(env id, id, create_gym_env keywords, EnvSpec whose additional wrappers go around it) of a remote make of "
          "id (an id text or an EnvSpec), as gym.make makes it; None when gymnasium makes it itself.");
    m.def("_describe", &describe_py, py::arg("env"), py::arg("id"),
          "Give a remote environment the EnvSpec and render_mode gymnasium's make gives a local one.");
    m.def("_gymnasium_make", &gymnasium_make, "gymnasium's own make, also while the patch sits on its names.");
}

}  // namespace kx::gym_patch
