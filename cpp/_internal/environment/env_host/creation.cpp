// creation.cpp: make and make_vec: environments created under env keys, ids registered from entry points the simulator
// allows.
//
// An entry point is code: gymnasium imports its module and calls it with keyword arguments that
// also come from the trainer ("os:system" with command=... would run a shell command here). So an
// entry point, and the module of a "module:Id" id, is imported only when the simulator's own
// allow-list admits its module; ids already in the simulator's gymnasium registry need nothing.
// A refusal is a clear error naming the setting, and the env runner keeps serving.
//
// Gymnasium learns an id from its entry point whenever the entry point is given (and allowed) and
// gymnasium lacks the id, also on the multi-agent path after Ray registered it: Ray's registry
// alone never makes gymnasium's make find the id.
//
// A trainer's make of an id its own registry holds carries the EnvSpec its gym.make makes, and that
// EnvSpec is what is made here (trainer_spec.cpp).
#include "_internal/environment/env_host/creation.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "_internal/env_metadata.hpp"
#include "_internal/environment/env_calls.hpp"
#include "_internal/environment/env_host/env_host.hpp"
#include "_internal/error_names.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::env_host {

namespace {

template <size_t N>
bool one_of(py::handle value, const char* const (&set)[N]) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const char* s = PyUnicode_AsUTF8(value.ptr());
    if (!s) throw py::error_already_set();
    for (const char* member : set)
        if (std::string_view(s) == member) return true;
    return false;
}

// Added to a creation failure whose cause is a package this simulator lacks: the trainer that asked may have it,
// and the package's own text (the cause, which follows) names it and how to install it.
constexpr const char* MISSING_HERE_TEXT = ": a package it needs is not installed on the simulator";

}  // namespace

[[noreturn]] void creation_error(const std::string& message) {
    kx::raise(g_module(kx::err::EnvRunnerEnvCreationError), message);
}

namespace {

// One option's value for one key: a map gives its entry (required: the map's missing-key error;
// else None when missing), anything else is the value for every key.
py::object option_for(py::handle option, py::handle key, bool required) {
    if (!PyDict_Check(option.ptr())) return py::reinterpret_borrow<py::object>(option);
    if (required) return option[key];
    return option.attr("get")(key);
}

// True when gymnasium's registry has the id; its lookup error class means "no".
bool gym_knows(py::handle env_id) {
    try {
        g_module("gym").attr("spec")(env_id);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(g_module("gym_error").attr("Error"))) throw;
    }
    return false;
}

// The module of a "module:attribute" text; None when the text names no module.
py::object module_of(py::handle spec) {
    if (!PyUnicode_Check(spec.ptr())) return py::none();
    py::tuple parts = py::str(spec).attr("partition")(":");
    if (!kx::truthy(parts[1]) || !kx::truthy(parts[0])) return py::none();
    return parts[0];
}

void refuse(py::handle what, py::handle module, const HostSettings& settings) {
    py::str admitted = settings.allowed_patterns.empty() ? py::str(NOTHING_ADMITTED)
                                                         : py::str(", ").attr("join")(settings.allowed_patterns);
    py::str why = module.is_none() ? py::str(NO_MODULE_NAMED) : py::str(MODULE_NOT_ADMITTED).format(py::repr(module));
    creation_error(text(py::str(NOT_ADMITTED)
                            .format(what, why, ALLOWED_ENTRY_POINTS_VAR, ALLOWED_ENTRY_POINTS_KEYWORD, admitted,
                                    wire::ALLOW_LIST_TAIL)));
}

}  // namespace

// Refuses code the trainer names that the allow-list does not admit: the module of a
// "module:Id" id (gymnasium imports it), and an entry point that would be registered.
void check_code(py::handle env_id, py::handle entry_point, bool registers, const HostSettings& settings) {
    py::object id_module = module_of(env_id);
    if (!id_module.is_none() && !module_allowed(id_module, settings.allowed_patterns)) {
        refuse(py::str(wire::ALLOW_LIST_WHAT[1]).format(env_id), id_module, settings);
    }
    if (!registers) return;
    py::object ep_module = module_of(entry_point);
    if (ep_module.is_none() || !module_allowed(ep_module, settings.allowed_patterns)) {
        refuse(py::str(wire::ALLOW_LIST_WHAT[0]).format(entry_point), ep_module, settings);
    }
}

