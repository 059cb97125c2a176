// ops.cpp: step, reset and close of a GroupedGymEnvWrapper, and what happens when a result does not come.
//
// Four outcomes besides a good result, each raised on the call that met it and on no other:
// - The runner's reply carries an error (the remote environment raised): the call raises its own
//   error class naming the remote exception; the environment stays usable, as a local one would.
// - The environment is lost (no result for it, a server notice instead, a result without its
//   fields or one that does not fit the spaces the make returned): the call raises with the cause,
//   and every later call but close refuses. Nothing is made up for training, and nothing else is
//   touched: the other environments of the process go on.
// - No reply came in time: the call raises the time-out, and the environment takes no step until a
//   reset (learner/timed_out.hpp); the gateway serves the next request, of this environment or another.
// - A teardown aborted the call in flight (the gateway is shutting down): the placeholder results
//   let a caller in the middle of a vector step end it cleanly.
//
// Hazards this file guards against:
// - Another thread may disable the wrapper (the env manager clears it at teardown) while an
//   operation runs: every attribute is read through Python, so that operation fails with its own
//   error class, never with a crash; placeholders are built from what was read before.
// - A reply is outside input: its texts are cut and stripped before they are raised or printed,
//   and its values are checked against the spaces before training code sees them.
#include "_internal/error_model/error_model.hpp"
#include "_internal/learner/call_warnings.hpp"
#include "_internal/learner/entry_check.hpp"
#include "_internal/learner/generator_mirror.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/learner/reply_tail.hpp"
#include "_internal/learner/thread/gateway_loop/link.hpp"
#include "_internal/learner/timed_out.hpp"
#include "env.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::gateway_env {

namespace {

using kx::entry_check::EntryCheck;

bool is_aborted(py::handle self) { return kx::truthy(kx::getattr_or(self, KX_NAME("aborted"), py::bool_(false))); }

bool flag(py::handle self, const char* name) { return kx::truthy(kx::getattr_or(self, name, py::bool_(false))); }

// Closed by its own close or by its vector environment's (which leaves the wrapper open to calls).
bool is_closed(py::handle self) { return flag(self, CLOSED_ATTR) || flag(self, CLOSED_REMOTELY_ATTR); }

[[noreturn]] void refuse(const char* error_class_name, py::handle self) {
    // A closed environment is not lost: it refuses to step until a reset makes it again.
    if (is_closed(self)) {
        // Its own hint: the class's ("Check the actions passed to step.") would send the user after the actions.
        py::object closed = learner::error_class(error_class_name)(CLOSED_STEP);
        py::setattr(closed, error_model::OWN_HINT_ATTR, py::str(CLOSED_STEP_HINT));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(closed.ptr())), closed.ptr());
        throw py::error_already_set();
    }
    py::object cause = kx::getattr_or(self, "_lost_because", py::none());
    std::string text = REFUSED;
    if (!cause.is_none()) text += py::str(REFUSED_BECAUSE).format(cause).cast<std::string>();
    text += REFUSED_REMEDY;
    py::object refused = learner::error_class(error_class_name)(text);
    py::setattr(refused, error_model::OWN_HINT_ATTR, py::str(REFUSED_HINT));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refused.ptr())), refused.ptr());
    throw py::error_already_set();
}

