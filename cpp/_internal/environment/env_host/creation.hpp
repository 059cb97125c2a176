// creation.hpp: what creation.cpp (the make and make_vec requests) and trainer_spec.cpp (the make of a trainer's
// EnvSpec) share: one key's request, the allow-list check and the creation errors.
#pragma once

#include <string>

#include "_internal/environment/env_host/env_host.hpp"
#include "runtime/pybind.hpp"

namespace kx::env_host {

// One env key of a make or make_vec request, as read from the request's options.
struct KeyRequest {
    py::object key, env_id, framework, entry_point, env_option, count;
    // The trainer's EnvSpec, as gymnasium's EnvSpec (None: the id is made as this registry has it).
    py::object made_as = py::none();
    // How many modules sys.modules held before its make (modules_now).
    Py_ssize_t modules_before = 0;
};

// EnvRunnerEnvCreationError with `message`.
[[noreturn]] void creation_error(const std::string& message);
// A creation's failure (its cause as context), naming the id and the entry point, and that a package is
// missing on the simulator where that is the cause.
[[noreturn]] void creation_failed(const KeyRequest& r, py::object cause);
// Refuses code the trainer names that the allow-list does not admit: the module of a "module:Id" id
// (gymnasium imports it), and an entry point that would be imported (`registers`).
void check_code(py::handle env_id, py::handle entry_point, bool registers, const HostSettings& settings);
// gymnasium's EnvSpec class.
py::object env_spec_class();
// The EnvSpecs this module registered from a trainer's entry point, by id: they are no registration of
// the simulator's own (nothing but the entry point one trainer sent), never compared with another
// trainer's.
py::dict trainer_registrations();

// The releases of the distributions the environment of `r` (`env`, None when its make failed) comes from: its entry
// point's, its classes', what their modules import and what the make imported first (since `modules_before`), as
// {distribution: release} (releases.cpp).
py::dict code_releases(const KeyRequest& r, py::handle env, Py_ssize_t modules_before);

// The trainer's EnvSpec of a key's id (wire::MAKE_SPEC_OPTION, `spec`) as gymnasium's EnvSpec to make:
// refused where the simulator's own registration of the id differs from the trainer's (trainer_spec.cpp).
py::object trainer_env_spec(const KeyRequest& r, py::handle spec, const HostSettings& settings);

}  // namespace kx::env_host