namespace {

// Ray's registration of the id; it never fails the request (a failure leaves gymnasium's
// registration, which follows, to make the id known).
void ray_register(py::handle env_id) {
    try {
        py::object creator = kx::global("functools", "partial")(g_module("_gym_env_creator"), env_id);
        py::module_::import("ray.tune.registry").attr("register_env")(env_id, creator);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

// The EnvSpecs this module registered from a trainer's entry point, by id: they are no registration of
// the simulator's own (nothing but the entry point one trainer sent), never compared with another
// trainer's.
py::dict trainer_registrations() { return g_module.dict().attr("setdefault")("_trainer_registrations", py::dict()); }

namespace {

void gym_register(py::handle env_id, py::handle entry_point, bool creator = false) {
    // Only `entry_point`: registered as the vector entry point as well, a single-environment class
    // would be called by make_vec with num_envs= and fail; without one make_vec vectorises it itself.
    std::string failure;
    try {
        // An RLlib creator takes env_config as one dict: gymnasium calls the adapter with keywords.
        py::object target = creator ? kx::global("functools", "partial")(g_module("_rllib_creator_env"), entry_point)
                                    : py::reinterpret_borrow<py::object>(entry_point);
        g_module("gym").attr("register")(env_id, py::arg(wire::SPEC_ENTRY_POINT) = target);
        trainer_registrations()[env_id] = g_module("gym").attr("registry")[env_id];
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(g_module("gym_error").attr("Error"))) throw;
        if (text(e.value()).find(MARKER_TEXT) != std::string::npos) return;
    }
    creation_error(text(py::str(REGISTRATION_FAILED_TEXT).format(text(env_id), text(entry_point))));
}

}  // namespace

py::object env_spec_class() { return g_module("gym").attr("envs").attr("registration").attr("EnvSpec"); }

namespace {

// The vector arguments make_vec gets for an id (or the trainer's EnvSpec of it): {"copy": False} when gymnasium will
// vectorise it itself (SyncVectorEnv, no vector entry point and no vectorisation set by the registration), else none.
// The runner packs every observation into its reply before the next call on the environment, so the copy SyncVectorEnv
// would make of its observation buffer on every step and reset is never needed.
py::object vector_kwargs_for(py::handle target) {
    py::object env_spec;
    if (kx::is_instance(target, env_spec_class())) {
        env_spec = py::reinterpret_borrow<py::object>(target);
    } else {
        try {
            env_spec = g_module("gym").attr("spec")(target);
        } catch (py::error_already_set& e) {
            if (!e.matches(g_module("gym_error").attr("Error"))) throw;
            return py::none();  // make_vec raises its own error for the id
        }
    }
    py::object registered_kwargs = kx::getattr_or(env_spec, wire::SPEC_KWARGS, py::none());
    bool set_by_registration =
        PyDict_Check(registered_kwargs.ptr()) && (py::dict(registered_kwargs).contains(VECTORIZATION_MODE_KEYWORD) ||
                                                  py::dict(registered_kwargs).contains(VECTOR_KWARGS_KEYWORD));
    if (!kx::getattr_or(env_spec, wire::SPEC_VECTOR_ENTRY_POINT, py::none()).is_none() || set_by_registration)
        return py::none();
    py::dict kw;
    kw[VECTOR_COPY_KEYWORD] = false;
    return kw;
}

void close_quietly(py::handle env) {
    try {
        env.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The per-agent spaces of a multi-agent environment, as the maps agent id -> space that the group reports.
py::dict agent_spaces(py::handle env, const char* getter) {
    py::dict spaces;
    py::object get = env.attr(getter);
    for (auto agent : py::iter(env.attr("possible_agents"))) spaces[agent] = get(agent);
    return spaces;
}

struct MultiAgentMade {
    py::object env, observation_spaces, action_spaces;
};

// The environment of a multi-agent creator: the creator's own, called with the request's env_config, and
// its agents' spaces. It must be multi-agent (RLlib's multi-agent env runner reads its agents and their
// spaces); one that is not, or whose spaces cannot be read, is closed and refused.
MultiAgentMade create_multi_agent(const KeyRequest& r) {
    MultiAgentMade made;
    std::string failed = text(py::str(CREATION_FAILED_TEXT).format(text(r.env_id), text(r.entry_point)));
    try {
        made.env = call_rllib_creator(r.entry_point, r.env_option);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object cause = e.value();
        kx::raise_with_context(g_module(kx::err::EnvRunnerEnvCreationError)(failed), cause);
    }
    if (!py::hasattr(made.env, "possible_agents") || !py::hasattr(made.env, "get_observation_space") ||
        !py::hasattr(made.env, "get_action_space")) {
        std::string type_name = Py_TYPE(made.env.ptr())->tp_name;
        close_quietly(made.env);
        creation_error(text(py::str(NOT_MULTI_AGENT_TEXT).format(text(r.entry_point), type_name)));
    }
    try {
        made.observation_spaces = agent_spaces(made.env, "get_observation_space");
        made.action_spaces = agent_spaces(made.env, "get_action_space");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object cause = e.value();
        close_quietly(made.env);
        kx::raise_with_context(
            g_module(kx::err::EnvRunnerEnvCreationError)(failed + ": its agents' spaces cannot be read"), cause);
    }
    return made;
}

}  // namespace

// A creation's failure (its cause as context), naming the id and the entry point, and that a package is
// missing on the simulator where that is the cause.
[[noreturn]] void creation_failed(const KeyRequest& r, py::object cause) {
    std::string failed = text(py::str(CREATION_FAILED_TEXT).format(text(r.env_id), text(r.entry_point)));
    if (kx::is_instance(cause, g_module("gym_error").attr("DependencyNotInstalled")) ||
        kx::is_instance(cause, py::handle(PyExc_ImportError)))
        failed += MISSING_HERE_TEXT;
    kx::raise_with_context(g_module(kx::err::EnvRunnerEnvCreationError)(failed), cause);
}

namespace {

py::object create(const KeyRequest& r, bool vec, bool multi) {
    try {
        // The option reaches the environment's constructor: a mapping as its keyword arguments
        // (what a trainer's gym.make(id, **kwargs) or make_vec_env(env_kwargs=...) gave), any other
        // value under the one option keyword, nothing when there is none.
        py::dict kw;
        if (PyDict_Check(r.env_option.ptr()) && !multi)
            kw = py::reinterpret_borrow<py::dict>(r.env_option);
        else if (!r.env_option.is_none())
            kw[MAKE_OPTION_KEYWORD] = r.env_option;
        // What gymnasium makes: the id, or the trainer's EnvSpec of it.
        py::object target = r.made_as.is_none() ? r.env_id : r.made_as;
        if (vec) {
            py::object maker = multi ? g_module("MultiAgentEnv").attr("make_vec") : g_module("gym").attr("make_vec");
            if (multi) return maker(r.env_id, r.count);
            py::object vector_kwargs = vector_kwargs_for(target);
            if (!vector_kwargs.is_none()) kw[VECTOR_KWARGS_KEYWORD] = vector_kwargs;
            return maker(target, r.count, **kw);
        }
        py::object maker = multi ? g_module("MultiAgentEnv").attr("make") : g_module("gym").attr("make");
        return maker(target, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A refusal of the creator adapter already says what is wrong and what to do.
        if (e.matches(g_module(kx::err::EnvRunnerEnvCreationError))) throw;
        creation_failed(r, e.value());
    }
}

// Refuses a request that would pass the simulator's caps, before anything is made.
void check_capacity(py::object self, py::handle env_ids, py::handle num_envs, bool vec, const HostSettings& s) {
    py::dict env_by_key = self.attr("env_by_key");
    long held = held_count(self);
    long adding = 0;
    for (auto key : py::iter(env_ids)) {
        if (env_by_key.contains(key)) continue;
        if (!vec) {
            ++adding;
            continue;
        }
        py::object count = num_envs[key];
        PyObject* index = PyNumber_Index(count.ptr());
        if (!index) {
            PyErr_Clear();
            creation_error("num_envs for env key " + text(py::repr(key)) + " must be an integer, got " +
                           Py_TYPE(count.ptr())->tp_name);
        }
        long n = py::reinterpret_steal<py::int_>(index).cast<long>();
        if (n < 0 || n > s.max_num_envs) {
            creation_error("num_envs " + std::to_string(n) + " for env key " + text(py::repr(key)) + " is outside 0.." +
                           std::to_string(s.max_num_envs) + ", " + wire::SIMULATOR_CAP + " per key (" +
                           MAX_NUM_ENVS_VAR + " / " + MAX_NUM_ENVS_KEYWORD + "=)");
        }
        adding += n;
    }
    if (held + adding > s.max_envs_per_runner) {
        creation_error("this env runner would hold " + std::to_string(held + adding) + " environments, over " +
                       wire::SIMULATOR_CAP + " of " + std::to_string(s.max_envs_per_runner) + " per env runner (" +
                       MAX_ENVS_PER_RUNNER_VAR + " / " + MAX_ENVS_PER_RUNNER_KEYWORD + "=)");
    }
}

py::dict spaces_reply(py::object self, py::handle key) {
    py::object to_dict = g_module("space_to_dict");
    py::dict entry;
    entry[wire::KEY_OBSERVATION_SPACE] = to_dict(self.attr("observation_space_by_key")[key]);
    entry[wire::KEY_ACTION_SPACE] = to_dict(self.attr("action_space_by_key")[key]);
    // The trainer's proxy takes it as its own metadata (render_fps for a wrapper, render_modes).
    py::object env = py::dict(self.attr("env_by_key")).attr("get")(key);
    if (!env.is_none()) {
        py::object metadata = env_metadata::plain_metadata(kx::getattr_or(env, "metadata", py::none()));
        if (!metadata.is_none()) entry[wire::KEY_METADATA] = metadata;
        py::object render_mode = kx::getattr_or(env, "render_mode", py::none());
        if (PyUnicode_Check(render_mode.ptr())) entry[wire::KEY_RENDER_MODE] = render_mode;
    }
    return entry;
}

// False for a space (or plain mapping of spaces) the space dict has no form for.
bool writable(py::handle space) {
    try {
        g_module("space_to_dict")(space);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return false;
}

// The part of an unwritable space that has no form: the first member of a Dict or Tuple (or plain
// mapping) that is unwritable, followed down, else the space itself. No deeper than the space dict's own
// walk went: it raised for this space under the interpreter's recursion guard.
py::object unwritable_part(py::handle space) {
    py::object members;
    if (PyDict_Check(space.ptr()))
        members = py::reinterpret_borrow<py::dict>(space).attr("values")();
    else if (kx::is_instance(space, kx::global("gymnasium.spaces", "Dict")))
        members = space.attr("spaces").attr("values")();
    else if (kx::is_instance(space, kx::global("gymnasium.spaces", "Tuple")))
        members = space.attr("spaces");
    if (members)
        for (py::handle member : py::iter(members))
            if (!writable(member)) return unwritable_part(member);
    return py::reinterpret_borrow<py::object>(space);
}

// Closes and lets go of what the key holds, then refuses its make with `refusal`.
[[noreturn]] void close_and_refuse(py::object self, py::handle key, const std::string& refusal) {
    try {
        self.attr("close")(py::make_tuple(key));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the refusal stands; its close is the environment's own
    }
    creation_error(refusal);
}

// The role (0 observation, 1 action) of the space that makes `entry` (a key's reply) larger than one
// message may carry, with its packed size and the limit; nullopt when the entry fits. Counted without
// packing, stopping past the limit: the bounds are arrays, so this reads their sizes.
struct TooLarge {
    size_t role;
    long bytes;
    long limit;
};
std::optional<TooLarge> too_large(const py::dict& entry) {
    py::object setting = kx::global("kestrix._internal.codec", "MAX_UNPACKED_SIZE");
    if (!PyLong_Check(setting.ptr())) return std::nullopt;  // None: no limit
    long limit = setting.cast<long>();
    if (packed_size(entry, limit) <= limit) return std::nullopt;
    // Counted whole, for the refusal to name: a space dict is a few arrays and a few small values.
    const long whole = std::numeric_limits<long>::max() / 2;
    long sizes[] = {packed_size(entry[wire::KEY_OBSERVATION_SPACE], whole),
                    packed_size(entry[wire::KEY_ACTION_SPACE], whole)};
    size_t role = sizes[1] > sizes[0] ? 1 : 0;
    return TooLarge{role, sizes[role], limit};
}

// The reply's spaces of a key, or, where one of them cannot be written as a space dict (a space class
// of the environment's own package) or is written larger than one message may carry, the environment
// closed and let go and the refusal the trainer recognises (wire::SPACE_REFUSAL, SPACE_SIZE_REFUSAL):
// it makes such an environment itself. Held on, the environment would stay here unreachable until the
// key is cleared.
py::dict spaces_reply_or_refuse(py::object self, py::handle key) {
    py::object by_role[] = {self.attr("observation_space_by_key")[key], self.attr("action_space_by_key")[key]};
    for (size_t i = 0; i < std::size(by_role); ++i) {
        if (writable(by_role[i])) continue;
        py::object part = py::reinterpret_borrow<py::object>(py::type::handle_of(unwritable_part(by_role[i])));
        std::string cls = text(part.attr("__module__")) + "." + text(part.attr("__qualname__"));
        close_and_refuse(self, key,
                         text(py::str(wire::SPACE_REFUSAL)
                                  .format(wire::SPACE_ROLES[i], kx::printable(by_role[i], SPACE_SHOWN_LIMIT), cls)));
    }
    py::dict entry = spaces_reply(self, key);
    if (std::optional<TooLarge> over = too_large(entry)) {
        close_and_refuse(
            self, key,
            text(py::str(wire::SPACE_SIZE_REFUSAL)
                     .format(wire::SPACE_ROLES[over->role], kx::printable(by_role[over->role], SPACE_SHOWN_LIMIT),
                             over->bytes, over->limit)));
    }
    return entry;
}

// Refuses make options whose packed size is over the simulator's cap.
void check_make_options(py::handle env_option, const HostSettings& settings) {
    if (env_option.is_none()) return;
    long cap = settings.max_make_options_bytes;
    if (packed_size(env_option, cap) > cap) {
        creation_error("the make options take over " + std::to_string(cap) + " bytes packed, " + wire::SIMULATOR_CAP +
                       " (" + MAX_MAKE_OPTIONS_BYTES_VAR + " / " + MAX_MAKE_OPTIONS_BYTES_KEYWORD + "=)");
    }
}

// Records what a key now holds: its environment, its spaces and (env id, count) it was made as.
void hold(py::object self, const py::object& key, py::object env, py::object observation_space, py::object action_space,
          py::object made_as) {
    py::dict(self.attr("env_by_key"))[key] = env;
    self.attr("observation_space_by_key")[key] = observation_space;
    self.attr("action_space_by_key")[key] = action_space;
    py::dict(self.attr("_made_by_key"))[key] = made_as;
    count_held(self, py::int_(made_as[py::int_(1)]).cast<long>());
}

// A multi-agent key made by an RLlib creator: imported and called whether or not gymnasium knows
// the id (the allow-list decides, as for a registration), one group per key.
void make_creator_key(py::object self, const KeyRequest& r, const HostSettings& settings) {
    check_code(r.env_id, r.entry_point, true, settings);
    if (!py::int_(1).equal(r.count))
        creation_error(text(py::str(ONE_MULTI_AGENT_ENV_TEXT).format(text(py::repr(r.count)))));
    MultiAgentMade m = create_multi_agent(r);
    hold(self, r.key, m.env, m.observation_spaces, m.action_spaces, py::make_tuple(r.env_id, py::int_(1)));
}

// A gymnasium key (or a multi-agent group of gymnasium environments): its entry point checked and
// registered where gymnasium does not know the id, then the environment made.
void make_gym_key(py::object self, KeyRequest r, bool vec, const HostSettings& settings) {
    bool multi = one_of(r.framework, MULTI_AGENT_FRAMEWORKS);
    bool creator = PyUnicode_Check(r.framework.ptr()) && py::str(r.framework).equal(py::str(wire::CREATOR_FRAMEWORK));
    bool gym_fw = creator || one_of(r.framework, GYM_FRAMEWORKS);
    // The trainer's EnvSpec, taken out of the options (it is no keyword of the environment's).
    py::object spec = py::none();
    if (!multi && !creator && gym_fw && PyDict_Check(r.env_option.ptr()) &&
        py::dict(r.env_option).contains(wire::MAKE_SPEC_OPTION)) {
        py::dict options = py::dict(r.env_option).attr("copy")();
        spec = options.attr("pop")(wire::MAKE_SPEC_OPTION);
        r.env_option = options;
    }
    if (PyDict_Check(spec.ptr())) {
        r.made_as = trainer_env_spec(r, spec, settings);
    } else {
        bool has_entry_point = kx::truthy(r.entry_point);
        bool registers = has_entry_point && (multi || gym_fw) && !gym_knows(r.env_id);
        check_code(r.env_id, r.entry_point, registers, settings);
        if (multi && has_entry_point && kx::truthy(g_module("_has_ray"))) ray_register(r.env_id);
        if (registers) gym_register(r.env_id, r.entry_point, creator);
    }
    py::object env = create(r, vec, multi);
    install_action_check(env);
    hold(self, r.key, env, env.attr("observation_space"), env.attr("action_space"),
         py::make_tuple(r.env_id, vec ? r.count : py::object(py::int_(1))));
}

// The releases the environment's code comes from (releases.cpp) for a key made now, in its reply entry.
// The environment is made: a failure to tell them leaves them out, never fails the make.
void tell_releases(py::dict entry, const KeyRequest& r, py::handle env) {
    try {
        py::dict releases = code_releases(r, env, r.modules_before);
        if (py::len(releases) > 0) entry[wire::KEY_RELEASES] = releases;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// One key made (a creator's multi-agent environment, or gymnasium's); a failure carries the releases of the code it
// failed in (env::RELEASES_ATTR), which may be another than the trainer's.
void make_key(py::object self, KeyRequest& r, bool vec, const HostSettings& settings) {
    r.modules_before = modules_now();
    try {
        if (PyUnicode_Check(r.framework.ptr()) &&
            py::str(r.framework).equal(py::str(wire::MULTI_AGENT_CREATOR_FRAMEWORK)))
            make_creator_key(self, r, settings);
        else
            make_gym_key(self, r, vec, settings);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            py::setattr(e.value(), env::RELEASES_ATTR, code_releases(r, py::none(), r.modules_before));
        } catch (py::error_already_set& telling) {
            if (!telling.matches(PyExc_Exception)) throw;  // the failure stands as it is
        }
        throw;
    }
}

py::dict make_all(py::object self, py::object env_ids, py::object num_envs, py::dict kwargs, bool vec) {
    py::dict reply;
    py::object framework_opt = kwargs.attr("pop")(wire::KEY_FRAMEWORK, wire::GYM_FRAMEWORK);
    py::object entry_point_opt = kwargs.attr("pop")(wire::KEY_ENTRY_POINT, py::none());
    py::object env_option_opt = kwargs.attr("pop")(wire::KEY_ENV_OPTION, py::none());
    HostSettings settings = host_settings();
    check_make_options(env_option_opt, settings);
    check_capacity(self, env_ids, num_envs, vec, settings);
    py::dict env_by_key = self.attr("env_by_key");
    py::dict made = self.attr("_made_by_key");
    CallWarnings window;
    for (auto k : py::iter(env_ids)) {
        KeyRequest r;
        r.key = py::reinterpret_borrow<py::object>(k);
        r.env_id = env_ids[k];
        r.count = vec ? py::object(num_envs[k]) : py::object(py::int_(1));
        r.framework = option_for(framework_opt, k, true);
        r.entry_point = option_for(entry_point_opt, k, false);
        // A vector make's option too: the keyword arguments every sub-environment is made with (RLlib
        // makes a gym id with its env_config as keyword arguments).
        r.env_option = option_for(env_option_opt, k, false);
        if (!vec && !PyUnicode_Check(k.ptr())) {
            kx::raise(PyExc_ValueError, text(py::str(NON_TEXT_KEY_TEXT).format(Py_TYPE(k.ptr())->tp_name)));
        }
        bool made_now = false;
        if (env_by_key.contains(k)) {
            // The key is taken: the request may only name what it holds.
            py::object held_id = py::reinterpret_borrow<py::tuple>(made[k])[0];
            if (!held_id.equal(r.env_id)) {
                creation_error("env key " + text(py::repr(k)) + " already holds " + text(py::repr(held_id)) +
                               "; close it before making " + text(py::repr(r.env_id)) + " under that key");
            }
        } else {
            made_now = true;
            make_key(self, r, vec, settings);
        }
        py::dict entry = spaces_reply_or_refuse(self, k);
        attach_call_warnings(entry);  // what the environment, its make and the checker warned of as it was made
        if (made_now) tell_releases(entry, r, env_by_key[k]);
        reply[k] = entry;
    }
    return reply;
}

}  // namespace

py::dict make(py::object self, py::object env_ids, py::kwargs kwargs) {
    return make_all(self, env_ids, py::none(), py::dict(kwargs), false);
}

py::dict make_vec(py::object self, py::object env_ids, py::object num_envs, py::kwargs kwargs) {
    return make_all(self, env_ids, num_envs, py::dict(kwargs), true);
}

}  // namespace kx::env_host