// mapping.get(key): a dict is read directly (every reply is one), anything else through its get().
py::object get_or_none(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

// From now on the wrapper refuses every call but close, naming `cause`.
void mark_lost(py::handle self, py::handle cause) {
    py::setattr(self, "_lost_because", cause);
    py::setattr(self, "aborted", py::bool_(true));
}

// Marks the wrapper lost and raises the lost environment's error (`error_class_name`) with `cause`; a refused
// result (`problem`: what the check found) carries the refusal's own hint, if it has one.
[[noreturn]] void lose(py::handle self, py::handle cause, const char* error_class_name = err::EnvRunnerCrashedError,
                       const std::string& problem = std::string()) {
    py::object number = kx::getattr_or(self, "env_number", py::str("?"));
    py::object runner = kx::getattr_or(self, "runner_index", py::str("?"));
    bool for_good = !problem.empty() && entry_check::refusal_hint(problem);
    py::str text = py::str(for_good ? LOST_FOR_GOOD : LOST).format(number, runner, cause);
    mark_lost(self, cause);
    if (!problem.empty())
        entry_check::raise_refused(learner::error_class(error_class_name), text.cast<std::string>(), problem);
    kx::raise(learner::error_class(error_class_name), text);
}

// The server's notice of the runner (lost, cleared, not connected): the environment is lost, and the gateway is
// marked, since the runner's slot of the session is gone for every later make too.
[[noreturn]] void lose_runner(py::handle self, py::handle reason) {
    py::object owner = kx::getattr_or(self, KX_NAME("gateway"), py::none());
    py::str notice = notice_text(reason);
    learner::mark_runner_lost(owner, notice);
    lose(self, notice);
}

// A teardown is under way on this wrapper's gateway: a call it aborted may end on placeholders.
bool teardown_under_way(py::handle self) {
    py::object owner = kx::getattr_or(self, KX_NAME("gateway"), py::none());
    if (owner.is_none()) return false;
    return gateway::link().gone(owner);
}

// This environment's share of a reply. A reply that carries the runner's error instead raises it
// as `error_class_name`; a server notice (its reason) or a reply that is no map loses the
// environment. A reply that merely lacks the share gives None, which the post half loses.
py::object share_of(py::handle self, py::object reply, const char* error_class_name) {
    if (!PyDict_Check(reply.ptr())) lose(self, py::str(CAUSE_NOT_A_MAP));
    py::object share = get_or_none(reply, self.attr(KX_NAME("env_number")));
    if (kx::truthy(share)) return share;
    py::object error = get_or_none(reply, KX_NAME(wire::KEY_ERROR));
    if (!error.is_none()) raise_remote(error_class_name, error);
    py::object reason = get_or_none(reply, KX_NAME(wire::KEY_REASON));
    if (!reason.is_none()) lose_runner(self, reason);
    return share;
}

// gateway.request_process(runner_index, env_number, **fields): one call, `fields` passed as the
// keyword mapping itself. A reset or step that got no reply in time is kept (learner/timed_out.hpp).
py::object request(py::object self, py::dict fields) {
    py::object method = self.attr(KX_NAME("gateway")).attr(KX_NAME("request_process"));
    py::tuple args = py::make_tuple(self.attr(KX_NAME("runner_index")), self.attr(KX_NAME("env_number")));
    PyObject* reply = PyObject_Call(method.ptr(), args.ptr(), fields.ptr());
    if (!reply) {
        py::error_already_set failed;
        py::object kind = learner::reset_or_step(get_or_none(fields, KX_NAME(gateway::F_TYPE)));
        if (!kind.is_none() && failed.matches(PyExc_Exception) && learner::timed_out(failed.value()))
            py::setattr(self, learner::TIMED_OUT_ATTR, kind);
        throw failed;
    }
    return py::reinterpret_steal<py::object>(reply);
}

// A step of an environment whose last reset or step timed out is refused until a reset.
void refuse_if_timed_out(py::handle self) {
    py::object kind = kx::getattr_or(self, learner::TIMED_OUT_ATTR, py::none());
    if (!kind.is_none()) learner::refuse_after_time_out(kind);
}

// The wrapper's reply checker, built from its spaces on first use when the make did not leave one.
const EntryCheck* checker(py::handle self) {
    py::object kept = kx::getattr_or(self, KX_NAME(CHECK_ATTR), py::none());
    if (const EntryCheck* check = EntryCheck::from_capsule(kept)) return check;
    py::object space = self.attr(KX_NAME("observation_space"));
    py::object num_envs = self.attr(KX_NAME("num_envs"));
    py::capsule made = EntryCheck(space, num_envs.is_none() ? -1 : num_envs.cast<Py_ssize_t>()).as_capsule();
    py::setattr(self, CHECK_ATTR, made);
    return EntryCheck::from_capsule(made);
}

py::object placeholder_step(py::object space, py::object num_envs) {
    py::object obs = space.attr("sample")();
    if (num_envs.is_none()) return py::make_tuple(obs, DUMMY_REWARD, true, false, py::dict());
    py::object np = g_module("np");
    return py::make_tuple(obs, np.attr("zeros")(num_envs, py::arg("dtype") = np.attr("float32")),
                          np.attr("ones")(num_envs, py::arg("dtype") = np.attr("bool_")),
                          np.attr("zeros")(num_envs, py::arg("dtype") = np.attr("bool_")), py::dict());
}

py::object placeholder_reset(py::object space) { return py::make_tuple(space.attr("sample")(), py::dict()); }

// What a share that is no usable result means: a runner's error entry is raised as the call's
// error; during a teardown, the aborted call ends on placeholders (`abort`); otherwise the
// environment is lost.
py::object unusable_share(py::object self, py::handle share, const char* error_class_name,
                          py::object (*abort)(py::object)) {
    if (PyDict_Check(share.ptr())) {
        py::object error = get_or_none(share, KX_NAME(wire::KEY_ERROR));
        if (!error.is_none()) raise_remote(error_class_name, error);
        py::object reason = get_or_none(share, KX_NAME(wire::KEY_REASON));
        if (!reason.is_none()) lose_runner(self, reason);
    }
    if (is_aborted(self)) refuse(error_class_name, self);
    if (teardown_under_way(self)) return abort(self);
    lose(self, py::str(CAUSE_NO_SHARE));
}

py::object step_results(py::object share) {
    return py::make_tuple(share[KX_NAME(wire::KEY_OBS)], share[KX_NAME(wire::KEY_REWARD)],
                          share[KX_NAME(wire::KEY_TERMINATED)], share[KX_NAME(wire::KEY_TRUNCATED)],
                          learner::reply_tail::info_of(share));
}

py::object reset_results(py::object share) {
    return py::make_tuple(share[KX_NAME(wire::KEY_OBS)], learner::reply_tail::info_of(share));
}

// How step and reset each finish on their share: the check it must pass, the call's error class,
// the placeholders a teardown ends the call on, and the results of a share that passed.
struct Finish {
    std::string (EntryCheck::*problem)(py::handle) const;
    const char* error_class_name;
    py::object (*abort)(py::object);
    py::object (*results)(py::object);
};
const Finish STEP{&EntryCheck::step_problem, err::EnvStepError, &abort_step, &step_results};
const Finish RESET{&EntryCheck::reset_problem, err::EnvResetError, &abort_reset, &reset_results};

// The call's results from its share. An empty share, and one that fails the check because it
// carries a runner's error or a server notice instead of a result, go to unusable_share; any other
// share that fails the check loses the environment as refused.
py::object finish(py::object self, py::object share, const Finish& call) {
    if (!kx::truthy(share)) return unusable_share(self, share, call.error_class_name, call.abort);
    if (!PyDict_Check(share.ptr()))
        lose(self, py::str(entry_check::REFUSED_CAUSE) + py::str("the result is not a map"),
             entry_check::REFUSED_ERROR);
    std::string wrong = (checker(self)->*call.problem)(share);
    if (!wrong.empty()) {
        if (PyDict_Contains(share.ptr(), KX_NAME(wire::KEY_ERROR).ptr()) == 1 ||
            PyDict_Contains(share.ptr(), KX_NAME(wire::KEY_REASON).ptr()) == 1)
            return unusable_share(self, share, call.error_class_name, call.abort);
        lose(self, py::str(entry_check::REFUSED_CAUSE) + kx::printable(py::str(wrong), REMOTE_TEXT_LIMIT),
             entry_check::REFUSED_ERROR, wrong);
    }
    return call.results(share);
}

// The request's fields take the environment's generator along when the trainer drew from it since.
void add_position(py::handle self, py::dict& fields) {
    py::object position = learner::generator_mirror::outgoing(self);
    if (position) fields[KX_NAME(gateway::F_NP_RANDOM)] = position;
}

// The request of a reset or step, with the environment's generator: one that fails leaves the position it
// carried to the next request.
py::object positioned_request(py::object self, py::dict& fields) {
    add_position(self, fields);
    try {
        return request(self, fields);
    } catch (py::error_already_set&) {
        if (fields.contains(KX_NAME(gateway::F_NP_RANDOM))) learner::generator_mirror::not_taken(self);
        throw;
    }
}

py::object send_step(py::object self, py::object action) {
    py::dict fields;
    fields[KX_NAME(gateway::F_TYPE)] = KX_NAME(wire::KIND_STEP);
    fields[KX_NAME(gateway::F_ACTION)] = action;
    return share_of(self, positioned_request(self, fields), err::EnvStepError);
}

}  // namespace

