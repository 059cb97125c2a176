// startup.cpp: init_kestrix, once per process: node, then the role's session and framework patches.
//
// Hazards this file guards against:
// - A start that failed must not read as success later: the outcome of the attempt is kept, and
//   callers that waited on the lock while it ran get that outcome, never a bare "already started".
// - A half-started process must not stay connected: every failed start hands the process to the
//   shutdown manager, and only then may a later call try again.
// - A report's text is text: a logger that encodes its message as JSON cannot take an exception.
// - A trainer start that failed leaves gym, Stable-Baselines3 and RLlib making environments on this
//   machine: its last line says so, or a script that goes on trains locally while it believes not.
#include "bootstrap.hpp"

#include "runtime/held.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

#include <optional>
#include <string>

namespace kx::bootstrap {

ModuleGlobals g_module;

namespace {

constexpr const char* ERROR_MODEL = "kestrix._internal.error_model";

py::object error_class(const char* name) { return global(ERROR_MODEL, name); }

// Prints one console line for a fresh instance of the error class `name`.
void print_error(const char* name) { global("kestrix._internal.error_relay", "print_exception")(error_class(name)()); }

std::string text_of(const py::error_already_set& e) {
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (py::error_already_set&) {
        return py::repr(e.type()).cast<std::string>();
    }
}

struct Report {
    std::string category;
    const char* event;
    std::string prefix;
};

// A guarded step: true when it ran. A VorelException has already been reported and printed by the
// operation that raised it; another ordinary error is reported (when the step has a report) and its
// error class printed. Interruptions and exit requests pass through.
template <class F>
bool guarded(F&& step, py::handle node, const std::optional<Report>& report, const char* error_name) {
    try {
        step();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (e.matches(error_class("VorelException"))) {
            // Converted failures are not always announced where they were converted (print_exception
            // passes a converted failure over), and a start that returns False without a word leaves the
            // user guessing: one line with its title, summary and hint.
            py::object exc = e.value();
            std::string line;
            for (const char* part : {"title", "summary", "hint"}) {
                py::object value = getattr_or(exc, part, py::none());
                if (!truthy(value)) continue;
                line += (line.empty() ? "" : (std::string(part) == "summary" ? ": " : " ")) +
                        py::str(value).cast<std::string>();
            }
            if (!line.empty()) global("kestrix._internal.console", "bad_news")(line);
            return false;
        }
        if (report && !node.is_none())
            node.attr("report_sync")(report->category, report->event, py::arg("text") = report->prefix + text_of(e));
        if (error_name) print_error(error_name);
        return false;
    }
}

// The role's work after the node exists; false when a guarded step failed.
bool start_role(py::object node, py::object api_key, py::object role, py::object num_workers,
                py::object num_env_runners) {
    std::string role_text = py::str(role).cast<std::string>();
    if (role_text == TRAINER_ROLE) {
        // Counts left open stay open: the gym patch gives them the server's grants and places the
        // environments of an open count on one env runner.
        py::object node_value = node.attr("ws_url");
        py::object trainer_cls = global("kestrix._internal.learner.trainer_session", "Trainer");
        py::object trainer;
        Report r1{role_text + ROLE_SUFFIX, STARTUP_FAILED_EVENT, role_text + TRAINER_FAILED_TEXT};
        if (!guarded([&] { trainer = trainer_cls.attr("instance")(api_key); }, node, r1, "TrainerStartupError"))
            return false;
        py::object trainer_value = trainer.attr("trainer_id");
        py::module_ gym_patch = py::module_::import("kestrix._internal.learner.gym_patch");
        py::object config;
        Report r2{PATCH_CATEGORY, GYM_PATCH_EVENT, GYM_PATCH_TEXT};
        if (!guarded([&] {
                config = gym_patch.attr("apply_kestrix_gym")(node_value, api_key, trainer_value,
                                                             py::arg("num_workers") = num_workers,
                                                             py::arg("num_env_runners") = num_env_runners);
            },
                     node, r2, "GymnasiumPatchError"))
            return false;
        if (truthy(g_module("_SB3_AVAILABLE"))) {
            py::module_ sb3_patch = py::module_::import("kestrix._internal.learner.sb3_patch");
            Report r3{PATCH_CATEGORY, SB3_PATCH_EVENT, SB3_PATCH_TEXT};
            if (!guarded([&] { sb3_patch.attr("apply_kestrix_sb3")(config); }, node, r3, "StableBaselines3PatchError"))
                return false;
        }
        if (truthy(g_module("_RAY_AVAILABLE"))) {
            py::module_ rllib_patch = py::module_::import("kestrix._internal.learner.rllib_patch");
            Report r4{PATCH_CATEGORY, RLLIB_PATCH_EVENT, RLLIB_PATCH_TEXT};
            if (!guarded([&] { rllib_patch.attr("apply_kestrix_rllib")(node_value, api_key, trainer_value); }, node,
                         r4, "RayRLlibPatchError"))
                return false;
        }
        return true;
    }
    if (role_text == SIMULATOR_ROLE) {
        py::object simulator_cls = global("kestrix._internal.environment.simulator_session", "Simulator");
        Report r5{role_text + ROLE_SUFFIX, STARTUP_FAILED_EVENT, role_text + SIMULATOR_FAILED_TEXT};
        return guarded([&] { simulator_cls.attr("instance")(api_key); }, node, r5, "SimulatorStartupError");
    }
    // The observer role: one report, then False. Only the report's own failure is printed.
    guarded([&] { node.attr("report_sync")(ROLE_CATEGORY, OBSERVER_EVENT, py::arg("text") = OBSERVER_TEXT); }, node,
            std::nullopt, "KestrixConfigError");
    return false;
}

// Hands a failed start to the shutdown manager (node, pool and patches go), then lets a later
// call try again.
void clean_up_failed_start() {
    global("kestrix._internal.teardown", "ensure_shutdown_manager")().attr("request")();
    g_module.dict()["_initialized"] = false;
}

void finish_attempt(bool outcome) {
    py::dict ns = g_module.dict();
    ns["_init_outcome"] = outcome;
    ns["_attempts"] = py::int_(ns["_attempts"]).cast<long>() + 1;
}

// False, after one line naming the count, when a count the caller gave cannot serve anything: the
// session that would refuse it is opened only with the first environment, long after start-up.
bool counts_can_serve(py::handle num_workers, py::handle num_env_runners) {
    struct Count {
        py::handle value;
        const char* name;
        const char* error_name;
    } counts[] = {{num_env_runners, "num_env_runners", "InvalidNumEnvRunnersError"},
                  {num_workers, "num_workers", "InvalidNumWorkersError"}};
    for (const Count& c : counts) {
        if (c.value.is_none()) continue;
        bool whole = PyLong_Check(c.value.ptr()) && !PyBool_Check(c.value.ptr());
        if (whole && PyObject_RichCompareBool(c.value.ptr(), py::int_(1).ptr(), Py_GE) == 1) continue;
        std::string text = std::string(c.name) + COUNT_BAD_TEXT + py::repr(c.value).cast<std::string>();
        global("kestrix._internal.error_relay", "print_exception")(error_class(c.error_name)(text));
        return false;
    }
    return true;
}

// Steps 5 to 12 under the lock; the outcome of the start.
bool start(py::object api_key, py::object role, py::object num_workers, py::object num_env_runners,
           py::object node_option, bool is_sim) {
    std::string role_text = py::str(role).cast<std::string>();
    global("kestrix._internal.teardown", "ensure_shutdown_manager")();
    // A role nobody serves is refused before anything connects.
    if (role_text != TRAINER_ROLE && role_text != SIMULATOR_ROLE && role_text != OBSERVER_ROLE) {
        global("kestrix._internal.console", "bad_news")(std::string(UNKNOWN_ROLE_BEFORE) + role_text +
                                                        UNKNOWN_ROLE_AFTER);
        g_module.dict()["_initialized"] = false;
        return false;
    }
    if (role_text == TRAINER_ROLE && !counts_can_serve(num_workers, num_env_runners)) {
        g_module.dict()["_initialized"] = false;
        return false;
    }
    py::object version = g_module("detect_version")();
    py::object node_cls = g_module("VorelNode");
    py::object node = py::none();
    const char* node_error = role_text == TRAINER_ROLE ? "TrainerStartupError" : role_text == SIMULATOR_ROLE
                                                                                    ? "SimulatorStartupError"
                                                                                    : nullptr;
    bool ok = guarded(
        [&] {
            node = node_cls.attr("instance")(api_key, py::arg("role") = role, py::arg("node_option") = node_option,
                                             py::arg("version") = version, py::arg("is_sim") = is_sim);
        },
        py::none(), std::nullopt, node_error);
    if (ok) ok = start_role(node, api_key, role, num_workers, num_env_runners);
    return ok;
}

// Step 14: the simulator's announcement and its wait for the node to end.
bool serve(py::object role) {
    py::object node = g_module("VorelNode").attr("_instance");
    return guarded(
        [&] {
            g_module("good_news")(SERVING_BEFORE + py::str(role.attr("upper")()).cast<std::string>() +
                                                             SERVING_AFTER);
            if (!node.is_none()) node.attr("wait_until_complete")();
        },
        py::none(), std::nullopt, "SimulatorCrashedError");
}

}  // namespace

void probe_frameworks(py::module_& m) {
    auto probe = [&](const char* module, const char* name, const char* shown) {
        try {
            py::object imported = py::module_::import(module);
            if (name) imported.attr(name);
            return true;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ImportError)) return false;
            if (!e.matches(PyExc_Exception)) throw;
            // A broken framework must not break a process that does not need it.
            global("kestrix._internal.console", "warn_news")(std::string(shown) + PROBE_BROKEN_TEXT + text_of(e));
            return false;
        }
    };
    m.attr("_SB3_AVAILABLE") = probe(SB3_PROBE_MODULE, nullptr, "Stable-Baselines3");
    m.attr("_RAY_AVAILABLE") = probe(RAY_PROBE_MODULE, RAY_PROBE_NAME, "Ray RLlib");
}

