// _EXCEPTION_MAP and determine_exception: the user-facing texts of every failure class.
//
// The map is ordered and a lookup takes the first class that matches, so every
// leaf stands before its group and KestrixError stands last as the fallback.
// The gym and Ray entries are added only when those frameworks import; their
// import is guarded so that a missing or broken framework never stops ours.
#include <string>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace {

// The error classes by their C++ names (error_names.hpp): a misspelt name does not compile.
using namespace kx::err;

// Neither address is a real service: both lie under the .example domain that
// RFC 2606 reserves, so no hint ever sends a user to a stranger's site.
constexpr const char* DASHBOARD_URL = "https://dashboard.kestrix.example/";
// Exported as _REPOSITORY_URL by add_exception_map and read back from the module once, so it ends
// every Tail::Repository hint and also the hint built for the entry whose own hint is nullptr.
constexpr const char* REPOSITORY_URL = "https://code.kestrix.example/kestrix";

// A hint with the exception's own text appended when a lookup names it: the hint, the text.
constexpr const char* WITH_DETAILS = "{} (details: {})";

// What add_exception_map appends to an entry's hint: nothing, the dashboard address or the
// repository address. Hints that end in ": " or " at " read as whole sentences only with their
// tail.
enum class Tail { None, Dashboard, Repository };

// One row of the map. cls is the class's attribute name on the module, resolved with m.attr when
// the table is built. title, summary and hint become the stored tuple. A nullptr hint means the
// hint is built from both addresses, and tail is then ignored.
struct Entry {
    const char* cls;
    const char* title;
    const char* summary;
    const char* hint;
    Tail tail;
};