py::object pre_step(py::object self, py::object action) {
    if (is_aborted(self)) refuse(err::EnvStepError, self);
    refuse_if_timed_out(self);
    return send_step(self, action);
}

py::object post_step(py::object self, py::object result) {
    py::object results = finish(self, result, STEP);
    learner::reply_tail::after_step(self, result);
    return results;
}

py::object step(py::object self, py::object action) {
    if (is_aborted(self)) refuse(err::EnvStepError, self);
    refuse_if_timed_out(self);
    return post_step(self, send_step(self, action));
}

// A local environment resets after close (closing frees what it draws with), and training code relies
// on it: a closed remote one is made again on its runner first, under its env number, as it was made.
bool reopen(py::object self) {
    if (!is_closed(self)) return false;
    make_again(self);
    for (const char* name : {CLOSED_ATTR, CLOSED_REMOTELY_ATTR, "aborted"}) py::setattr(self, name, py::bool_(false));
    return true;
}

py::object pre_reset(py::object self, py::object seed, py::object options) {
    if (is_closed(self)) {
        reopen(self);
    } else if (is_aborted(self)) {
        refuse(err::EnvResetError, self);
    }
    // The seed reaches the environment's own generator on the simulator, whose reply brings np_random its
    // position (and np_random_seed its seed): nothing is seeded here.
    py::object timed_out = kx::getattr_or(self, learner::TIMED_OUT_ATTR, py::none());
    py::setattr(self, learner::TIMED_OUT_ATTR, py::none());  // the reset makes its state known again
    py::dict fields;
    fields[gateway::F_TYPE] = py::str(wire::KIND_RESET);
    fields[gateway::F_SEED] = seed;
    fields[gateway::F_OPTIONS] = options;
    py::object reply;
    try {
        reply = positioned_request(self, fields);
    } catch (py::error_already_set&) {
        // A reset that failed made nothing known (one the codec refused was never sent): the mark stays.
        if (kx::getattr_or(self, learner::TIMED_OUT_ATTR, py::none()).is_none())
            py::setattr(self, learner::TIMED_OUT_ATTR, timed_out);
        throw;
    }
    return share_of(self, reply, err::EnvResetError);
}

