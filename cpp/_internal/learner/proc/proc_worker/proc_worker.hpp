// proc_worker.hpp: ProcessWorker, the core that the worker environments share: one relay, make requests, the worker-id
// stamp.
#pragma once

#include <string>

#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx::proc {

// A relay shut down by close: bounded, never escalated (a worker environment closing is not the
// process shutting down).
inline constexpr double CLOSE_TIMEOUT = 5.0;
// Why a make failed when its reply holds no entry for the runner and says nothing of its own.
inline constexpr const char* NO_MAKE_ENTRY = "the reply holds no make result for it";
// Set (true) on the error of a make that the server answered in place of its env runner (a notice, or a reply
// without the runner's entry): the runner, most often its simulator, is gone, and the make's start error says so
// rather than send the user after the id and its arguments.
inline constexpr const char* UNANSWERED_MAKE_ATTR = "_kx_make_unanswered";
// Longest piece of a remote failure's message (or of a server's reason) that a worker error carries:
// the runner cuts its own texts to this length, and a reply is outside input all the same.
inline constexpr Py_ssize_t REMOTE_TEXT_LIMIT = 2000;
// text's str() fit for the console (it reaches it in the errors raised from it, in this process or
// in a SubprocVecEnv's parent): no control characters, at most REMOTE_TEXT_LIMIT characters.
inline py::str remote_text(py::handle text) { return kx::printable(text, REMOTE_TEXT_LIMIT); }

// "<exception type>: <message>" of a runner's error entry, each part cut; an entry of another
// shape (a bare text) is shown as it stands, cut.
inline std::string remote_failure(py::handle error) {
    if (!PyDict_Check(error.ptr())) return remote_text(error).cast<std::string>();
    py::object exc = error.attr("get")(wire::KEY_ERROR_EXCEPTION);
    py::object message = error.attr("get")(wire::KEY_ERROR_MESSAGE);
    std::string out = exc.is_none() ? std::string("an exception") : remote_text(exc).cast<std::string>();
    if (!message.is_none()) out += ": " + remote_text(message).cast<std::string>();
    return out;
}

// Where make_call keeps the environment's metadata its make reply carried (None without any), for
// the worker environment to take as its own.
inline constexpr const char* MADE_METADATA_ATTR = "made_metadata";
// And the render_mode it was made with (None without one).
inline constexpr const char* MADE_RENDER_MODE_ATTR = "made_render_mode";
// And the position of the environment's generator it carried (None without one), for the worker environment's
// np_random.
inline constexpr const char* MADE_NP_RANDOM_ATTR = "made_np_random";

extern ModuleGlobals g_module;

void init(py::object self, py::object relay, py::object runner_id, py::object config);
void close(py::object self);
py::object send_and_receive_sync(py::object self, py::object payload);
py::tuple make_call(py::object self, py::object runner_id, py::object framework, py::object env_id,
                    py::object entry_point, py::object make_options, py::kwargs extra);
py::tuple make_vec_call(py::object self, py::object runner_id, py::object framework, py::object env_id,
                        py::object env_count, py::object entry_point, py::kwargs extra);

}  // namespace kx::proc
