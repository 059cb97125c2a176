// env.cpp: building a GroupedGymEnvWrapper: the make request through its gateway and the spaces of the reply.
#include "env.hpp"

#include "_internal/env_metadata.hpp"
#include "_internal/error_names.hpp"
#include "_internal/learner/call_warnings.hpp"
#include "_internal/learner/entry_check.hpp"
#include "_internal/learner/generator_mirror.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/learner/releases.hpp"
#include "_internal/learner/timed_out.hpp"
#include "_internal/learner/unwrapped_view.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gateway_env {

kx::ModuleGlobals g_module;

namespace {

// The environment's share of a make reply. A reply without one carries the runner's error (the
// environment's constructor raised: the caller's error, named) or the server's reason instead:
// that is what the caller must see, not a failed lookup on None. The server's notice of the runner
// (lost with its simulator, cleared, not connected) marks `gateway` as a step's notice does: the slot
// is gone for every later make too, and a make that kept being sent there would never be served again.
// A runner's error names the releases of the environment's code there that differ from this trainer's.
[[noreturn]] void raise_make_error(py::handle error, py::handle env_id) {
    try {
        raise_remote(err::EnvMakeError, error);
    } catch (py::error_already_set& e) {
        learner::releases::name_in_failure(e.value(), error, env_id);
        throw;
    }
}

py::object share_of(py::handle gateway, py::object reply, py::object env_key, py::handle env_id) {
    if (!PyDict_Check(reply.ptr())) kx::raise(learner::error_class(err::EnvMakeError), "the make reply is not a map");
    py::dict d = py::reinterpret_borrow<py::dict>(reply);
    py::object share = d.attr("get")(py::str(env_key));
    if (PyDict_Check(share.ptr())) {
        py::object error = py::reinterpret_borrow<py::dict>(share).attr("get")(wire::KEY_ERROR);
        if (!error.is_none()) raise_make_error(error, env_id);
        return share;
    }
    py::object error = d.attr("get")(wire::KEY_ERROR);
    if (!error.is_none()) raise_make_error(error, env_id);
    std::string text = "the env runner made no environment " + py::str(env_key).cast<std::string>();
    py::object reason = d.attr("get")(wire::KEY_REASON);
    if (reason.is_none()) kx::raise(learner::error_class(err::EnvMakeError), text);
    py::str notice = notice_text(reason);
    learner::mark_runner_lost(gateway, notice);
    py::object lost = learner::error_class(err::EnvMakeError)(text + ": " + notice.cast<std::string>());
    // No console line of its own ("check the environment id" would send the user after the wrong cause): the make
    // says what became of it, served on a new session or made here with a line naming this notice.
    py::setattr(lost, error_model::MADE_HERE_INSTEAD_ATTR, py::bool_(true));
    kx::raise_with_context(lost, py::none());
}

// True while a closed wrapper's environment is made again (reopen clears the flags afterwards).
bool remade(py::handle self) {
    for (const char* name : {CLOSED_ATTR, CLOSED_REMOTELY_ATTR})
        if (kx::truthy(kx::getattr_or(self, name, py::bool_(false)))) return true;
    return false;
}

py::object request(py::object self, py::object env_key, py::dict fields) {
    return self.attr("gateway").attr("request_process")(py::arg("runner_index") = self.attr("runner_index"),
                                                        py::arg("env_number") = env_key, **fields);
}

// Warns what the make warned of. A warning the user's filters turn into an error fails the make, as locally:
// the environment made on the runner is closed first (best effort), since no proxy will ever hold it.
void warn_made(py::object self, py::object env_key, py::handle share) {
    try {
        learner::call_warnings::issue(share);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            py::dict fields;
            fields[gateway::F_TYPE] = py::str(wire::KIND_CLOSE);
            request(self, env_key, fields);
        } catch (py::error_already_set& closing) {
            if (!closing.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

// One make through the gateway, single or vector, with the field of its kind (`make_option` of a
// single make, `num_envs` of a vector one). Gives (env_key, observation space, action space) from
// the environment's share of the reply.
py::tuple make_remote(py::object self, bool vector, py::object env_key, py::object framework, py::object env_id,
                      py::object entry_point, py::object kind_field) {
    py::dict fields;
    fields[gateway::F_TYPE] = py::str(vector ? wire::KIND_MAKE_VEC : wire::KIND_MAKE);
    fields[gateway::F_FRAMEWORK] = framework;
    fields[gateway::F_ENV_ID] = env_id;
    fields[gateway::F_ENTRY_POINT] = entry_point;
    fields[vector ? gateway::F_NUM_ENVS : wire::MAKE_OPTION_KEYWORD] = kind_field;
    py::object share = share_of(self.attr("gateway"), request(self, env_key, fields), env_key, env_id);
    py::object space_from_dict = g_module("space_from_dict");
    py::object get = share.attr("get");
    auto space = [&](const char* key, const char* vector_key) -> py::object {
        // A single make's space is decoded as it stands (one left out fails to decode). The runner
        // answers make_vec under the single make's keys unless it names the vector environment's
        // own spaces, and a space it leaves out stays None.
        if (!vector) return space_from_dict(get(key, py::dict()));
        py::object d = get(vector_key, get(key));
        return d.is_none() ? py::object(py::none()) : space_from_dict(d);
    };
    py::object obs = space(wire::KEY_OBSERVATION_SPACE, wire::KEY_VECTOR_OBSERVATION_SPACE);
    py::object act = space(wire::KEY_ACTION_SPACE, wire::KEY_VECTOR_ACTION_SPACE);
    // The environment's own metadata, as a wrapper reads it locally (a reply of an older runner has none:
    // gym.Env's default stays).
    py::object metadata = env_metadata::remote_metadata(get(wire::KEY_METADATA));
    if (!metadata.is_none()) self.attr("metadata") = metadata;
    // The render_mode it was made with (a vector group's is the vector environment's business).
    py::object render_mode = get(wire::KEY_RENDER_MODE, py::none());
    if (!vector && PyUnicode_Check(render_mode.ptr())) self.attr(RENDER_MODE_ATTR) = render_mode;
    // The environment's generator, when its construction made one (most make theirs at the first reset).
    learner::generator_mirror::incoming(self, share);
    // What the environment, gymnasium's make and its checker warned of as it was made, as gym.make warns it; a
    // closed environment made again for its reset is the same environment to its user, whose make said it.
    if (!remade(self)) warn_made(self, env_key, share);
    // The releases of its code on the simulator that differ from this trainer's.
    learner::releases::tell(env_id, share);
    return py::make_tuple(env_key, obs, act);
}

}  // namespace

void init(py::object self, py::object gateway, py::object runner_index, py::object env_number, py::object env_id,
          py::object num_envs, py::kwargs kwargs) {
    self.attr("gateway") = gateway;
    self.attr("worker_index") = gateway.attr("worker_index");
    self.attr("runner_index") = runner_index;
    py::str number(env_number);
    self.attr("env_number") = number;
    self.attr("env_identity") = py::make_tuple(self.attr("worker_index"), runner_index, number);
    self.attr("num_envs") = num_envs;
    // What the make asked for, kept: a reset after close makes the environment again with it.
    self.attr(MAKE_FIELDS_ATTR) = py::make_tuple(env_id, kwargs);
    py::tuple made =
        self.attr("make_gateway_env")(number, wire::GYM_FRAMEWORK, env_id, py::arg("num_envs") = num_envs, **kwargs);
    self.attr("observation_space") = made[1];
    self.attr("action_space") = made[2];
    self.attr("observation_space_info") = made[1].attr(SPACE_INFO_ATTR);
    self.attr("action_space_info") = made[2].attr(SPACE_INFO_ATTR);
    self.attr("aborted") = false;
    // Held from the start: they are written after the make described the proxy, which then takes
    // writes only to names it holds (made_wrappers::set_attribute).
    self.attr(CLOSED_ATTR) = false;
    self.attr(CLOSED_REMOTELY_ATTR) = false;
    self.attr(LOST_BECAUSE_ATTR) = py::none();
    self.attr(learner::TIMED_OUT_ATTR) = py::none();
    // The checker of every later result, built once from the spaces the make returned.
    Py_ssize_t size = num_envs.is_none() ? -1 : num_envs.cast<Py_ssize_t>();
    self.attr(CHECK_ATTR) = entry_check::EntryCheck(made[1], size).as_capsule();
}

void make_again(py::object self) {
    py::tuple fields = self.attr(MAKE_FIELDS_ATTR);
    py::dict kwargs = fields[1];
    // Locally the closed environment goes on, its generator with it: the new one on the simulator takes it.
    learner::generator_mirror::Kept generator = learner::generator_mirror::keep(self);
    // The spaces stay the ones the first make returned: the reply checker was built from them.
    self.attr("make_gateway_env")(self.attr("env_number"), wire::GYM_FRAMEWORK, fields[0],
                                  py::arg("num_envs") = self.attr("num_envs"), **kwargs);
    learner::generator_mirror::restore(self, generator);
}

py::object make_gateway_env(py::object self, py::object env_key, py::object framework, py::object env_id,
                            py::object num_envs, py::object make_option, py::object entry_point, py::kwargs kwargs) {
    if (!num_envs.is_none()) {
        return self.attr("_make_vec_call")(env_key, framework, env_id, py::arg("num_envs") = num_envs,
                                           py::arg("entry_point") = entry_point, **kwargs);
    }
    return self.attr("_make_call")(env_key, framework, env_id, py::arg(wire::MAKE_OPTION_KEYWORD) = make_option,
                                   py::arg("entry_point") = entry_point, **kwargs);
}

py::object make_call(py::object self, py::object env_key, py::object framework, py::object env_id,
                     py::object entry_point, py::object make_option, py::kwargs) {
    return make_remote(self, false, env_key, framework, env_id, entry_point, make_option);
}

py::object make_vec_call(py::object self, py::object env_key, py::object framework, py::object env_id,
                         py::object num_envs, py::object entry_point, py::kwargs) {
    return make_remote(self, true, env_key, framework, env_id, entry_point, num_envs);
}

void refuse_pickle(py::object self, py::object) {
    learner::refuse_pickle(
        py::str(WHICH_PROXY)
            .format(getattr_or(self, "env_number", py::str("?")), getattr_or(self, "runner_index", py::str("?")))
            .cast<std::string>());
}

py::object import_gym() {
    try {
        return py::module_::import(FRAMEWORK_MODULE);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::module_::import(OLD_FRAMEWORK_MODULE);
}

void sign(py::handle cls, const char* name, const char* signature_source) {
    py::object fn = cls.attr("__dict__")[name];
    py::dict ns = kx::run_source(signature_source, py::str("kestrix._internal.learner.thread.gateway_env"));
    fn.attr("__signature__") = kx::global("inspect", "signature")(ns["f"]);
}

void define_env(py::module_& m) {
    py::object none = py::none();
    py::object gym = m.attr("gym");
    py::object cls = kx::make_class("GroupedGymEnvWrapper", m.attr("__name__"), py::make_tuple(gym.attr("Env")));
    cls.attr("__doc__") = "One remote gym environment (or vector group) reached through an EnvGateway.";
    // gym.Env defines these as Python functions, which def_method would try to overload: shadow them first.
    for (const char* inherited : {"step", "reset", "close", "render"}) py::setattr(cls, inherited, none);
    kx::def_method(cls, "__init__", &init, py::arg("gateway"), py::arg("runner_index"), py::arg("env_number"),
                   py::arg("env_id"), py::arg("num_envs") = none);
    kx::def_method(cls, "make_gateway_env", &make_gateway_env, py::arg("env_key"), py::arg("framework"),
                   py::arg("env_id"), py::arg("num_envs") = none, py::arg(wire::MAKE_OPTION_KEYWORD) = none,
                   py::arg("entry_point") = none,
                   "Make the environment (single or vector); (key, obs space, action space).");
    kx::def_method(cls, "_make_call", &make_call, py::arg("env_key"), py::arg("framework"), py::arg("env_id"),
                   py::arg("entry_point") = none, py::arg(wire::MAKE_OPTION_KEYWORD) = none);
    kx::def_method(cls, "_make_vec_call", &make_vec_call, py::arg("env_key"), py::arg("framework"), py::arg("env_id"),
                   py::arg("num_envs"), py::arg("entry_point") = none);
    kx::def_method(cls, "step", &step, py::arg("action"), "Step the remote environment.");
    kx::def_method(cls, "pre_step", &pre_step, py::arg("action"), "Send the step; this environment's share or None.");
    kx::def_method(cls, "post_step", &post_step, py::arg("result"), "Turn a step share into the five step results.");
    kx::def_method(cls, "reset", &reset, py::arg("seed") = none, py::arg("options") = none,
                   "Reset the remote environment.");
    kx::def_method(cls, "pre_reset", &pre_reset, py::arg("seed") = none, py::arg("options") = none,
                   "Send the reset; this environment's share or None.");
    kx::def_method(cls, "post_reset", &post_reset, py::arg("result"), "Turn a reset share into (obs, info).");
    kx::def_method(cls, "close", &kx::gateway_env::close, "Close the remote environment.");
    kx::def_method(cls, "_reopen", &reopen, "Make the closed environment again on its env runner.");
    kx::def_method(cls, "render", &kx::gateway_env::render, "Refused: frames are not served remotely.");
    kx::def_method(cls, "__getattr__", &learner::refuse_attribute, py::arg("name"),
                   "Says that the environment's own attributes stay on the simulator (an AttributeError).");
    kx::def_method(cls, "__reduce_ex__", &refuse_pickle, py::arg("protocol"),
                   "The proxy holds its gateway's connection: it cannot be pickled (a clear TypeError).");
    // __setattr__, set_wrapper_attr and has_reset: writes that would not reach the environment are refused.
    kx::learner::made_wrappers::bind(cls);
    // _np_random and _np_random_seed, which gym.Env's np_random and np_random_seed read: the environment's own.
    kx::learner::generator_mirror::bind(cls);
    // unwrapped: the environment itself, with the minimal EnvSpec gymnasium's make gives it.
    kx::learner::unwrapped_view::bind(m, cls, gym.attr("Env"));
    kx::def_method(cls, "_abort_step", &abort_step);
    kx::def_method(cls, "_abort_reset", &abort_reset);
    kx::def_method(cls, "_get_dummy_step_results", &dummy_step_results);
    kx::def_method(cls, "_get_dummy_reset", &dummy_reset);
    kx::wear_handler(cls, "__init__", kx::err::EnvMakeError, nullptr, true);
    kx::wear_handler(cls, "step", kx::err::EnvStepError, nullptr, true);
    kx::wear_handler(cls, "pre_step", kx::err::EnvStepError, nullptr, true);
    // The post halves convert too (a vector step calls them after its own request, outside step):
    // a failure is announced where it is converted, so it has its one line on every path.
    kx::wear_handler(cls, "post_step", kx::err::EnvStepError, nullptr, true);
    kx::wear_handler(cls, "reset", kx::err::EnvResetError, nullptr, true);
    kx::wear_handler(cls, "pre_reset", kx::err::EnvResetError, nullptr, true);
    kx::wear_handler(cls, "post_reset", kx::err::EnvResetError, nullptr, true);
    kx::wear_handler(cls, "close", kx::err::EnvCloseError, nullptr, true);
    kx::wear_handler(cls, "_reopen", kx::err::EnvResetError, nullptr, true);
    sign(cls, "reset", "def f(self, seed=None, options=None): pass");
    sign(cls, "step", "def f(self, action): pass");
    m.attr("GroupedGymEnvWrapper") = cls;
}

}  // namespace kx::gateway_env