// Order matters. add_exception_map inserts these rows into a dict in this order, and
// determine_exception walks that dict in insertion order and stops at the first isinstance match.
// An exception that is an instance of two listed classes therefore gets the texts of the row
// written first.
constexpr Entry ENTRIES[] = {
    // authentication
    {NoApiKeyError, "No API key", "The first call did not carry an API key.",
     "Pass your API key to init_kestrix; you find it on the dashboard: ", Tail::Dashboard},
    {InvalidApiKeyError, "Invalid API key", "The server did not accept the API key.",
     "Check the key for typos or create a new one on the dashboard: ", Tail::Dashboard},
    {ApiKeyExpiredError, "API key expired", "The API key is no longer valid.",
     "Create a new key on the dashboard: ", Tail::Dashboard},
    {DataCreditExhaustedError, "Data credit exhausted", "The account has used up its data credit.",
     "Review the account's usage and credit on the dashboard: ", Tail::Dashboard},
    {SessionDeniedError, "Session denied", "The server refused to open a session for this key.",
     "Check the key's permissions on the dashboard: ", Tail::Dashboard},
    {KestrixAuthError, "Authentication failed", "The server could not authenticate this client.",
     "Check the API key and the account on the dashboard: ", Tail::Dashboard},
    // configuration
    {InvalidFrameworkError, "Unsupported framework", "The requested training framework is not supported.",
     "See the supported frameworks on the dashboard: ", Tail::Dashboard},
    {EnvNotFoundError, "Environment not found", "No environment is registered under the requested id.",
     "Check the environment id and that its package is installed on the simulator.", Tail::None},
    {InvalidNumWorkersError, "Invalid worker count", "The number of workers must be at least one.",
     "Pass a positive num_workers.", Tail::None},
    {InvalidNumEnvRunnersError, "Invalid env-runner count", "The number of env runners must be at least one.",
     "Pass a positive num_env_runners.", Tail::None},
    {UnknownOptionError, "Unknown option", "An option was given that kestrix does not know.",
     "Check the option's name and remove options that do not apply.", Tail::None},
    {DuplicateOptionError, "Duplicate name", "A name was given that is already in use.",
     "Use a different name or wait until the earlier one has finished.", Tail::None},
    {KestrixConfigError, "Configuration error", "The configuration given to kestrix is not valid.",
     "Review the arguments passed to init_kestrix and the environment settings.", Tail::None},
    // dependency
    {UnsupportedPythonVersionError, "Unsupported Python version", "This Python version is not supported by kestrix.",
     "See the supported Python versions at ", Tail::Repository},
    {GymnasiumMissingError, "Gymnasium missing", "Gymnasium is required but could not be imported.",
     "Install it with: pip install gymnasium", Tail::None},
    {SB3MissingError, "Stable-Baselines3 missing", "Stable-Baselines3 is required but could not be imported.",
     "Install it with: pip install stable-baselines3", Tail::None},
    {RLLibMissingError, "RLlib missing", "Ray RLlib is required but could not be imported.",
     "Install it with: pip install \"ray[rllib]\"", Tail::None},
    {CleanRLMissingError, "CleanRL missing", "CleanRL is required but could not be imported.",
     "Install CleanRL in this environment.", Tail::None},
    {PettingZooMissingError, "PettingZoo missing", "PettingZoo is required but could not be imported.",
     "Install it with: pip install pettingzoo", Tail::None},
    {MLAgentsMissingError, "ML-Agents missing", "Unity ML-Agents is required but could not be imported.",
     "Install it with: pip install mlagents", Tail::None},
    {KestrixVersionError, "kestrix version not supported", "The server does not support this kestrix version.",
     "Upgrade kestrix: pip install --upgrade kestrix", Tail::None},
    {KestrixVersionMissingErorr, "kestrix version unknown", "The installed kestrix version could not be determined.",
     "Reinstall kestrix: pip install --force-reinstall kestrix", Tail::None},
    {GymnasiumVersionError, "Gymnasium version not supported", "The installed Gymnasium version is not supported.",
     "Install a supported Gymnasium release.", Tail::None},
    {SB3VersionError, "Stable-Baselines3 version not supported",
     "The installed Stable-Baselines3 version is not supported.", "Install a supported Stable-Baselines3 release.",
     Tail::None},
    {RLLibVersionError, "RLlib version not supported", "The installed Ray RLlib version is not supported.",
     "Install a supported Ray release.", Tail::None},
    {RLLibraryMissingError, "RL library missing", "No supported reinforcement-learning library could be imported.",
     "Install Gymnasium, Stable-Baselines3 or Ray RLlib.", Tail::None},
    {GymnasiumPatchError, "Gymnasium patch failed", "kestrix could not hook into Gymnasium.",
     "Check that a supported Gymnasium release is installed.", Tail::None},
    {StableBaselines3PatchError, "Stable-Baselines3 patch failed", "kestrix could not hook into Stable-Baselines3.",
     "Check that a supported Stable-Baselines3 release is installed.", Tail::None},
    {RayRLlibPatchError, "RLlib patch failed", "kestrix could not hook into Ray RLlib.",
     "Check that a supported Ray release is installed.", Tail::None},
    {KestrixDepencyError, "Dependency problem", "A package that kestrix needs is missing or unsupported.", nullptr,
     Tail::None},  // built from both addresses below
    // network
    {ServerUnreachableError, "Server unreachable", "The coordination server could not be reached.",
     "Check the network connection and the server address settings.", Tail::None},
    {GlobalRedirectionError, "Redirection failed", "The server's redirections did not lead to a usable address.",
     "Try again later; if it persists, check the server address settings.", Tail::None},
    {SimulatorSessionOpenError, "Simulator session failed to open",
     "The simulator could not open a session for a trainer.", "Check the simulator's connection and its runner limits.",
     Tail::None},
    {TrainerSessionOpenError, "Training session failed to open", "The trainer could not open a training session.",
     "Check the connection and that a simulator is available.", Tail::None},
    {ServerReachFailedError, "Server did not answer", "A request to the coordination server failed or timed out.",
     "Check the network connection and try again.", Tail::None},
    {ServerListenFailedError, "Listening to the server failed",
     "Messages from the coordination server could not be handled.",
     "Restart the process; if it persists, report the details below.", Tail::None},
    {SessionConnectionLostError, "Session connection lost", "The connection of a session was lost.",
     "Check the network connection; the session has to be opened again.", Tail::None},
    {RelayConnectionLostError, "Relay connection lost", "An environment relay connection was lost.",
     "Check the network connection between this machine and the server.", Tail::None},
    {RelayReconnectionFailError, "Relay reconnection failed", "An environment relay connection could not be restored.",
     "Check the network connection and restart training.", Tail::None},
    {VorelRelayTimeoutError, "Relay timed out", "A relay connection did not answer in time.",
     "Check the network connection; a slow environment may need longer time limits.", Tail::None},
    {WorkerRelayTimeoutError, "Worker relay timed out", "A worker's environment request got no reply in time.",
     "Check that the simulator is running and reachable; an environment whose reset or step timed out steps again "
     "after a reset. One whose calls take longer needs a larger Timeouts.request_timeout (kestrix._internal.codec): "
     "a reset or step may take about twice it.",
     Tail::None},
    {EnvRunnerRelayTimeoutError, "Env runner relay timed out", "An env runner's reply could not be delivered in time.",
     "Check the simulator's network connection.", Tail::None},
    {KestrixNetworkError, "Network error", "A connection to the coordination server failed.",
     "Check the network connection and the server address settings.", Tail::None},
    // runtime
    {SimulatorStartupError, "Simulator failed to start", "The simulator could not be started.",
     "Check the simulator's environment and its installed packages.", Tail::None},
    {SimulatorCrashedError, "Simulator failed", "The simulator stopped working.",
     "Restart the simulator; if it persists, report the details below.", Tail::None},
    {SimulatorSessionCrashedError, "Simulator session failed", "A session on the simulator stopped working.",
     "The trainer has to open a new session.", Tail::None},
    {TrainerStartupError, "Trainer failed to start", "The trainer could not be started.",
     "Check the arguments of init_kestrix and the installed packages.", Tail::None},
    {TrainerCrashedError, "Trainer failed", "The trainer stopped working.",
     "Restart training; if it persists, report the details below.", Tail::None},
    {TrainerSessionCrashedError, "Training session failed", "The training session stopped working.",
     "Restart training to open a new session.", Tail::None},
    {WorkerStartupError, "Worker failed to start", "A worker could not be started.",
     "Check the worker count and the environment settings.", Tail::None},
    {GymWorkerStartupError, "Gym worker failed to start", "A Gymnasium worker could not be started.",
     "Check the environment id and its arguments.", Tail::None},
    {RayWorkerStartupError, "Ray worker failed to start", "An RLlib env runner could not be set up.",
     "Check the RLlib configuration and the environment id.", Tail::None},
    {PettingZooWorkerStartupError, "PettingZoo worker failed to start", "A PettingZoo worker could not be started.",
     "Check the environment id and its arguments.", Tail::None},
    {EnvRunnerStartupError, "Env runner failed to start", "An env runner could not be started.",
     "Check the simulator and its runner limits.", Tail::None},
    {WorkerCrashedError, "Worker failed", "A worker stopped working.",
     "Restart training; if it persists, report the details below.", Tail::None},
    {GymWorkerCrashedError, "Gym worker failed", "A Gymnasium worker stopped working.",
     "Restart training; if it persists, report the details below.", Tail::None},
    {RayWorkerCrashedError, "Ray worker failed", "An RLlib env runner stopped working.",
     "Restart training; if it persists, report the details below.", Tail::None},
    {PettingZooWorkerCrashedError, "PettingZoo worker failed", "A PettingZoo worker stopped working.",
     "Restart training; if it persists, report the details below.", Tail::None},
    {EnvResultRefusedError, "Env runner result refused",
     "The trainer refused a result an env runner sent: it does not fit the environment's spaces.",
     "Check what the environment's reset and step return (the details name the value); make the environment again "
     "to go on.",
     Tail::None},
    {EnvRunnerCrashedError, "Env runner failed", "An env runner on the simulator stopped working.",
     "Check that the simulator is still running and connected; its console shows the cause.", Tail::None},
    {EnvRunnerEnvCreationError, "Environment creation failed on the simulator",
     "The simulator could not create the requested environment.",
     "Check the environment id, its arguments and that it is installed on the simulator.", Tail::None},
    {EnvMakeError, "Environment creation failed", "The environment could not be made.",
     "Check the environment id and its arguments.", Tail::None},
    {EnvStepError, "Environment step failed", "Stepping the environment failed.", "Check the actions passed to step.",
     Tail::None},
    {EnvResetError, "Environment reset failed", "Resetting the environment failed.",
     "Check the seed and options passed to reset.", Tail::None},
    {EnvCloseError, "Environment close failed", "Closing the environment failed.",
     "The environment may already be closed.", Tail::None},
    {EnvObservationSpaceError, "Observation space unavailable",
     "The environment's observation space could not be read.",
     "Check that the environment defines a supported observation space.", Tail::None},
    {EnvActionSpaceError, "Action space unavailable", "The environment's action space could not be read.",
     "Check that the environment defines a supported action space.", Tail::None},
    {ShutdownSetupError, "Shutdown setup failed", "kestrix could not prepare its shutdown.", "Restart the process.",
     Tail::None},
    {ShutdownCrashedError, "Shutdown failed", "kestrix could not shut down cleanly.",
     "Some connections may have stayed open; they close when the process ends.", Tail::None},
    {KestrixRuntimeError, "Runtime error", "An operation of kestrix failed while running.",
     "Restart the process; if it persists, report the details below.", Tail::None},
    // quota
    {SimulatorLimitExceededError, "Simulator limit exceeded", "More simulators were requested than the plan allows.",
     "Review the plan's limits on the dashboard: ", Tail::Dashboard},
    {WorkerLimitExceededError, "Worker limit exceeded", "More workers were requested than the plan allows.",
     "Lower num_workers or review the plan's limits on the dashboard: ", Tail::Dashboard},
    {EnvRunnerLimitExceededError, "Env-runner limit exceeded", "More env runners were requested than the plan allows.",
     "Lower num_env_runners or review the plan's limits on the dashboard: ", Tail::Dashboard},
    {KestrixQuotaError, "Quota exceeded", "A limit of the account's plan was exceeded.",
     "Review the plan's limits on the dashboard: ", Tail::Dashboard},
    // catch-all class (not the lookup's fallback: that is KestrixError, last)
    {KestrixUnknownError, "Unknown error", "kestrix met an error it cannot classify.",
     "Please report it with the details below at ", Tail::Repository},
};

