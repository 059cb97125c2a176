// kestrix._internal.relay_link: VorelRelay, the control connection that carries relay messages as slice frames.
#include "_internal/roles.hpp"
#include "borrow.hpp"
#include "lean.hpp"
#include "relay.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "ws_fast.hpp"

using namespace kx::relay;

PYBIND11_MODULE(relay_link, m) {
    m.doc() = "The relay connection: packed messages sent and received as numbered slice frames.";
    kx::init_runtime();
    g_module.bind(m);
    g_module.collaborators(m, {
                                  {"VorelControl", "kestrix._internal.control_link", "VorelControl"},
                                  {"codec", "kestrix._internal.codec"},
                                  {"unpack_response", "kestrix._internal.codec", "unpack_response"},
                                  {"pack_slices", "kestrix._internal.codec", "pack_slices"},
                              });
    load_fixed(m);

    py::dict notice_answer;
    notice_answer[NOTICE_ANSWER_FIELD] = true;
    // The fixed wire texts, under the names the server's constants module compares them with.
    kx::export_texts(m, {
                            {"WS_SLICE_SEP_TEXT", py::str(fixed().sep_text)},
                            {"WS_SLICE_SEP_BIN", py::bytes(fixed().sep_text)},
                            {"TAG_KEY", TAG_KEY},
                            {"DEFAULT_REF", DEFAULT_REF},
                            {"DEFAULT_TAG", DEFAULT_TAG},
                            {"NOTICE_CODE_KEY", NOTICE_CODE_KEY},
                            {"NOTICE_CODE", NOTICE_CODE},
                            {"KIND_NOTICE_ANSWER", KIND_NOTICE_ANSWER},
                            {"NOTICE_ANSWER_DATA", notice_answer},
                            {"RELAY_ENCODING", RELAY_ENCODING},
                            {"ROLE_RUNNER_RELAY", kx::wire::RUNNER_RELAY_ROLE},
                            {"ROLE_WORKER_RELAY", kx::wire::WORKER_RELAY_ROLE},
                            // The fast path's setting and the websockets releases it was written for.
                            {"WS_FAST_PATH_VAR", WS_FAST_PATH_VAR},
                            {"WS_FAST_PATH_VERSIONS", fast_path_versions()},
                        });
    // What the unfinished messages of one connection may hold together, in bytes (None: no cap);
    // read at every receive_relay. Past it the oldest are dropped, with a warning on this module's logger.
    m.attr("MAX_PARTIAL_BYTES") = py::int_(DEFAULT_MAX_PARTIAL_BYTES);
    define_relay(m);
    publish_lean(m);
    publish_borrow(m);
    m.def("ws_fast_path_on", &ws_fast_path_on,
          "True when relay messages are written and read without the websockets library's per-message Python: "
          "the setting leaves it on and the installed websockets is a release it was written for.");
    m.def("_read_frames", &read_frames, py::arg("frames"),
          "Read `frames` as one receive_relay would, without a connection: ([(kind, value)], [note]).");
}
