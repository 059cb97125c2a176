// error_names.hpp: the name of every error class of kestrix._internal.error_model, as C++ names.
//
// Code that raises or wraps with one of the package's errors names it through this header
// (kx::err::EnvStepError), never by a string of its own: a misspelt name does not compile, and
// the error model checks when it loads that every name here is a class of its tree.
#pragma once

#include <cstddef>
#include <iterator>

#define KX_ERROR_CLASSES(X)          \
    X(VorelException)                \
    X(KestrixError)                  \
    X(KestrixAuthError)              \
    X(NoApiKeyError)                 \
    X(InvalidApiKeyError)            \
    X(ApiKeyExpiredError)            \
    X(DataCreditExhaustedError)      \
    X(SessionDeniedError)            \
    X(KestrixConfigError)            \
    X(InvalidFrameworkError)         \
    X(EnvNotFoundError)              \
    X(InvalidNumWorkersError)        \
    X(InvalidNumEnvRunnersError)     \
    X(UnknownOptionError)            \
    X(DuplicateOptionError)          \
    X(KestrixDepencyError)           \
    X(UnsupportedPythonVersionError) \
    X(GymnasiumMissingError)         \
    X(SB3MissingError)               \
    X(RLLibMissingError)             \
    X(CleanRLMissingError)           \
    X(PettingZooMissingError)        \
    X(MLAgentsMissingError)          \
    X(KestrixVersionError)           \
    X(KestrixVersionMissingErorr)    \
    X(GymnasiumVersionError)         \
    X(SB3VersionError)               \
    X(RLLibVersionError)             \
    X(RLLibraryMissingError)         \
    X(GymnasiumPatchError)           \
    X(StableBaselines3PatchError)    \
    X(RayRLlibPatchError)            \
    X(KestrixNetworkError)           \
    X(ServerUnreachableError)        \
    X(GlobalRedirectionError)        \
    X(SimulatorSessionOpenError)     \
    X(TrainerSessionOpenError)       \
    X(ServerReachFailedError)        \
    X(ServerListenFailedError)       \
    X(SessionConnectionLostError)    \
    X(RelayConnectionLostError)      \
    X(RelayReconnectionFailError)    \
    X(VorelRelayTimeoutError)        \
    X(WorkerRelayTimeoutError)       \
    X(EnvRunnerRelayTimeoutError)    \
    X(KestrixRuntimeError)           \
    X(SimulatorStartupError)         \
    X(SimulatorCrashedError)         \
    X(SimulatorSessionCrashedError)  \
    X(TrainerStartupError)           \
    X(TrainerCrashedError)           \
    X(TrainerSessionCrashedError)    \
    X(WorkerStartupError)            \
    X(GymWorkerStartupError)         \
    X(RayWorkerStartupError)         \
    X(EnvRunnerStartupError)         \
    X(WorkerCrashedError)            \
    X(GymWorkerCrashedError)         \
    X(RayWorkerCrashedError)         \
    X(PettingZooWorkerCrashedError)  \
    X(PettingZooWorkerStartupError)  \
    X(EnvRunnerCrashedError)         \
    X(EnvResultRefusedError)         \
    X(EnvRunnerEnvCreationError)     \
    X(EnvMakeError)                  \
    X(EnvStepError)                  \
    X(EnvResetError)                 \
    X(EnvCloseError)                 \
    X(EnvObservationSpaceError)      \
    X(EnvActionSpaceError)           \
    X(ShutdownSetupError)            \
    X(ShutdownCrashedError)          \
    X(KestrixQuotaError)             \
    X(SimulatorLimitExceededError)   \
    X(WorkerLimitExceededError)      \
    X(EnvRunnerLimitExceededError)   \
    X(KestrixUnknownError)

namespace kx::err {

// The modules that hold the error tree and the error relay (VorelHandler, print_exception,
// create_exception): a binding names them through these, never by a path of its own.
inline constexpr const char* ERROR_MODEL_MODULE = "kestrix._internal.error_model";
inline constexpr const char* ERROR_RELAY_MODULE = "kestrix._internal.error_relay";

#define KX_ERROR_NAME_CONSTANT(name) inline constexpr const char* name = #name;
KX_ERROR_CLASSES(KX_ERROR_NAME_CONSTANT)
#undef KX_ERROR_NAME_CONSTANT

#define KX_ERROR_NAME_ROW(name) #name,
// Every name above, in the tree's order (VorelException first: it stands beside the tree).
inline constexpr const char* ALL[] = {KX_ERROR_CLASSES(KX_ERROR_NAME_ROW)};
#undef KX_ERROR_NAME_ROW
inline constexpr std::size_t COUNT = std::size(ALL);

}  // namespace kx::err
