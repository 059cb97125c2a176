// after_failure.cpp: what follows a remote make that failed, decided in one place for every path that makes
// remotely (gym.make, gym.make_vec, an AsyncVectorEnv's and a SubprocVecEnv's children), and the lines it says.
//
// In this order, the first that holds decides:
// 0. a warning of the remote make that the caller's filters turned into an error: raised as it stands, as
//    a local make raises it (the make succeeded; it is the caller who asked for the error);
// 1. a session the server refused: the caller's error, with the server's reason (made locally instead,
//    the script would train on this machine while it believes it does not);
// 2. a name neither this registry nor the simulator's knows: gymnasium's lookup error here, as a local
//    make raises it, alone (its suggestion comes from this registry);
// 3. a refusal no simulator would lift (code its operator does not admit, a space no simulator can write,
//    a registration of the id of its own that differs from this trainer's): the id is made here from now
//    on, on every path, with one line naming the refusal;
// 4. an argument no simulator can be sent (found before sending): made here this once, with one line
//    naming the argument and its type, on every path;
// 5. the environment's own failure on the simulator: the caller's error, raised as locally;
// 6. a failure of the caller's own code run in the same call (make_vec's wrappers): raised as it stands;
// 7. a failure of the way there (the server out of reach, a session that failed again): made here this
//    once, with one line naming the cause, where the path can make it here; raised where it cannot.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "gym_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::gym_patch {

namespace keys = kx::learner::keys;

namespace {

// The text of the first exception in exc's chain that holds `mark`; nullopt when none does.
std::optional<std::string> chain_text_with(py::handle exc, const char* mark) {
    py::str wanted(mark);
    for (const py::object& link : kx::chain_links(exc)) {
        py::str text(link);
        int found = PySequence_Contains(text.ptr(), wanted.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) return text.cast<std::string>();
    }
    return std::nullopt;
}

// A refusal quoted from exc's chain: from `head` (the last one before `tail`) to the end of `tail`;
// empty when the chain holds none (or only a cut one).
std::string quoted(py::handle exc, const char* mark, const std::string& head, const std::string& tail) {
    std::optional<std::string> text = chain_text_with(exc, mark);
    if (!text) return {};
    size_t end = text->find(tail);
    if (end == std::string::npos) return {};
    size_t start = text->rfind(head, end);
    if (start == std::string::npos) return {};
    return text->substr(start, end + tail.size() - start);
}

// The simulator's refusal of a space it cannot write, or of one too large to carry (from "its
// observation space" or "its action space" to the refusal's fixed end).
std::string space_refusal(py::handle exc) {
    for (const char* refusal_format : wire::SPACE_REFUSALS) {
        const std::string_view format(refusal_format);
        const std::string tail(format.substr(format.rfind("{}") + 2));
        for (const char* role : wire::SPACE_ROLES) {
            std::string head = py::str(wire::SPACE_REFUSAL_HEAD).format(role).cast<std::string>();
            std::string refusal = quoted(exc, wire::SPACE_NOT_WRITTEN, head, tail);
            if (!refusal.empty()) return refusal;
        }
    }
    return {};
}

// The simulator's allow-list refusal: from what it refused ("entry point 'pkg.mod:Env'") to its fixed
// end, so the line names the module and the setting.
std::string allow_list_refusal(py::handle exc) {
    std::optional<std::string> text = chain_text_with(exc, wire::ALLOW_LIST_TAIL);
    if (!text) return {};
    const std::string tail(wire::ALLOW_LIST_TAIL);
    size_t end = text->find(tail);
    size_t refused = text->rfind(" refused: ", end);
    if (refused == std::string::npos) return {};
    size_t start = std::string::npos;
    for (const char* what : wire::ALLOW_LIST_WHAT) {
        std::string_view head(what);
        size_t at = text->rfind(std::string(head.substr(0, head.find('{'))), refused);
        if (at != std::string::npos && (start == std::string::npos || at > start)) start = at;
    }
    if (start == std::string::npos) return {};
    return text->substr(start, end + tail.size() - start);
}

// The simulator's refusal of an id it registers otherwise than this trainer: the id and what differs.
std::string registration_refusal(py::handle exc) {
    return quoted(exc, wire::REGISTRATION_DIFFERS, wire::REGISTRATION_REFUSAL_HEAD, wire::REGISTRATION_REFUSAL_TAIL);
}

// The failure is the remote environment's own (the runner answered with its error): it is the
// caller's error, raised where it happened, never hidden behind a local make. Returns the marked
// error, or None for a failure of the way there.
py::object remote_failure(py::handle exc) {
    return kx::find_in_chain(
        exc, [](py::handle link) { return truthy(getattr_or(link, learner::REMOTE_ERROR_MARK, py::bool_(false))); });
}

// Raises a remote make's failure. gymnasium's make raises TypeError for keyword arguments the
// environment's constructor refuses, and callers rely on it (Stable-Baselines3's make_vec_env
// retries without render_mode on a TypeError): a remote TypeError stays one, with the converted
// failure as its context.
[[noreturn]] void raise_remote_make(py::error_already_set& e, py::handle marked) {
    py::object origin = getattr_or(marked, learner::REMOTE_TYPE_ATTR, py::none());
    if (PyUnicode_Check(origin.ptr()) && origin.cast<std::string>() == "TypeError")
        kx::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_TypeError)(py::str(marked)), e.value());
    throw e;
}

