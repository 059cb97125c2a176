// unsendable_call.hpp: a reset or step whose value the wire codec cannot carry (an action of a class of the
// user's own, a set in a reset's options) fails that call alone, naming the value.
//
// The packer refuses such a request before a byte of it is written: nothing reached the simulator, the
// connection is as it was, and so is the environment. The failure is looked for only once a request failed,
// so a normal step costs nothing more; it names the argument, the value's place inside it and its type, as
// a make's refused argument is named, and the caller's environment and every other one of its session step
// on (a gateway serves on, a process worker's relay is untouched).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/wire.hpp"
#include "runtime/pybind.hpp"
#include "runtime/unsendable.hpp"

namespace kx::learner {

// The refusal's text: the call, the argument with the value's place in it, its type and what the codec
// said beyond the type.
inline constexpr const char* UNSENDABLE_VALUE =
    "the {} was not sent: its argument {} holds a value of type {} that cannot be sent to a simulator{}";
// Its hint: the refused call changed nothing, so the environment needs no reset.
inline constexpr const char* UNSENDABLE_VALUE_HINT =
    "Nothing was sent, and the environment and every other one of its session step on as before. Give a reset's "
    "options and a step's action as numbers, texts, bytes, None, lists, tuples and dicts of them, and NumPy arrays "
    "and scalars.";
// How deep into an action or options the refused value is looked for.
inline constexpr int UNSENDABLE_VALUE_DEPTH = 8;

// The error a reset or step (`kind`) gets when one of its `values` (argument name, value) does not pack: an
// EnvStepError or EnvResetError naming it; None when they all pack. Run only after a request failed.
inline py::object unsendable_call(py::handle kind, std::initializer_list<std::pair<const char*, py::handle>> values) {
    for (const auto& [name, value] : values) {
        if (!value) continue;
        std::optional<std::string> why = kx::pack_refusal(value);
        if (!why) continue;
        kx::Unsendable found = kx::refused_inside(value, name, *why, 0, UNSENDABLE_VALUE_DEPTH);
        py::str text = py::str(UNSENDABLE_VALUE)
                           .format(kind, found.where, found.type, found.why.empty() ? std::string() : ": " + found.why);
        bool step = py::str(kind).equal(py::str(wire::KIND_STEP));
        py::object error = error_class(step ? kx::err::EnvStepError : kx::err::EnvResetError)(text);
        py::setattr(error, error_model::OWN_HINT_ATTR, py::str(UNSENDABLE_VALUE_HINT));
        return error;
    }
    return py::none();
}

}  // namespace kx::learner
