// ops.cpp: step, reset and close of a GroupedGymEnvWrapper, and what happens when an environment is lost.
//
// A lost environment (no share in the reply, or a share without its results) yields one step or
// reset of placeholder results, so that a caller in the middle of a vector step can end it
// cleanly; one bad_news line names the environment and the cause, and from then on every call on
// the wrapper fails with a clear error instead of fabricating more data for training.
//
// Hazards this file guards against:
// - The teardown that the loss requests may clear this very wrapper (the env manager disables its
//   wrappers): the space and the vector size are read before the teardown is asked for.
// - Another thread may disable the wrapper while an operation runs: every attribute is read
//   through Python, so that operation fails with its own error class, never with a crash.
#include "env.hpp"

#include "_internal/learner/learner.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::gateway_env {

namespace {

bool is_aborted(py::handle self) { return kx::truthy(kx::getattr_or(self, KX_NAME("aborted"), py::bool_(false))); }

[[noreturn]] void refuse(const char* error_class_name, py::handle self) {
    py::object cause = kx::getattr_or(self, "_lost_because", py::none());
    std::string text = REFUSED;
    if (!cause.is_none()) text += " (" + py::str(cause).cast<std::string>() + ")";
    kx::raise(learner::error_class(error_class_name), text);
}

// mapping.get(key): a dict is read directly (every reply is one), anything else through its get().
py::object get_or_none(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

// This environment's share of a reply. When it has none, what the reply says instead (a runner's
// error, a server notice's reason) is kept for the line that reports the loss.
py::object share_of(py::object self, py::object reply) {
    py::object share = get_or_none(reply, self.attr(KX_NAME("env_number")));
    if (kx::truthy(share)) return share;
    py::object problem = reply.attr("get")(REPLY_ERROR);
    if (problem.is_none()) problem = reply.attr("get")(REPLY_REASON);
    self.attr("_reply_problem") = problem;
    return share;
}

// gateway.request_process(runner_index, env_number, **fields): one call, `fields` passed as the
// keyword mapping itself.
py::object request(py::object self, py::dict fields) {
    py::object method = self.attr(KX_NAME("gateway")).attr(KX_NAME("request_process"));
    py::tuple args = py::make_tuple(self.attr(KX_NAME("runner_index")), self.attr(KX_NAME("env_number")));
    PyObject* reply = PyObject_Call(method.ptr(), args.ptr(), fields.ptr());
    if (!reply) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(reply);
}

// Why a share cannot be used, or None when it can: it is missing, or lacks one of `keys`.
py::object unusable(py::handle self, py::handle share, std::initializer_list<py::handle> keys) {
    if (!kx::truthy(share)) {
        py::object problem = kx::getattr_or(self, "_reply_problem", py::none());
        if (problem.is_none()) return py::str(CAUSE_NO_SHARE);
        return py::str("{}: {}").format(CAUSE_NO_SHARE, problem);
    }
    py::list missing;
    for (py::handle k : keys) {
        int has = PyDict_CheckExact(share.ptr()) ? PyDict_Contains(share.ptr(), k.ptr())
                                                 : PySequence_Contains(share.ptr(), k.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) missing.append(k);
    }
    if (PyList_GET_SIZE(missing.ptr()) == 0) return py::none();
    return py::str("{}{}").format(CAUSE_SHARE_LACKS, py::str(", ").attr("join")(missing));
}

py::object info_of(py::handle share) {
    if (PyDict_CheckExact(share.ptr())) {
        PyObject* info = PyDict_GetItemWithError(share.ptr(), KX_NAME(SHARE_INFO).ptr());  // borrowed
        if (info) return py::reinterpret_borrow<py::object>(info);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::dict();
    }
    return share.attr("get")(SHARE_INFO, py::dict());
}

py::object placeholder_step(py::object space, py::object num_envs) {
    py::object obs = space.attr("sample")();
    if (num_envs.is_none()) return py::make_tuple(obs, DUMMY_REWARD, true, false, py::dict());
    py::module_ np = py::module_::import("numpy");
    return py::make_tuple(obs, np.attr("zeros")(num_envs, py::arg("dtype") = np.attr("float32")),
                          np.attr("ones")(num_envs, py::arg("dtype") = np.attr("bool_")),
                          np.attr("zeros")(num_envs, py::arg("dtype") = np.attr("bool_")), py::dict());
}

py::object placeholder_reset(py::object space) { return py::make_tuple(space.attr("sample")(), py::dict()); }

// Marks the wrapper lost, says so once, asks for the process teardown; the space and size are
// taken first, since the teardown may clear them.
void lose(py::object self, py::object cause) {
    py::object number = kx::getattr_or(self, "env_number", py::str("?"));
    py::object runner = kx::getattr_or(self, "runner_index", py::str("?"));
    self.attr("aborted") = true;
    self.attr("_lost_because") = cause;
    py::str line = py::str("{}{} (runner slot {}){}{}{}").format(LOST_HEAD, number, runner, LOST_MIDDLE,
                                                               kx::printable(cause), LOST_TAIL);
    kx::global("kestrix._internal.console", "bad_news")(line);
    learner::shutdown_kestrix();
}

py::object lose_step(py::object self, py::object cause) {
    py::object space = self.attr("observation_space");
    py::object num_envs = self.attr("num_envs");
    lose(self, cause);
    return placeholder_step(space, num_envs);
}

py::object lose_reset(py::object self, py::object cause) {
    py::object space = self.attr("observation_space");
    lose(self, cause);
    return placeholder_reset(space);
}

}  // namespace

namespace {

py::object send_step(py::object self, py::object action) {
    py::dict fields;
    fields[KX_NAME("type")] = KX_NAME(KIND_STEP);
    fields[KX_NAME("action")] = action;
    return share_of(self, request(self, fields));
}

}  // namespace

py::object pre_step(py::object self, py::object action) {
    if (is_aborted(self)) refuse("EnvStepError", self);
    return send_step(self, action);
}

py::object post_step(py::object self, py::object result) {
    py::object cause = unusable(self, result, {KX_NAME(SHARE_OBS), KX_NAME(SHARE_REWARD), KX_NAME(SHARE_TERMINATED),
                                               KX_NAME(SHARE_TRUNCATED)});
    if (!cause.is_none()) {
        if (is_aborted(self)) refuse("EnvStepError", self);  // lost already: no second placeholder
        return lose_step(self, cause);
    }
    return py::make_tuple(result[KX_NAME(SHARE_OBS)], result[KX_NAME(SHARE_REWARD)], result[KX_NAME(SHARE_TERMINATED)],
                          result[KX_NAME(SHARE_TRUNCATED)], info_of(result));
}

py::object step(py::object self, py::object action) {
    if (is_aborted(self)) refuse("EnvStepError", self);
    return post_step(self, send_step(self, action));
}

py::object pre_reset(py::object self, py::object seed, py::object options) {
    if (is_aborted(self)) refuse("EnvResetError", self);
    py::dict fields;
    fields["type"] = py::str(KIND_RESET);
    fields["seed"] = seed;
    fields["options"] = options;
    return share_of(self, request(self, fields));
}

py::object post_reset(py::object self, py::object result) {
    py::object cause = unusable(self, result, {KX_NAME(SHARE_OBS)});
    if (!cause.is_none()) {
        if (is_aborted(self)) refuse("EnvResetError", self);
        return lose_reset(self, cause);
    }
    return py::make_tuple(result[KX_NAME(SHARE_OBS)], info_of(result));
}

py::object reset(py::object self, py::object seed, py::object options) {
    if (is_aborted(self)) refuse("EnvResetError", self);
    return post_reset(self, pre_reset(self, seed, options));
}

void close(py::object self) {
    if (is_aborted(self)) refuse("EnvCloseError", self);
    py::dict fields;
    fields["type"] = py::str(KIND_CLOSE);
    request(self, fields);
}

py::object abort_step(py::object self) { return lose_step(self, py::str(CAUSE_CALLED)); }

py::object abort_reset(py::object self) { return lose_reset(self, py::str(CAUSE_CALLED)); }

py::object dummy_step_results(py::object self) {
    return placeholder_step(self.attr("observation_space"), self.attr("num_envs"));
}

py::object dummy_reset(py::object self) { return placeholder_reset(self.attr("observation_space")); }

}  // namespace kx::gateway_env
