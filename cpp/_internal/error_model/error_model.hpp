// The error model's pieces: the converted exception, the exception tree, the exception map.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::error_model {

// Longest exception text a printed line or a converted exception carries: an error text may come
// from the network (a runner's error reply), and a hostile one must not put megabytes on the
// console. The runner cuts its own failures to the same length.
inline constexpr Py_ssize_t TEXT_LIMIT = 2000;

// `text` cut to TEXT_LIMIT characters, with a marker of how many were cut.
inline py::str cut_text(py::str text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= TEXT_LIMIT) return text;
    py::str head = text[py::slice(0, TEXT_LIMIT, 1)];
    return py::str("{}...(+{})").format(head, n - TEXT_LIMIT);
}

// A raise site may know better than its class what the failure means: a step whose remote
// environment raised its own exception is not a bad action, whatever EnvStepError's hint says. An
// exception carrying these texts gets them from the lookup: the headline after the entry's title
// ("<title>: <headline>"), the hint in place of the entry's. Text only; anything else is ignored.
inline constexpr const char* OWN_HEADLINE_ATTR = "kestrix_headline";
inline constexpr const char* OWN_HINT_ATTR = "kestrix_hint";
// Set by a raise site on the error it raises for a remote environment's failure: the name of the
// exception class that started it on the simulator (a runner reports a creation error as its own
// class, with the environment's "(from NameNotFound: ...)"). The conversion makes the user's error
// an instance of that class too, where the trainer holds a class of that name (error_relay).
inline constexpr const char* REMOTE_TYPE_ATTR = "kestrix_remote_type";
// Set beside it: that exception's own message (its str() on the simulator, cut). An error converted
// into that class too reads as the class reads locally: its str() is this message, while the
// conversion's title, summary and hint stay in its attributes and notes.
inline constexpr const char* REMOTE_MESSAGE_ATTR = "kestrix_remote_message";
// Set (true) by a raise site on a remote refusal that the trainer answers by making the environment
// itself (learner/remote_error.hpp): the conversion does not announce it, since the fallback line that
// follows says what happened and why; a second line's "check the environment id" would point the
// user at arguments that are fine.
inline constexpr const char* MADE_HERE_INSTEAD_ATTR = "kestrix_made_here_instead";
// Set (true) by a raise site on a failure that is the caller's to catch, as the same failure of a local
// call is, and that a local call raises without a console line: the conversion does not announce it
// either (a remote make whose constructor takes no render_mode, which Stable-Baselines3's make_vec_env
// catches to make the id again without it). Its traceback and notes still say everything.
inline constexpr const char* CALLERS_TO_CATCH_ATTR = "kestrix_callers_to_catch";

// VorelException: the one exception that leaves a wrapped operation.
void add_vorel_exception(py::module_& m);

// The KestrixError tree, created in its fixed order.
void add_exception_tree(py::module_& m);

// Every error-class name the package's C++ uses (error_names.hpp) is a class of this module: a name
// that left the tree fails the import here, not later at the failure that would raise it.
void check_error_names(py::module_& m);

// _DASHBOARD_URL, _REPOSITORY_URL, _EXCEPTION_MAP (also published as EXCEPTION_MAP), and the guarded gym
// and Ray entries.
void add_exception_map(py::module_& m);

}  // namespace kx::error_model

// (title, summary, hint) of the first map entry that matches `e`, with e's text appended.
py::tuple determine_exception(py::object e);
