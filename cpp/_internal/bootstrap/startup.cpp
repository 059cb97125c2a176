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
#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "_internal/error_names.hpp"
#include "_internal/framework_patches.hpp"
#include "_internal/roles.hpp"
#include "_internal/singletons.hpp"
#include "bootstrap.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/held.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::bootstrap {

ModuleGlobals g_module;

namespace {

py::object error_class(const char* name) { return g_module("error_model").attr(name); }

// Prints one console line for a fresh instance of the error class `name`.
void print_error(const char* name) { g_module("print_exception")(error_class(name)()); }

struct Report {
    std::string category;
    const char* event;
    // The report's sentence: its subject (when the sentence has two places) and then why.
    const char* text;
    std::string subject = {};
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
        if (e.matches(error_class(kx::err::VorelException))) {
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
            if (!line.empty()) g_module("bad_news")(line);
            return false;
        }
        if (report && !node.is_none())
            node.attr("report_sync")(
                report->category, report->event,
                py::arg("text") = report->subject.empty()
                                      ? py::str(report->text).format(kx::safe_text(e.value()))
                                      : py::str(report->text).format(report->subject, kx::safe_text(e.value())));
        if (error_name) print_error(error_name);
        return false;
    }
}

// "<type>: <text>" of an exception: the line that names a cause says what kind of failure it was.
std::string cause_text(py::handle error) {
    return std::string(Py_TYPE(error.ptr())->tp_name) + ": " + kx::safe_text(error);
}

// Loads the row's patch module and the framework modules its apply reaches. A framework that fails
// to load (a release that does not import beside the installed gymnasium) turns off its own
// integration with one line naming the cause; the start goes on, and the script's other frameworks
// are served.
bool framework_loads(const patches::FrameworkPatch& row) {
    try {
        g_module(row.module_global);
        std::string names = row.loads ? row.loads : "";
        for (size_t start = 0; start < names.size();) {
            size_t end = names.find(',', start);
            if (end == std::string::npos) end = names.size();
            py::module_::import(names.substr(start, end - start).c_str());
            start = end + 1;
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        g_module.dict()[row.available_flag] = false;
        g_module("warn_news")(py::str(LOAD_FAILED_TEXT).format(row.installed, cause_text(e.value())));
        return false;
    }
}

// Applies the framework patches in the table's order, each when its framework is installed and
// loads; false when one failed (its error printed, its failure reported through the node).
bool apply_patches(py::object node, patches::ApplyValues& values) {
    for (const patches::FrameworkPatch& row : patches::FRAMEWORK_PATCHES) {
        if (row.available_flag && !truthy(g_module(row.available_flag))) continue;
        if (row.available_flag && !framework_loads(row)) continue;
        Report report{patches::PATCH_CATEGORY, row.failed_event, row.failed_text};
        if (!guarded([&] { patches::apply_patch(row, g_module(row.module_global), values); }, node, report,
                     row.error_class))
            return false;
    }
    return true;
}

// The trainer's work after the node exists: its session singleton, then the framework patches.
bool start_trainer(py::object node, const std::string& role_text, py::object api_key, py::object num_workers,
                   py::object num_env_runners) {
    // Counts left open stay open: the gym patch gives them the server's grants and places the
    // environments of an open count on one env runner.
    py::object trainer;
    Report failed{role_text + ROLE_SUFFIX, STARTUP_FAILED_EVENT, TRAINER_FAILED_TEXT, role_text};
    if (!guarded([&] { trainer = g_module("Trainer").attr("instance")(api_key); }, node, failed,
                 kx::err::TrainerStartupError))
        return false;
    patches::ApplyValues values{node.attr("ws_url"), api_key, trainer.attr("trainer_id"), num_workers, num_env_runners};
    return apply_patches(node, values);
}

// The role's work after the node exists; false when a guarded step failed.
bool start_role(py::object node, py::object api_key, py::object role, py::object num_workers,
                py::object num_env_runners) {
    std::string role_text = py::str(role).cast<std::string>();
    if (role_text == wire::TRAINER_ROLE) return start_trainer(node, role_text, api_key, num_workers, num_env_runners);
    if (role_text == wire::SIMULATOR_ROLE) {
        Report failed{role_text + ROLE_SUFFIX, STARTUP_FAILED_EVENT, SIMULATOR_FAILED_TEXT, role_text};
        return guarded([&] { g_module("Simulator").attr("instance")(api_key); }, node, failed,
                       kx::err::SimulatorStartupError);
    }
    // The observer role: one report, then False. Only the report's own failure is printed.
    guarded([&] { node.attr("report_sync")(ROLE_CATEGORY, OBSERVER_EVENT, py::arg("text") = OBSERVER_TEXT); }, node,
            std::nullopt, kx::err::KestrixConfigError);
    return false;
}

// Hands a failed start to the shutdown manager (node, pool and patches go), then lets a later
// call try again.
void clean_up_failed_start() {
    g_module("ensure_shutdown_manager")().attr("request")();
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
    } counts[] = {{num_env_runners, "num_env_runners", kx::err::InvalidNumEnvRunnersError},
                  {num_workers, "num_workers", kx::err::InvalidNumWorkersError}};
    for (const Count& c : counts) {
        if (c.value.is_none()) continue;
        bool whole = PyLong_Check(c.value.ptr()) && !PyBool_Check(c.value.ptr());
        if (whole && PyObject_RichCompareBool(c.value.ptr(), py::int_(1).ptr(), Py_GE) == 1) continue;
        py::str text = py::str(COUNT_BAD_TEXT).format(c.name, py::repr(c.value));
        g_module("print_exception")(error_class(c.error_name)(text));
        return false;
    }
    return true;
}

