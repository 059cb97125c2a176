// The KestrixError tree: every failure the system names is one empty class.
//
// Exception
//  ├── VorelException            (the converted exception; not part of the tree)
//  └── KestrixError
//       ├── KestrixAuthError
//       │    ├── NoApiKeyError
//       │    ├── InvalidApiKeyError
//       │    ├── ApiKeyExpiredError
//       │    ├── DataCreditExhaustedError
//       │    └── SessionDeniedError
//       ├── KestrixConfigError
//       │    ├── InvalidFrameworkError
//       │    ├── EnvNotFoundError
//       │    ├── InvalidNumWorkersError
//       │    ├── InvalidNumEnvRunnersError
//       │    ├── UnknownOptionError
//       │    └── DuplicateOptionError
//       ├── KestrixDepencyError
//       │    ├── UnsupportedPythonVersionError
//       │    ├── GymnasiumMissingError
//       │    ├── SB3MissingError
//       │    ├── RLLibMissingError
//       │    ├── CleanRLMissingError
//       │    ├── PettingZooMissingError
//       │    ├── MLAgentsMissingError
//       │    ├── KestrixVersionError
//       │    ├── KestrixVersionMissingErorr
//       │    ├── GymnasiumVersionError
//       │    ├── SB3VersionError
//       │    ├── RLLibVersionError
//       │    ├── RLLibraryMissingError
//       │    ├── GymnasiumPatchError
//       │    ├── StableBaselines3PatchError
//       │    └── RayRLlibPatchError
//       ├── KestrixNetworkError
//       │    ├── ServerUnreachableError
//       │    ├── GlobalRedirectionError
//       │    ├── SimulatorSessionOpenError
//       │    ├── TrainerSessionOpenError
//       │    ├── ServerReachFailedError
//       │    ├── ServerListenFailedError
//       │    ├── SessionConnectionLostError
//       │    ├── RelayConnectionLostError
//       │    ├── RelayReconnectionFailError
//       │    ├── VorelRelayTimeoutError
//       │    ├── WorkerRelayTimeoutError
//       │    └── EnvRunnerRelayTimeoutError
//       ├── KestrixRuntimeError
//       │    ├── SimulatorStartupError
//       │    ├── SimulatorCrashedError
//       │    ├── SimulatorSessionCrashedError
//       │    ├── TrainerStartupError
//       │    ├── TrainerCrashedError
//       │    ├── TrainerSessionCrashedError
//       │    ├── WorkerStartupError
//       │    ├── GymWorkerStartupError
//       │    ├── RayWorkerStartupError
//       │    ├── EnvRunnerStartupError
//       │    ├── WorkerCrashedError
//       │    ├── GymWorkerCrashedError
//       │    ├── RayWorkerCrashedError
//       │    ├── PettingZooWorkerCrashedError
//       │    ├── PettingZooWorkerStartupError
//       │    ├── EnvRunnerCrashedError
//       │    │    └── EnvResultRefusedError
//       │    ├── EnvRunnerEnvCreationError
//       │    ├── EnvMakeError
//       │    ├── EnvStepError
//       │    ├── EnvResetError
//       │    ├── EnvCloseError
//       │    ├── EnvObservationSpaceError
//       │    ├── EnvActionSpaceError
//       │    ├── ShutdownSetupError
//       │    └── ShutdownCrashedError
//       ├── KestrixQuotaError
//       │    ├── SimulatorLimitExceededError
//       │    ├── WorkerLimitExceededError
//       │    └── EnvRunnerLimitExceededError
//       └── KestrixUnknownError
//
// The names are public and stay letter for letter, misspellings included
// (KestrixDepencyError, KestrixVersionMissingErorr). The tree is two levels deep
// on purpose: GymWorkerStartupError is not a WorkerStartupError, and so on, so a
// handler for a leaf never catches a sibling by accident. The one exception is
// EnvResultRefusedError: a result the trainer refused loses its environment as a
// crashed runner does, so handlers of EnvRunnerCrashedError must catch it too; it
// exists only so that its texts do not blame a simulator that is running. Classes are created in
// the order above, which is also the order Python lists __subclasses__().
#include <string>
#include <string_view>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "runtime/pybind.hpp"

