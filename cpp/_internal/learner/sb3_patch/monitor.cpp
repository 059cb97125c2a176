// monitor.cpp: Monitor.post_step and Monitor.post_reset: the Monitor's episode records around a result from the gateway.
//
// Monitor.step and Monitor.reset stay Stable-Baselines3's own: a Monitor over a local environment, or
// stepped outside the vector step, keeps taking actions and forwarding reset's seed and options.
#include "sb3_patch.hpp"

#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::sb3 {

namespace {

py::object builtin(const char* name) { return kx::global("builtins", name); }

// The Monitor's refusal and keyword checks of a reset, as its own reset makes them.
void begin_episode(py::object self, const py::kwargs& kwargs) {
    if (!truthy(self.attr("allow_early_resets")) && !truthy(self.attr("needs_reset")))
        raise(PyExc_RuntimeError, EARLY_RESET);
    self.attr("rewards") = py::list();
    self.attr("needs_reset") = false;
    for (py::handle key : self.attr("reset_keywords")) {
        py::object value = kwargs.attr("get")(key);
        if (value.is_none())
            raise(PyExc_ValueError, MISSING_RESET_KEYWORD + py::str(key).cast<std::string>() + " into reset");
        self.attr("current_reset_info")[key] = value;
    }
}

}  // namespace

py::tuple monitor_post_step(py::object self, py::object result) {
    if (truthy(self.attr("needs_reset"))) raise(PyExc_RuntimeError, NEEDS_RESET);
    py::tuple out = py::tuple(self.attr("env").attr("post_step")(result));
    if (py::len(out) != 5) throw py::value_error("post_step returns five values");
    py::object reward = out[1], terminated = out[2], truncated = out[3], info = out[4];
    py::list rewards = self.attr("rewards");
    rewards.append(py::float_(reward));
    if (truthy(terminated) || truthy(truncated)) {
        self.attr("needs_reset") = true;
        py::object ep_rew = builtin("sum")(rewards);
        py::int_ ep_len(py::len(rewards));
        py::object time = kx::global("time", "time");
        py::object round = builtin("round");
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
    self.attr("total_steps") = py::object(self.attr("total_steps")) + py::int_(1);
    return out;
}

py::object monitor_post_reset(py::object self, py::object result, py::kwargs kwargs) {
    begin_episode(self, kwargs);
    return self.attr("env").attr("post_reset")(result);
}

void patch_gym_monitor() {
    py::object monitor_module = py::module_::import("stable_baselines3.common.monitor");
    py::object monitor = monitor_module.attr("Monitor");
    if (!g_module("_orig_sb3_monitor").is_none()) return;
    g_module.dict()["_orig_sb3_monitor"] = monitor;
    py::object handler = g_module("VorelHandler");
    keep_member(monitor, "post_step");
    keep_member(monitor, "post_reset");
    kx::def_method(monitor, "post_reset", &monitor_post_reset, py::arg("result"),
                   "Start an episode with a reset result from the gateway; (observation, info).");
    kx::def_method(monitor, "post_step", &monitor_post_step, py::arg("result"),
                   "Record one step from a step result of the gateway; the five step values.");
    monitor.attr("post_reset") = handler(monitor.attr("__dict__")["post_reset"]);
    monitor.attr("post_step") = handler(monitor.attr("__dict__")["post_step"]);
    g_module.dict()["_IS_S3B_GYM_MONITOR_PATCHED"] = true;
}

}  // namespace kx::sb3