// The leading numbers of a version text ("1.2.2rc1" -> 1, 2, 2).
std::vector<int> version_numbers(const std::string& text) {
    std::vector<int> numbers;
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        int n = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            n = std::min(n * 10 + (text[i] - '0'), 1'000'000);
        numbers.push_back(n);
        if (i < text.size() && text[i] == '.')
            ++i;
        else
            break;
    }
    return numbers;
}

// False, after one line naming the installed release and the supported range, when gymnasium is
// older than kestrix supports: its environments would fail one by one far from the cause.
bool gymnasium_supported(const char* error_name) {
    std::string installed = kx::safe_text(kx::global("gymnasium", "__version__"));
    std::vector<int> have = version_numbers(installed);
    if (!std::lexicographical_compare(have.begin(), have.end(), std::begin(GYMNASIUM_MIN_VERSION),
                                      std::end(GYMNASIUM_MIN_VERSION)))
        return true;
    py::str text =
        py::str(GYMNASIUM_UNSUPPORTED_TEXT).format(GYMNASIUM_RANGE, kx::printable_text(py::str(installed), 40));
    g_module("print_exception")(error_class(error_name)(text));
    return false;
}

// The start itself, under the lock: the shutdown manager first (a failed start is handed to it),
// the role and the counts checked before anything connects, then the node and the role's work.
// The outcome of the start.
bool start(py::object api_key, py::object role, py::object num_workers, py::object num_env_runners,
           py::object node_option, bool is_sim) {
    std::string role_text = py::str(role).cast<std::string>();
    g_module("ensure_shutdown_manager")();
    // A role nobody serves is refused before anything connects.
    if (role_text != wire::TRAINER_ROLE && role_text != wire::SIMULATOR_ROLE && role_text != wire::OBSERVER_ROLE) {
        g_module("bad_news")(py::str(UNKNOWN_ROLE_TEXT).format(role_text));
        g_module.dict()["_initialized"] = false;
        return false;
    }
    if (role_text == wire::TRAINER_ROLE && !counts_can_serve(num_workers, num_env_runners)) {
        g_module.dict()["_initialized"] = false;
        return false;
    }
    // Both roles make gymnasium environments; an observer makes none.
    if (role_text != wire::OBSERVER_ROLE &&
        !gymnasium_supported(role_text == wire::TRAINER_ROLE ? kx::err::TrainerStartupError
                                                             : kx::err::SimulatorStartupError)) {
        g_module.dict()["_initialized"] = false;
        return false;
    }
    py::object version = g_module("detect_version")();
    py::object node_cls = g_module("VorelNode");
    py::object node = py::none();
    const char* node_error = role_text == wire::TRAINER_ROLE     ? kx::err::TrainerStartupError
                             : role_text == wire::SIMULATOR_ROLE ? kx::err::SimulatorStartupError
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

// After a simulator's start: the announcement that it serves, then the wait for its node to end.
bool serve(py::object role) {
    py::object node = kx::seam<node::CurrentNode>(node::CURRENT_NODE_CAPSULE).instance();
    try {
        return guarded(
            [&] {
                g_module("good_news")(py::str(SERVING_TEXT).format(py::str(role.attr("upper")())));
                if (!node.is_none()) node.attr("wait_until_complete")();
            },
            py::none(), std::nullopt, kx::err::SimulatorCrashedError);
    } catch (py::error_already_set& e) {
        // Ctrl-C is the simulator's stop, also when it lands beside the wait (in the announcement): the
        // same stop as within the wait, not a traceback.
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        if (!node.is_none()) node.attr("shutdown")();
        return true;
    }
}

// Whether an import of `probe` failed because the framework is not installed: the missing module is
// the probe itself or a package above it (not a module the framework itself imports).
bool absent(py::error_already_set& e, const std::string& probe) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    py::object name = getattr_or(e.value(), "name", py::none());
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string missing = name.cast<std::string>();
    return missing == probe || probe.rfind(missing + ".", 0) == 0;
}

}  // namespace

