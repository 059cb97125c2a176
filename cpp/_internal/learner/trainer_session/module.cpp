// kestrix._internal.learner.trainer_session: Trainer, the trainer role's session singleton.
#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/singletons.hpp"
#include "runtime/coro.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "trainer.hpp"

// Builds the trainer_session module: the runtime and module globals, then the collaborators that
// session.cpp and farewell.cpp look up by name, the exported tags and wire texts, and last the
// Trainer class.
PYBIND11_MODULE(trainer_session, m) {
    using namespace kx::trainer;
    m.doc() = "Trainer: binds the trainer role's node and opens training sessions within the granted limits.";
    kx::init_runtime();
    g_module.bind(m);
    // Each name here is what the code looks up as g_module("..."): a two-part entry (error_model)
    // is a whole module whose classes are read as its attributes, and three-part entries are
    // single functions or classes of a module.
    g_module.collaborators(m, {{"VorelNode", "kestrix._internal.node_core", "VorelNode"},
                               {"error_model", kx::err::ERROR_MODEL_MODULE},
                               {"VorelHandler", kx::err::ERROR_RELAY_MODULE, "VorelHandler"},
                               {"print_exception", kx::err::ERROR_RELAY_MODULE, "print_exception"},
                               {"create_exception", kx::err::ERROR_RELAY_MODULE, "create_exception"},
                               {"good_news", "kestrix._internal.console", "good_news"},
                               {"extract_trainer_id", "kestrix._internal.console", "extract_trainer_id"}});
    // The same tags that is_process_framework compares against, exported as a tuple of str so
    // Python sees a fixed sequence.
    py::tuple tags(std::size(PROCESS_FRAMEWORKS));
    for (size_t i = 0; i < std::size(PROCESS_FRAMEWORKS); ++i) tags[i] = py::str(PROCESS_FRAMEWORKS[i]);
    m.attr("PROCESS_FRAMEWORKS") = tags;
    // Wire texts (compared with the local server's spelling in the wire-text test).
    kx::export_texts(m, {{"KIND_OPEN_SESSION", KIND_OPEN_SESSION},
                         {"KIND_SESSION", KIND_SESSION},
                         {"SESSION_ID_KEY", ANSWER_SESSION_ID},
                         {"SESSION_DETAIL_KEY", ANSWER_DETAIL},
                         {"SESSION_NUM_ENV_RUNNERS_KEY", DATA_NUM_ENV_RUNNERS},
                         {"SESSION_CONFIG_KEY", DATA_CONFIG},
                         {"SESSION_SIMULATORS_KEY", ANSWER_SIMULATORS},
                         {"KIND_END_SESSIONS", KIND_END_SESSIONS}});
    // The session request's reporter: the singleton's report_from_node, started as a task.
    kx::def_coro(m, "_report_from_trainer", &report_from_trainer, "Report through the Trainer's node.");
    // The Trainer class is bound before the current trainer is published on the module.
    define_trainer(m);
    kx::trainer::publish_current_trainer(m);
}