// Ties the literal to the class list: a class added to or removed from error_names.hpp without its
// row here stops the build. The two missing classes are VorelException, which gets no row, and
// KestrixError, which add_exception_map inserts last as the fallback.
static_assert(std::size(ENTRIES) == kx::err::COUNT - 2,
              "the literal holds every class but VorelException and KestrixError");

// gymnasium's own checks that a remote call can meet on the simulator and whose remedy is not the one the
// call's class names: the remote class's name (error_model::REMOTE_TYPE_ATTR), the hint in its place. A step
// before the first reset is no bad action ("Check the actions passed to step" would send the user after them).
struct RemoteCheckHint {
    // Compared exactly, as ASCII, with the string the raise site stored under REMOTE_TYPE_ATTR.
    // Any other type stored there never matches.
    const char* remote_type;
    const char* hint;
};
// Consulted only when the exception carries no usable own hint, and the first row whose
// remote_type matches wins.
constexpr RemoteCheckHint REMOTE_CHECK_HINTS[] = {
    {"ResetNeeded",
     "Reset the environment first: call reset() before its first step (gymnasium's OrderEnforcing, which gym.make "
     "adds, refuses a step before the first reset)."},
};

// Each framework or root text set is (title, summary, hint). These rows get no tail, so their
// hints carry no address.
constexpr const char* GYM_TEXTS[3] = {"Gymnasium error", "The Gymnasium environment raised an error.",
                                      "Check the environment's id, arguments and the actions or options passed to it."};