namespace {

// The error classes by their C++ names (error_names.hpp): a misspelt name does not compile.
using namespace kx::err;

struct TreeClass {
    const char* name;
    const char* base;  // nullptr: the interpreter's Exception
};

constexpr TreeClass TREE[] = {
    {KestrixError, nullptr},
    {KestrixAuthError, KestrixError},
    {NoApiKeyError, KestrixAuthError},
    {InvalidApiKeyError, KestrixAuthError},
    {ApiKeyExpiredError, KestrixAuthError},
    {DataCreditExhaustedError, KestrixAuthError},
    {SessionDeniedError, KestrixAuthError},
    {KestrixConfigError, KestrixError},
    {InvalidFrameworkError, KestrixConfigError},
    {EnvNotFoundError, KestrixConfigError},
    {InvalidNumWorkersError, KestrixConfigError},
    {InvalidNumEnvRunnersError, KestrixConfigError},
    {UnknownOptionError, KestrixConfigError},
    {DuplicateOptionError, KestrixConfigError},
    {KestrixDepencyError, KestrixError},
    {UnsupportedPythonVersionError, KestrixDepencyError},
    {GymnasiumMissingError, KestrixDepencyError},
    {SB3MissingError, KestrixDepencyError},
    {RLLibMissingError, KestrixDepencyError},
    {CleanRLMissingError, KestrixDepencyError},
    {PettingZooMissingError, KestrixDepencyError},
    {MLAgentsMissingError, KestrixDepencyError},
    {KestrixVersionError, KestrixDepencyError},
    {KestrixVersionMissingErorr, KestrixDepencyError},
    {GymnasiumVersionError, KestrixDepencyError},
    {SB3VersionError, KestrixDepencyError},
    {RLLibVersionError, KestrixDepencyError},
    {RLLibraryMissingError, KestrixDepencyError},
    {GymnasiumPatchError, KestrixDepencyError},
    {StableBaselines3PatchError, KestrixDepencyError},
    {RayRLlibPatchError, KestrixDepencyError},
    {KestrixNetworkError, KestrixError},
    {ServerUnreachableError, KestrixNetworkError},
    {GlobalRedirectionError, KestrixNetworkError},
    {SimulatorSessionOpenError, KestrixNetworkError},
    {TrainerSessionOpenError, KestrixNetworkError},
    {ServerReachFailedError, KestrixNetworkError},
    {ServerListenFailedError, KestrixNetworkError},
    {SessionConnectionLostError, KestrixNetworkError},
    {RelayConnectionLostError, KestrixNetworkError},
    {RelayReconnectionFailError, KestrixNetworkError},
    {VorelRelayTimeoutError, KestrixNetworkError},
    {WorkerRelayTimeoutError, KestrixNetworkError},
    {EnvRunnerRelayTimeoutError, KestrixNetworkError},
    {KestrixRuntimeError, KestrixError},
    {SimulatorStartupError, KestrixRuntimeError},
    {SimulatorCrashedError, KestrixRuntimeError},
    {SimulatorSessionCrashedError, KestrixRuntimeError},
    {TrainerStartupError, KestrixRuntimeError},
    {TrainerCrashedError, KestrixRuntimeError},
    {TrainerSessionCrashedError, KestrixRuntimeError},
    {WorkerStartupError, KestrixRuntimeError},
    {GymWorkerStartupError, KestrixRuntimeError},
    {RayWorkerStartupError, KestrixRuntimeError},
    {EnvRunnerStartupError, KestrixRuntimeError},
    {WorkerCrashedError, KestrixRuntimeError},
    {GymWorkerCrashedError, KestrixRuntimeError},
    {RayWorkerCrashedError, KestrixRuntimeError},
    {PettingZooWorkerCrashedError, KestrixRuntimeError},
    {PettingZooWorkerStartupError, KestrixRuntimeError},
    {EnvRunnerCrashedError, KestrixRuntimeError},
    {EnvResultRefusedError, EnvRunnerCrashedError},
    {EnvRunnerEnvCreationError, KestrixRuntimeError},
    {EnvMakeError, KestrixRuntimeError},
    {EnvStepError, KestrixRuntimeError},
    {EnvResetError, KestrixRuntimeError},
    {EnvCloseError, KestrixRuntimeError},
    {EnvObservationSpaceError, KestrixRuntimeError},
    {EnvActionSpaceError, KestrixRuntimeError},
    {ShutdownSetupError, KestrixRuntimeError},
    {ShutdownCrashedError, KestrixRuntimeError},
    {KestrixQuotaError, KestrixError},
    {SimulatorLimitExceededError, KestrixQuotaError},
    {WorkerLimitExceededError, KestrixQuotaError},
    {EnvRunnerLimitExceededError, KestrixQuotaError},
    {KestrixUnknownError, KestrixError},
};

// The tree holds every error name but VorelException, in the same order.
constexpr bool tree_follows_the_names() {
    if (std::size(TREE) != kx::err::COUNT - 1) return false;
    for (std::size_t i = 0; i < std::size(TREE); ++i)
        if (std::string_view(TREE[i].name) != kx::err::ALL[i + 1]) return false;
    return true;
}
static_assert(tree_follows_the_names(), "TREE must list error_names.hpp's classes in its order");

}  // namespace

namespace kx::error_model {

void check_error_names(py::module_& m) {
    for (const char* name : kx::err::ALL) {
        if (!py::hasattr(m, name))
            throw py::import_error(std::string("kestrix error model: the error class name '") + name +
                                   "' that the package uses is not in the error tree");
    }
}

void add_exception_tree(py::module_& m) {
    const std::string module_name = py::str(m.attr("__name__"));
    for (const TreeClass& c : TREE) {
        py::object base = c.base ? py::object(m.attr(c.base)) : py::reinterpret_borrow<py::object>(PyExc_Exception);
        // PyErr_NewException gives an empty class body: only __module__, no __doc__.
        const std::string dotted = module_name + "." + c.name;
        PyObject* cls = PyErr_NewException(dotted.c_str(), base.ptr(), nullptr);
        if (!cls) throw py::error_already_set();
        m.attr(c.name) = py::reinterpret_steal<py::object>(cls);
    }
}

}  // namespace kx::error_model
