// monitor.cpp: Monitor.post_step and Monitor.post_reset: the Monitor's episode records around a result from the
// gateway.
//
// Monitor.step and Monitor.reset stay Stable-Baselines3's own: a Monitor over a local environment, or
// stepped outside the vector step, keeps taking actions and forwarding reset's seed and options.
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

namespace kx::sb3 {

namespace {

// Read through the modules at each call, as the library's own Monitor reads time.time.
py::object builtin(py::handle name) { return g_module("_builtins").attr(name); }

// Starts the episode of a reset whose refusals were checked.
void begin_episode(py::object self, const py::dict& kwargs) {
    self.attr("rewards") = py::list();
    self.attr("needs_reset") = false;
    for (py::handle key : self.attr("reset_keywords")) self.attr("current_reset_info")[key] = kwargs.attr("get")(key);
}

}  // namespace

void monitor_refusals(py::object self, const py::dict& kwargs) {
    if (!truthy(self.attr("allow_early_resets")) && !truthy(self.attr("needs_reset")))
        raise(PyExc_RuntimeError, EARLY_RESET);
    for (py::handle key : self.attr("reset_keywords")) {
        if (kwargs.attr("get")(key).is_none())
            raise(PyExc_ValueError, py::str(MISSING_RESET_KEYWORD).format(key).cast<std::string>());
    }
}

py::tuple monitor_post_step(py::object self, py::object result) {
    if (truthy(self.attr("needs_reset"))) raise(PyExc_RuntimeError, NEEDS_RESET);
    return g_module("_monitor_post_step_body")(self, result);
}

namespace {

// Ends the Monitor's episode: its record (return, length, time and the info keywords, with the
// reset's keywords) goes to its lists, its file and the step's info.
void end_episode(py::object self, py::object info) {
    self.attr("needs_reset") = true;
    py::list rewards = self.attr("rewards");
    py::object ep_rew = builtin(KX_NAME("sum"))(rewards);
    py::int_ ep_len(py::len(rewards));
    py::object time = g_module("_time_module").attr(KX_NAME("time"));
    py::object round = builtin(KX_NAME("round"));
    py::object t_start = self.attr("t_start");
    py::dict ep_info;
    ep_info[EPISODE_RETURN] = round(ep_rew, EPISODE_DIGITS);
    ep_info[EPISODE_LENGTH] = ep_len;
    ep_info[EPISODE_TIME] = round(time() - t_start, EPISODE_DIGITS);
    for (py::handle key : self.attr("info_keywords")) ep_info[key] = info[key];
    self.attr("episode_returns").attr("append")(ep_rew);
    self.attr("episode_lengths").attr("append")(ep_len);
    self.attr("episode_times").attr("append")(time() - t_start);
    ep_info.attr("update")(self.attr("current_reset_info"));
    py::object writer = self.attr("results_writer");
    if (truthy(writer)) writer.attr("write_row")(ep_info);
    info[INFO_EPISODE] = ep_info;
}

}  // namespace

py::tuple monitor_post_step_body(py::object self, py::object result) {
    py::tuple out = py::tuple(self.attr("env").attr("post_step")(result));
    if (py::len(out) != 5) throw py::value_error("post_step returns five values");
    py::object reward = out[1], terminated = out[2], truncated = out[3], info = out[4];
    py::list(self.attr("rewards")).append(py::float_(reward));
    if (truthy(terminated) || truthy(truncated)) end_episode(self, info);
    self.attr("total_steps") = py::object(self.attr("total_steps")) + py::int_(1);
    return out;
}

py::object monitor_post_reset(py::object self, py::object result, py::kwargs kwargs) {
    monitor_refusals(self, kwargs);
    return g_module("_monitor_post_reset_body")(self, result, **kwargs);
}

py::object monitor_post_reset_body(py::object self, py::object result, py::kwargs kwargs) {
    begin_episode(self, kwargs);
    return self.attr("env").attr("post_reset")(result);
}

void patch_gym_monitor() {
    py::object monitor = g_module("Monitor");
    if (!g_module("_orig_sb3_monitor").is_none()) return;
    g_module.dict()["_orig_sb3_monitor"] = monitor;
    keep_member(monitor, "post_step");
    keep_member(monitor, "post_reset");
    kx::def_method(monitor, "post_reset", &monitor_post_reset, py::arg("result"),
                   "Start an episode with a reset result from the gateway; (observation, info).");
    kx::def_method(monitor, "post_step", &monitor_post_step, py::arg("result"),
                   "Record one step from a step result of the gateway; the five step values.");
    g_module.dict()["_IS_S3B_GYM_MONITOR_PATCHED"] = true;
}

void define_monitor(py::module_& m) {
    m.def("patch_gym_monitor", &patch_gym_monitor, "Add post_step and post_reset to Monitor.");
    // What follows a Monitor's refusals runs under the failure wrapper; the refusals are raised as
    // Stable-Baselines3's own Monitor raises them.
    m.def("_monitor_post_step_body", &monitor_post_step_body, py::arg("self"), py::arg("result"));
    kx::wear_handler(m, "_monitor_post_step_body", nullptr, nullptr);
    m.def("_monitor_post_reset_body", &monitor_post_reset_body, py::arg("self"), py::arg("result"));
    kx::wear_handler(m, "_monitor_post_reset_body", nullptr, nullptr);
}

}  // namespace kx::sb3
