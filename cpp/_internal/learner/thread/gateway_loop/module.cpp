// kestrix._internal.learner.thread.gateway_loop: EnvGateway, one loop thread per worker that batches environment
// requests.
#include "_internal/error_names.hpp"
#include "doorbell.hpp"
#include "drive.hpp"
#include "gateway.hpp"
#include "handoff.hpp"
#include "nested.hpp"
#include "queue.hpp"
#include "rounds.hpp"
#include "runtime/coro.hpp"
#include "runtime/forked.hpp"
#include "runtime/pybind.hpp"

PYBIND11_MODULE(gateway_loop, m) {
    using namespace kx::gateway;
    m.doc() = "EnvGateway: a loop thread per worker that batches environment requests into one exchange per runner.";
    kx::init_runtime();
    g_module.bind(m);
    g_module.collaborators(m, {
                                  {"EnvWorker", "kestrix._internal.learner.worker_relay", "EnvWorker"},
                                  {"VorelException", kx::err::ERROR_MODEL_MODULE, "VorelException"},
                                  {"print_exception", kx::err::ERROR_RELAY_MODULE, "print_exception"},
                                  {"Timeouts", "kestrix._internal.codec", "Timeouts"},
                              });
    add_python_parts(m);
    // The setting that turns off training threads carrying out their own exchanges.
    m.attr("DIRECT_EXCHANGE_VAR") = py::str(DIRECT_EXCHANGE_VAR);
    // Seconds request_process waits beyond every send its time limit allows (names.hpp); None: no bound.
    m.attr(REQUEST_WAIT_SLACK_NAME) = py::float_(REQUEST_WAIT_SLACK);
    publish_link(m);
    def_rounds(m);
    define_handoff(m);
    define_lend(m);
    define_doorbell(m);
    define_request_queue(m);
    define_submission(m);
    define_gateway(m);
    define_nested(m);
    kx::give_up_at_fork(m, g_module, &give_up_after_fork);
}