void report(py::handle exc) {
    // A process where gym is not patched (an RLlib env runner's Ray worker) has no node to report to.
    py::object config = g_module("_global_session_config");
    if (config.is_none()) return;
    py::object node = g_module("VorelNode").attr("instance")(config.attr("get")(keys::API_KEY));
    node.attr("report_sync")(REPORT_CATEGORY, REPORT_EVENT, py::arg("text") = py::str(exc));
}

// Longest cause a line quotes.
constexpr size_t CAUSE_LIMIT = 300;

}  // namespace

std::string operator_refusal(py::handle exc) {
    if (chain_text_with(exc, UNNAMED_ENTRY_POINT)) return UNNAMED_ENTRY_POINT;
    for (auto refusal : {space_refusal, registration_refusal, allow_list_refusal}) {
        std::string text = refusal(exc);
        if (!text.empty()) return text;
    }
    return {};
}

bool refused_by_operator(py::handle exc) {
    for (const char* mark : wire::MADE_HERE_MARKS)
        if (chain_text_with(exc, mark)) return true;
    return false;
}

void raise_lookup_error_instead(py::handle lookup_error, py::handle failure) {
    if (lookup_error.is_none()) return;
    py::object errors = g_module("gym_error");
    auto not_known_there = [&](py::handle link) {
        return kx::is_instance(link, errors.attr("UnregisteredEnv")) ||
               kx::is_instance(link, errors.attr("DeprecatedEnv"));
    };
    if (kx::find_in_chain(failure, not_known_there).is_none()) return;
    // Raised alone, as a local make raises it: the remote failure stays its context, unprinted.
    py::object error = py::reinterpret_borrow<py::object>(lookup_error);
    error.attr("__suppress_context__") = true;
    kx::raise_with_context(error, py::reinterpret_borrow<py::object>(failure));
}

bool make_here_from_now_on(py::handle id, py::handle exc, const char* line) {
    if (made_here(id)) return false;
    // Keyed by the id gymnasium makes: "module:Id" and Id (and an EnvSpec of Id) are one environment.
    py::object key = resolved_id(id);
    g_module("_global_local_ids").attr("add")(key);
    // The forwarding entry point makes a hooked id locally once its entry is gone.
    g_module("_global_kestrix_registry").attr("pop")(key, py::none());
    report_failure(exc, is_env_spec(id) ? key : py::reinterpret_borrow<py::object>(id), line);
    return true;
}

bool make_vec_here_from_now_on(py::object id, py::object exc) {
    return make_here_from_now_on(id, exc, MAKE_VEC_FAILED_TEXT);
}

void report_failure(py::handle exc, py::handle id, const char* line) {
    report(exc);
    std::string refusal = operator_refusal(exc);
    if (refusal.empty()) {
        g_module("safe_print")(py::str(line).format(py::str(id)));
        return;
    }
    const char* spaced = std::strcmp(line, MAKE_VEC_FAILED_TEXT) == 0 ? MAKE_VEC_SPACE_TEXT : MAKE_SPACE_TEXT;
    g_module("safe_print")(py::str(spaced).format(py::str(id), kx::printable(py::str(refusal))));
}

namespace {

// An exception's text as a sentence. str() of one made with several arguments is their tuple's repr
// ("('The env runner did not answer the worker request.', 'operation failed after attempt 2: ...')"), where
// the handlers on the way put their words before the failure's own: its texts are joined, each one's closing full
// stop dropped, "first: second". A class with a __str__ of its own keeps it.
py::str in_words(py::handle link) {
    if (!PyExceptionInstance_Check(link.ptr())) return py::str(link);
    py::object args = getattr_or(link, "args", py::none());
    bool own_str = Py_TYPE(link.ptr())->tp_str != reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_str;
    if (own_str || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 2) return py::str(link);
    std::string joined;
    for (py::handle arg : py::reinterpret_borrow<py::tuple>(args)) {
        std::string piece = py::str(arg).cast<std::string>();
        while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.pop_back();
        if (piece.empty()) continue;
        joined += (joined.empty() ? "" : ": ") + piece;
    }
    return py::str(joined);
}

// What one link of a failure's chain says: its text, or for a kestrix error whose text is its class's fixed
// sentence (which names neither what happened nor what to do), its title and hint. Empty when it says nothing.
py::str link_text(py::handle link) {
    py::str text = in_words(link);
    py::object title = getattr_or(link, "title", py::none());
    py::object hint = getattr_or(link, "hint", py::none());
    if (PyUnicode_Check(title.ptr()) && truthy(title) && PySequence_Contains(text.ptr(), title.ptr()) == 0)
        text = PyUnicode_Check(hint.ptr()) && truthy(hint) ? py::str("{}. {}").format(title, hint) : py::str(title);
    return text;
}

}  // namespace