void probe_frameworks(py::module_& m) {
    for (const patches::FrameworkPatch& row : patches::FRAMEWORK_PATCHES) {
        if (!row.probe_module) continue;  // a dependency: always installed
        bool available = true;
        try {
            py::object imported = py::module_::import(row.probe_module);
            if (row.probe_attr) imported.attr(row.probe_attr);
        } catch (py::error_already_set& e) {
            available = false;
            if (!e.matches(PyExc_Exception)) throw;
            // A broken framework must not break a process that does not need it, and must not pass
            // for an absent one: an ImportError from inside it (a release that does not import beside
            // the installed gymnasium) is named in one line too.
            if (!absent(e, row.probe_module))
                g_module("warn_news")(py::str(PROBE_BROKEN_TEXT).format(row.installed, cause_text(e.value())));
        }
        m.attr(row.available_flag) = available;
    }
}

py::str detect_version() { return g_module("kestrix").attr("__version__"); }

void forget_start() {
    py::dict ns = g_module.dict();
    ns["_initialized"] = false;
    ns["_init_outcome"] = py::none();
}

py::object init_kestrix(py::object api_key, py::object role, py::object num_workers, py::object num_env_runners,
                        py::object node_option) {
    // Known outcome of an earlier start: no lock needed.
    if (truthy(g_module("_initialized")) && !g_module("_init_outcome").is_none()) return g_module("_init_outcome");
    bool is_sim = py::str(role).equal(py::str(wire::SIMULATOR_ROLE));
    long attempts_seen = py::int_(g_module("_attempts")).cast<long>();
    bool outcome;
    {
        kx::Held held(g_module("_init_lock"), "the start-up lock");
        // An attempt ended while this call waited: its outcome is this call's too.
        if (py::int_(g_module("_attempts")).cast<long>() != attempts_seen || truthy(g_module("_initialized")))
            return g_module("_init_outcome");
        g_module.dict()["_initialized"] = true;
        g_module.dict()["_init_outcome"] = py::none();
        bool stopped = false;
        try {
            outcome = start(api_key, role, num_workers, num_env_runners, node_option, is_sim);
        } catch (py::error_already_set& e) {
            finish_attempt(false);
            if (truthy(g_module("_initialized"))) clean_up_failed_start();
            // A simulator's Ctrl-C while it starts is its stop, as once it serves: it ends with the teardown's
            // line, not a traceback out of this call. A trainer's script is interrupted as Python's would be.
            if (!is_sim || !e.matches(PyExc_KeyboardInterrupt)) throw;
            stopped = true;
        } catch (...) {
            finish_attempt(false);
            if (truthy(g_module("_initialized"))) clean_up_failed_start();
            throw;
        }
        if (stopped) return py::bool_(true);
        if (!outcome && truthy(g_module("_initialized"))) clean_up_failed_start();
        finish_attempt(outcome);
    }
    if (outcome && is_sim) return py::bool_(serve(role));
    if (!outcome && py::str(role).equal(py::str(wire::TRAINER_ROLE))) g_module("bad_news")(TRAINER_NOT_STARTED);
    return py::bool_(outcome);
}

}  // namespace kx::bootstrap