py::str detect_version() { return global("kestrix", "__version__"); }

py::object init_kestrix(py::object api_key, py::object role, py::object num_workers, py::object num_env_runners,
                        py::object node_option) {
    // Known outcome of an earlier start: no lock needed.
    if (truthy(g_module("_initialized")) && !g_module("_init_outcome").is_none()) return g_module("_init_outcome");
    bool is_sim = py::str(role).equal(py::str(SIMULATOR_ROLE));
    long attempts_seen = py::int_(g_module("_attempts")).cast<long>();
    bool outcome;
    {
        kx::Held held(g_module("_init_lock"), "the start-up lock");
        // An attempt ended while this call waited: its outcome is this call's too.
        if (py::int_(g_module("_attempts")).cast<long>() != attempts_seen || truthy(g_module("_initialized")))
            return g_module("_init_outcome");
        g_module.dict()["_initialized"] = true;
        g_module.dict()["_init_outcome"] = py::none();
        try {
            outcome = start(api_key, role, num_workers, num_env_runners, node_option, is_sim);
        } catch (...) {
            finish_attempt(false);
            if (truthy(g_module("_initialized"))) clean_up_failed_start();
            throw;
        }
        if (!outcome && truthy(g_module("_initialized"))) clean_up_failed_start();
        finish_attempt(outcome);
    }
    if (outcome && is_sim) return py::bool_(serve(role));
    if (!outcome && py::str(role).equal(py::str(TRAINER_ROLE)))
        global("kestrix._internal.console", "bad_news")(TRAINER_NOT_STARTED);
    return py::bool_(outcome);
}

}  // namespace kx::bootstrap