py::str failure_cause(py::handle exc) {
    std::vector<py::object> chain = kx::chain_links(exc);
    if (chain.empty()) return py::str("");
    // The deepest link that says something: a bare time-out at the bottom of a chain says nothing, while the
    // link above it names the request, the limit and the attempts.
    py::str text("");
    for (auto link = chain.rbegin(); link != chain.rend() && !truthy(text); ++link) text = link_text(*link);
    // A chain where nothing says anything is named by its deepest class.
    if (!truthy(text)) text = py::str(py::type::handle_of(chain.back()).attr("__name__"));
    std::string cause = kx::printable_text(text, CAUSE_LIMIT);
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();  // the line goes on
    return py::str(cause);
}

void say_unsendable(py::handle id, const std::string& why, bool vector) {
    py::object shown = is_env_spec(id) ? py::object(id.attr("id")) : py::reinterpret_borrow<py::object>(id);
    py::str line = py::str(vector ? MAKE_VEC_UNSERVED_TEXT : MAKE_UNSERVED_TEXT).format(py::str(shown), py::str(why));
    py::object said = g_module("_global_unsendable_said");
    if (PySequence_Contains(said.ptr(), line.ptr()) == 1) return;
    said.attr("add")(line);
    report(py::handle(PyExc_ValueError)(py::str(why)));
    g_module("safe_print")(line);
}

namespace {

// UNSENDABLE_ARGUMENT quoted from exc's chain (a SubprocVecEnv child found it); empty when there is none.
std::string unsendable_refusal(py::handle exc) {
    const std::string_view format(UNSENDABLE_ARGUMENT);
    const std::string head(format.substr(0, format.find("{}")));
    const std::string tail(format.substr(format.rfind("{}") + 2));
    return quoted(exc, UNSENDABLE_MARK, head, tail);
}

}  // namespace

void report_unserved(py::handle exc, py::handle id, const char* line) {
    report(exc);
    g_module("safe_print")(py::str(line).format(py::str(id), failure_cause(exc)));
}

AfterFailure after_failed_make(py::error_already_set& e, const FailedMake& failed) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_Warning) || session_refused(e)) throw e;
    py::object exc = e.value();
    raise_lookup_error_instead(failed.lookup_error, exc);
    if (refused_by_operator(exc)) {
        make_here_from_now_on(failed.id, exc, failed.vector ? MAKE_VEC_FAILED_TEXT : MAKE_FAILED_TEXT);
        return AfterFailure::MadeHereFromNowOn;
    }
    // An argument no simulator can be sent, found before the make was sent (in a SubprocVecEnv's child):
    // made here, as gym.make makes it, on every path.
    std::string unsendable = unsendable_refusal(exc);
    if (!unsendable.empty()) {
        say_unsendable(resolved_id(failed.id), unsendable, failed.vector);
        return AfterFailure::MadeHereThisOnce;
    }
    py::object marked = remote_failure(exc);
    if (!marked.is_none()) raise_remote_make(e, marked);
    if (failed.callers_code && !e.matches(g_module("VorelException"))) throw e;
    if (!failed.may_make_here) throw e;
    report_unserved(exc, resolved_id(failed.id), failed.vector ? MAKE_VEC_UNSERVED_TEXT : MAKE_UNSERVED_TEXT);
    return AfterFailure::MadeHereThisOnce;
}

py::str after_failed_make_py(py::object id, py::object exc, bool vector, bool may_make_here) {
    Lookup found = look_up(id);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    py::error_already_set e;
    FailedMake failed{id, found.error};
    failed.vector = vector;
    failed.may_make_here = may_make_here;
    AfterFailure verdict = after_failed_make(e, failed);
    return py::str(verdict == AfterFailure::MadeHereFromNowOn ? AFTER_FAILURE_MADE_HERE : AFTER_FAILURE_THIS_ONCE);
}

}  // namespace kx::gym_patch