py::object post_reset(py::object self, py::object result) {
    py::object results = finish(self, result, RESET);
    learner::reply_tail::after_reset(self, result);
    return results;
}

py::object reset(py::object self, py::object seed, py::object options) {
    return post_reset(self, pre_reset(self, seed, options));
}

// Closing never fails for want of the remote side, as closing a local environment does not: a
// lost (or emptied) wrapper has nothing left to close, a closed one (by its vector environment
// among them) was closed already, and a gateway that shut down meanwhile sends nothing more (the
// session's end closes what its env runners held). A closed wrapper refuses steps (the aborted
// flag, which the step path reads anyway) until a reset makes it again.
void close(py::object self) {
    learner::made_wrappers::after_close(self);
    if (is_aborted(self) || is_closed(self)) return;
    // Shut down already (the teardown at exit ends the session, whose end is the server's; a forked
    // child's inherited gateway): nothing is sent, nothing is said, as a local close says nothing.
    if (teardown_under_way(self)) {
        py::setattr(self, CLOSED_ATTR, py::bool_(true));
        py::setattr(self, "aborted", py::bool_(true));
        return;
    }
    py::dict fields;
    fields[gateway::F_TYPE] = py::str(wire::KIND_CLOSE);
    py::object reply;
    try {
        reply = request(self, fields);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || !teardown_under_way(self)) throw;
        return;
    }
    py::setattr(self, CLOSED_ATTR, py::bool_(true));
    py::setattr(self, "aborted", py::bool_(true));
    learner::call_warnings::issue(reply);  // what the environment warned of as it closed, as a local close
}

// The placeholders of a call a teardown aborted: the wrapper serves no more calls. The space and
// size are read first; nothing here asks for any shutdown.
py::object abort_step(py::object self) {
    py::object space = self.attr("observation_space");
    py::object num_envs = self.attr("num_envs");
    mark_lost(self, py::str(CAUSE_CALLED));
    return placeholder_step(space, num_envs);
}

py::object abort_reset(py::object self) {
    py::object space = self.attr("observation_space");
    mark_lost(self, py::str(CAUSE_CALLED));
    return placeholder_reset(space);
}

py::object step_problem(py::object self, py::object share) {
    std::string wrong = checker(self)->step_problem(share);
    return wrong.empty() ? py::object(py::none()) : py::object(py::str(wrong));
}

void render(py::object self) { learner::refuse_render(self); }

py::object dummy_step_results(py::object self) {
    return placeholder_step(self.attr("observation_space"), self.attr("num_envs"));
}

py::object dummy_reset(py::object self) { return placeholder_reset(self.attr("observation_space")); }

}  // namespace kx::gateway_env
