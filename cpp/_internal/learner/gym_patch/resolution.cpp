// resolution.cpp: how a make resolves its id (gymnasium's lookup here), and what its remote make carries: the id,
// the entry point, the caller's keywords and the EnvSpec the simulator makes.
//
// gymnasium's make looks a text id up in its registry before anything else: an unversioned id is
// its latest version, a deprecated or missing version of a name registered here raises, and an
// unknown name raises with gymnasium's suggestion. The same lookup runs here first, by gymnasium's
// own function (its warnings and errors are gymnasium's), and the make goes on with what it found.
// Only a name this registry does not know goes on to the simulator as given: the simulator's own
// registry may have it. A "module:Id" is for the simulator to import: it is not looked up here.
//
// An id this registry holds is made as this registry says, on the simulator too: its remote make
// carries the EnvSpec gymnasium's make would make here (wire::MAKE_SPEC_OPTION), which the
// simulator makes in place of whatever its own registry holds of the id, and this registry's
// registration of it, which the simulator compares with its own.
#include <cstring>
#include <optional>
#include <string>

#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "gym_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"
#include "runtime/unsendable.hpp"

namespace kx::gym_patch {

namespace {

bool is_text(py::handle id) { return PyUnicode_Check(id.ptr()); }

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// The fields of a registration the simulator compares with its own (wire::REGISTRATION_FIELDS): its
// entry point as text, and its additional wrappers as [name, entry point, repr of kwargs] (they run
// here: only what they are travels). None for a registration whose entry point has no importable name.
py::object registration_fields(py::handle env_spec) {
    if (env_spec.is_none()) return py::none();
    py::object entry = entry_text(given_entry_point(env_spec.attr(wire::SPEC_ENTRY_POINT)));
    if (entry.is_none()) return py::none();
    py::dict fields;
    fields[wire::SPEC_ENTRY_POINT] = entry;
    for (const char* field : wire::MAKE_SPEC_FIELDS) fields[field] = env_spec.attr(field);
    fields[wire::SPEC_KWARGS] = learner::new_dict(env_spec.attr(wire::SPEC_KWARGS));
    py::list wrappers;
    for (py::handle wrapper : getattr_or(env_spec, wire::SPEC_ADDITIONAL_WRAPPERS, py::tuple())) {
        py::object text = entry_text(wrapper.attr("entry_point"));
        wrappers.append(py::make_tuple(wrapper.attr("name"),
                                       text.is_none() ? py::repr(wrapper.attr("entry_point")) : text,
                                       py::repr(wrapper.attr("kwargs"))));
    }
    fields[wire::SPEC_ADDITIONAL_WRAPPERS] = wrappers;
    return fields;
}

}  // namespace

py::object env_spec_of(py::handle id) { return g_module("registry").attr("get")(id); }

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

bool made_here(py::handle id) {
    int r = PySet_Contains(g_module("_global_local_ids").ptr(), resolved_id(id).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict spec_option(py::handle made, py::handle registered, bool bare) {
    py::dict option;
    for (const char* field : wire::MAKE_SPEC_FIELDS) option[field] = made.attr(field);
    option[wire::SPEC_KWARGS] = learner::new_dict(made.attr(wire::SPEC_KWARGS));
    if (bare) {
        // gymnasium's make here wraps what the entry point returns: nothing of its own on the simulator.
        option[wire::SPEC_KWARGS] = py::dict();
        option[wire::SPEC_MAX_EPISODE_STEPS] = py::none();
        option[wire::SPEC_ORDER_ENFORCE] = false;
        option[wire::SPEC_DISABLE_ENV_CHECKER] = true;
    }
    option[wire::MAKE_SPEC_REGISTERED] = registration_fields(registered);
    return option;
}

py::object spec_option_of(py::object id) {
    py::object env_spec = env_spec_of(id);
    return env_spec.is_none() ? py::object(py::none()) : py::object(spec_option(env_spec, env_spec));
}

// The keywords of a remote make: the environment's own keyword arguments (gymnasium's make's own,
// max_episode_steps and disable_env_checker, among them), the registered entry point, and, for an id
// this registry holds, its EnvSpec, nothing else (the session configuration, the account key among
// it, never travels here).
py::dict remote_keywords(py::handle id, const py::kwargs& kwargs) {
    py::dict kw;
    py::dict options = learner::new_dict(kwargs);
    Registration registration = registration_of(id);
    py::object env_spec = is_text(id) ? env_spec_of(id) : py::object(py::none());
    if (!env_spec.is_none() && registration.kind != Registration::Unservable)
        options[wire::MAKE_SPEC_OPTION] = spec_option(env_spec, env_spec);
    if (py::len(options) > 0) kw[MAKE_OPTION_KEYWORD] = options;
    if (!registration.entry.is_none()) kw[ENTRY_POINT_KEYWORD] = registration.entry;
    return kw;
}

py::dict remote_make_keywords(py::object id, py::kwargs kwargs) { return remote_keywords(id, kwargs); }

// The keywords of a remote make of an EnvSpec. The registry's own EnvSpec of its id is made as
// gym.make(id) is; any other (a copy with other fields, one training code built itself) travels as
// itself, beside this registry's registration of its id (if any). Its entry point is left out when it
// is the one this trainer's registry holds for an id that travels alone (registration_of): the
// simulator's registry has it, and a sent entry point would only meet its allow-list. None when no
// simulator could import the entry point (a lambda, a partial): such an EnvSpec is made locally.
py::object spec_keywords(py::handle env_spec, const py::kwargs& kwargs) {
    py::object id = env_spec.attr("id");
    py::object registered = env_spec_of(id);
    if (!registered.is_none() && (registered.is(env_spec) || truthy(registered.attr("__eq__")(env_spec)))) {
        if (registration_of(id).kind == Registration::Unservable) return py::none();
        return remote_keywords(id, kwargs);
    }
    py::object text = entry_text(given_entry_point(env_spec.attr(wire::SPEC_ENTRY_POINT)));
    if (text.is_none()) return py::none();
    py::dict options = learner::new_dict(kwargs);
    options[wire::MAKE_SPEC_OPTION] = spec_option(env_spec, registered);
    bool simulators_own = registration_of(id).kind == Registration::Alone && !registered.is_none() &&
                          entry_text(registered.attr(wire::SPEC_ENTRY_POINT)).equal(text);
    py::dict kw;
    kw[MAKE_OPTION_KEYWORD] = options;
    if (!simulators_own) kw[ENTRY_POINT_KEYWORD] = text;
    return kw;
}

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
    if (py::object(found.spec.attr(wire::SPEC_ENTRY_POINT)).is_none()) {
        make_locally(gymnasium_make(), found.spec, {}, {}).attr("close")();
    }
    return found.spec.attr("id");
}

namespace {

// UNSENDABLE_ARGUMENT for the refused value inside `value`, an argument reached by `path`.
std::string refused_inside(py::handle value, const std::string& path, const std::string& why, int depth) {
    kx::Unsendable found = kx::refused_inside(value, path, why, depth, UNSENDABLE_SEARCH_DEPTH);
    return py::str(UNSENDABLE_ARGUMENT)
        .format(found.where, found.type, found.why.empty() ? std::string() : ": " + found.why)
        .cast<std::string>();
}

}  // namespace

std::string unsendable_argument(py::handle kwargs) {
    std::optional<std::string> together = kx::pack_refusal(kwargs);
    if (!together) return {};
    py::list names;
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (auto why = kx::pack_refusal(item.second))
            return refused_inside(item.second, py::str(item.first).cast<std::string>(), *why, 0);
        names.append(item.first);
    }
    // Each packs alone, not all together (their size past the codec's limit): named together.
    return refused_inside(kwargs, py::str(", ").attr("join")(names).cast<std::string>(), *together,
                          UNSENDABLE_SEARCH_DEPTH);
}

py::object unsendable_argument_py(py::object kwargs) {
    std::string why = unsendable_argument(learner::new_dict(kwargs));
    return why.empty() ? py::object(py::none()) : py::object(py::str(why));
}

MakePlan plan_make(py::object id, const py::kwargs& kwargs) {
    MakePlan plan{false, id, id, py::none()};
    // An EnvSpec (EnvSpec.make, RL Baselines3 Zoo) is made as its id is; RLlib's helper ids (which
    // RLlib makes from their EnvSpecs) are gymnasium's business.
    bool spec_given = is_env_spec(id);
    if (spec_given) plan.env_id = id.attr("id");
    if (!is_text(plan.env_id) || starts_with(plan.env_id, RLLIB_ID_PREFIX)) return plan;
    // An EnvSpec without an entry point: gymnasium's make raises its own error for it.
    if (spec_given && py::object(id.attr(wire::SPEC_ENTRY_POINT)).is_none()) return plan;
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
            if (py::object(found.spec.attr(wire::SPEC_ENTRY_POINT)).is_none()) return plan;
        }
    }
    if (made_here(plan.env_id)) return plan;
    plan.remote = true;
    // Found before anything is sent: sent, it failed the request's packing on the gateway's own loop.
    plan.unsendable = unsendable_argument(kwargs);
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
    if (!plan.unsendable.empty()) kx::raise(PyExc_ValueError, plan.unsendable);
    return py::make_tuple(plan.env_id, plan.id, plan.keywords, plan.spec);
}

}  // namespace kx::gym_patch
