// releases.hpp: the releases of a remote environment's packages on the simulator, held against this trainer's.
//
// A make reply tells the releases of the distributions the environment's code comes from on the simulator
// (wire::KEY_RELEASES, {distribution: release}; env_host/releases.cpp says which count). Another release there than
// here (another install of the user's package, another MuJoCo) makes another environment under the same id and
// registration: steps that differ from a local make's, or a make that fails where a local one succeeds. Each
// distribution this trainer also has, at another release, is named in one line once per id, package and pair of
// releases in a gym session (detach_kestrix_gym forgets them; a SubprocVecEnv's or AsyncVectorEnv's child says
// them in its own process); a failed make names them in its error too. A package only the simulator has is no
// difference: nothing here to compare it with.
//
// Every name and release comes from the network: only texts count, each made printable and cut, and at most
// RELEASES_READ of a reply are read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "_internal/error_model/error_model.hpp"
#include "_internal/wire.hpp"
#include "runtime/distributions.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx::learner::releases {

// Most entries of a reply's releases read, and the longest name or release shown.
inline constexpr size_t RELEASES_READ = 256;
inline constexpr size_t NAME_LIMIT = 100;
// The line for one package whose release differs: the id, the package, its release on the simulator and here. Said
// because nothing else would: the environment runs, and only its results show that it is not the local one.
inline constexpr const char* DIFFERS_LINE =
    "{!r} is made on the simulator with {} {}, this trainer has {}: the environment's code may differ from a local "
    "make's (install the same release on both)";
// In a failed make's error, after its own text: the differences, as "package simulator's release here, trainer's
// release on this trainer". A failure with another release than the user's own may be that release's alone.
inline constexpr const char* DIFFERS_IN_FAILURE = "; the simulator's releases differ from this trainer's: {}";
inline constexpr const char* ONE_DIFFERENCE = "{} {} there, {} here";
inline constexpr const char* FAILURE_HINT =
    "Install on the simulator the releases this trainer has (the error names them), then make the environment again: "
    "the make may fail only with the simulator's.";
// Where the console's one-line printer is.
inline constexpr const char* CONSOLE_MODULE = "kestrix._internal.console";

struct Difference {
    py::str package, there, here;
};

// The packages of `releases` (a reply's {distribution: release}) whose release on this trainer is another.
inline std::vector<Difference> differing(py::handle releases) {
    std::vector<Difference> out;
    if (!releases || !PyDict_Check(releases.ptr())) return out;
    size_t read = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(releases)) {
        if (read++ == RELEASES_READ) break;
        if (!PyUnicode_Check(item.first.ptr()) || !PyUnicode_Check(item.second.ptr())) continue;
        py::object here = kx::distribution_release(item.first);
        if (here.is_none() || here.equal(item.second)) continue;
        out.push_back({kx::printable(item.first, NAME_LIMIT), kx::printable(item.second, NAME_LIMIT), py::str(here)});
    }
    return out;
}

inline py::object releases_of(py::handle entry) {
    if (!entry || !PyDict_Check(entry.ptr())) return py::none();
    return py::reinterpret_borrow<py::dict>(entry).attr("get")(wire::KEY_RELEASES);
}

// One line per difference not yet said for `env_id` in this process.
inline void say(py::handle env_id, const std::vector<Difference>& differences) {
    for (const Difference& d : differences) {
        if (!kx::first_time(py::make_tuple(py::str("releases"), env_id, d.package, d.there, d.here))) continue;
        kx::global(CONSOLE_MODULE, "safe_print")(
            py::str(DIFFERS_LINE).format(kx::printable(env_id, NAME_LIMIT), d.package, d.there, d.here));
    }
}

// After a make's reply `entry` (an environment's share): its differences said. One lookup when it carries none.
inline void tell(py::handle env_id, py::handle entry) {
    py::object releases = releases_of(entry);
    if (releases.is_none()) return;
    say(env_id, differing(releases));
}

// `exc`, the error raised for a runner's make error entry `error`: the differences its entry carries said, named in
// its text (its message, and the remote exception's message it reads as when converted), with a hint to match them.
inline void name_in_failure(py::handle exc, py::handle error, py::handle env_id) {
    std::vector<Difference> differences = differing(releases_of(error));
    if (differences.empty()) return;
    say(env_id, differences);
    py::list parts;
    for (const Difference& d : differences) parts.append(py::str(ONE_DIFFERENCE).format(d.package, d.there, d.here));
    py::str added = py::str(DIFFERS_IN_FAILURE).format(py::str(", ").attr("join")(parts));
    py::tuple args = exc.attr("args");
    if (py::len(args) == 1 && PyUnicode_Check(args[0].ptr()))
        exc.attr("args") = py::make_tuple(py::str(args[0]) + added);
    py::object remote = kx::getattr_or(exc, error_model::REMOTE_MESSAGE_ATTR, py::none());
    if (PyUnicode_Check(remote.ptr())) py::setattr(exc, error_model::REMOTE_MESSAGE_ATTR, py::str(remote) + added);
    if (kx::getattr_or(exc, error_model::OWN_HINT_ATTR, py::none()).is_none())
        py::setattr(exc, error_model::OWN_HINT_ATTR, py::str(FAILURE_HINT));
}

}  // namespace kx::learner::releases