constexpr const char* RAY_TEXTS[3] = {"Ray error", "Ray raised an error.",
                                      "Check Ray's logs and the RLlib configuration."};
constexpr const char* ROOT_TEXTS[3] = {"kestrix error", "An operation of kestrix failed.",
                                       "If this keeps happening, report it with the details below."};

// Builds the same (title, summary, hint) tuple shape that the ENTRIES rows produce, so
// determine_exception can index any value with t[0], t[1] and t[2].
py::tuple texts(const char* const (&t)[3]) { return py::make_tuple(t[0], t[1], t[2]); }

// The module's own namespace: the lookup reads _EXCEPTION_MAP and KestrixError from it at
// call time, so a table rebound or extended by other code is the one consulted.
kx::ModuleGlobals g_module;

// Runs one guarded framework step: an ordinary failure adds no entry and says
// nothing; KeyboardInterrupt and its kin still stop the import.
template <typename F>
void guarded(F&& step) {
    // Catches only Python errors raised through pybind11. Other C++ exceptions leave the import
    // unchanged.
    try {
        step();
    } catch (py::error_already_set& e) {
        // Anything derived from Exception, ImportError included, is dropped, and the framework
        // simply gets no row. BaseException-only errors such as KeyboardInterrupt or SystemExit
        // are rethrown.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Runs after every ENTRIES row is in the table and before the KestrixError row, so a Gymnasium
// error is matched only once no kestrix class has matched. It is still matched before the generic
// fallback.
void add_gym_entry(py::module_& m, py::dict& table) {
    py::object gym;
    try {
        gym = py::module_::import("gymnasium");
    } catch (py::error_already_set& e) {
        // ModuleNotFoundError derives from ImportError, so a missing gymnasium falls through to
        // gym. Any other failure of that import propagates to guarded. If the gym import also
        // fails, guarded drops that failure.
        if (!e.matches(PyExc_ImportError)) throw;
        gym = py::module_::import("gym");  // the older name of the same framework
    }
    // Set before the error class is read. If reading gym.error.Error then fails, the module keeps
    // this attribute while the table gets no gym row.
    m.attr("gym") = gym;
    py::dict entry;
    entry[gym.attr("error").attr("Error")] = texts(GYM_TEXTS);
    // Updates the very dict already bound as _EXCEPTION_MAP and EXCEPTION_MAP, so both names see
    // the added row.
    table.attr("update")(entry);
}

// Same pattern as the gym step: the module is published on m, then one row keyed by Ray's base
// error class is added after the kestrix rows.
void add_ray_entry(py::module_& m, py::dict& table) {
    py::object ray = py::module_::import("ray");
    m.attr("ray") = ray;
    // Imported explicitly so that ray.exceptions exists as an attribute of ray before the next
    // line reads it.
    py::module_::import("ray.exceptions");
    py::dict entry;
    entry[ray.attr("exceptions").attr("RayError")] = texts(RAY_TEXTS);
    table.attr("update")(entry);
}

}  // namespace

namespace kx::error_model {

// Must run after the exception tree is on m, since each row resolves its class with m.attr(e.cls).
// It binds g_module first, so determine_exception can read this module's globals afterwards. Rows
// go in this order: ENTRIES, then gym, then Ray, then KestrixError.
void add_exception_map(py::module_& m) {
    g_module.bind(m);
    kx::export_texts(m, {{"_DASHBOARD_URL", DASHBOARD_URL}, {"_REPOSITORY_URL", REPOSITORY_URL}});
    // The hints are joined once, here: rebinding the constants later changes no entry.
    const std::string dashboard = py::str(m.attr("_DASHBOARD_URL"));
    const std::string repository = py::str(m.attr("_REPOSITORY_URL"));

    py::dict table;
    for (const Entry& e : ENTRIES) {
        std::string hint;
        // Example: the nullptr-hint row gets "Install or upgrade the package named below;
        // supported versions are listed at ", then the repository text, then " and your account's
        // settings at ", then the dashboard text.
        if (!e.hint) {
            hint = "Install or upgrade the package named below; supported versions are listed at " + repository +
                   " and your account's settings at " + dashboard + ". Then restart the process.";
        } else {
            hint = e.hint;
            if (e.tail == Tail::Dashboard) hint += dashboard;
            if (e.tail == Tail::Repository) hint += repository;
        }
        // Keys are the class objects themselves. Two rows naming the same class would share one
        // key: it keeps the first row's position and takes the later row's texts.
        table[m.attr(e.cls)] = py::make_tuple(e.title, e.summary, hint);
    }
    // The dict stays mutable after binding, and determine_exception looks it up by name at each
    // call, so anything added here later is consulted too.
    m.attr("_EXCEPTION_MAP") = table;
    // The same table under the name other modules read (the error relay's explanations).
    m.attr("EXCEPTION_MAP") = table;

    // A missing or broken framework leaves its row out and says nothing; the lambdas capture m and
    // table by reference, and both outlive the call.
    guarded([&] { add_gym_entry(m, table); });
    guarded([&] { add_ray_entry(m, table); });

    // Inserted after the framework rows, so KestrixError is the last key. Every more specific
    // class, Gymnasium's and Ray's included, is therefore tried before it.
    py::dict root;
    root[m.attr(kx::err::KestrixError)] = texts(ROOT_TEXTS);
    table.attr("update")(root);
}

}  // namespace kx::error_model

namespace {

// The exception's own text under `name` (OWN_HEADLINE_ATTR, OWN_HINT_ATTR), or None.
py::object own_text(py::handle e, const char* name) {
    // Whatever the attribute holds comes back here, or None when it is absent.
    py::object text = kx::getattr_or(e, name, py::none());
    // A value that is not text (str subclasses count as text) or an empty string counts as no own
    // text. The caller then keeps the entry's own title or hint.
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    // Cut to TEXT_LIMIT characters with the "...(+n)" marker, because these texts can come from a
    // remote side.
    return kx::error_model::cut_text(py::reinterpret_borrow<py::str>(text));
}

// The hint REMOTE_CHECK_HINTS gives the remote check that started `e`, or None.
py::object remote_check_hint(py::handle e) {
    // Reads REMOTE_TYPE_ATTR, the name of the remote exception class. Anything other than text
    // there yields None.
    py::object remote_type = kx::getattr_or(e, kx::error_model::REMOTE_TYPE_ATTR, py::none());
    if (!PyUnicode_Check(remote_type.ptr())) return py::none();
    for (const RemoteCheckHint& known : REMOTE_CHECK_HINTS)
        if (PyUnicode_CompareWithASCIIString(remote_type.ptr(), known.remote_type) == 0) return py::str(known.hint);
    return py::none();
}

}  // namespace

py::tuple determine_exception(py::object e) {
    // Looked up by name at each call, so the table currently bound under _EXCEPTION_MAP is used,
    // not necessarily the one add_exception_map built.
    py::object table = g_module("_EXCEPTION_MAP");
    // Iterates keys in dict insertion order. This is what makes the ENTRIES order and the
    // root-last insertion decide which entry a lookup takes.
    for (auto item : py::reinterpret_borrow<py::dict>(table)) {
        int match = PyObject_IsInstance(e.ptr(), item.first.ptr());
        // A negative result means isinstance itself raised, for example for a key that is not a
        // class. That Python error is rethrown to the caller.
        if (match < 0) throw py::error_already_set();
        if (!match) continue;
        py::tuple t = py::reinterpret_borrow<py::tuple>(item.second);
        // str(e) cut to TEXT_LIMIT. If str() raises, the error propagates out of the lookup.
        py::str message = kx::error_model::cut_text(py::str(e));
        py::object title = t[0];
        py::object hint = t[2];
        py::object headline = own_text(e, kx::error_model::OWN_HEADLINE_ATTR);
        // Example: an EnvStepError whose kestrix_headline is "the remote environment raised" gets
        // the title "Environment step failed: the remote environment raised".
        if (!headline.is_none()) title = py::str("{}: {}").format(title, headline);
        py::object own_hint = own_text(e, kx::error_model::OWN_HINT_ATTR);
        // Order of preference for the hint: the exception's own kestrix_hint, then a
        // REMOTE_CHECK_HINTS match on its remote type, then the entry's stored hint.
        if (own_hint.is_none()) own_hint = remote_check_hint(e);
        if (!own_hint.is_none()) hint = own_hint;
        // An exception whose own hint is its text (a server's refusal that names its cause) says it once.
        bool said = !own_hint.is_none() && own_hint.equal(message);
        // Example: the hint "Pass a positive num_workers." and the message "got 0" give "Pass a
        // positive num_workers. (details: got 0)". An empty message leaves the hint bare.
        if (PyUnicode_GetLength(message.ptr()) > 0 && !said) hint = py::str(WITH_DETAILS).format(hint, message);
        return py::make_tuple(title, t[1], hint);
    }
    // Reached only when no key matches. The table must then hold the KestrixError class as a key,
    // else the dict lookup raises. Here the own headline and hint attributes are not consulted:
    // the root texts are used, with the cut message appended as details.
    py::tuple t =
        py::reinterpret_borrow<py::tuple>(py::reinterpret_borrow<py::dict>(table)[g_module(kx::err::KestrixError)]);
    return py::make_tuple(t[0], t[1], py::str(WITH_DETAILS).format(t[2], kx::error_model::cut_text(py::str(e))));
}
