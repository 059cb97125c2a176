// farewell.cpp: the trainer's farewell: every session it opened ends at once, answered once their env runners are free.
//
// Without it the server ends a trainer's sessions only some seconds after its connection has gone
// (it may come back), and the same script run again at once finds the simulator full.
//
// Hazards this file guards against:
// - It runs while the node shuts down, at interpreter exit included: a loop, a connection or a
//   server that is gone makes it return False, never raise, and each of its waits is bounded.
// - Waiting on the node's loop thread for work only that loop can run: it returns at once there.
// - An answer that comes after the wait gave up resolves nothing: the waiter is dropped first.
#include <algorithm>

#include "_internal/learner/learner.hpp"
#include "_internal/trainer_secret.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"
#include "trainer.hpp"

namespace kx::trainer {

namespace {

constexpr const char* WAITER_ATTR = "_end_sessions_waiter";

void drop_waiter(py::handle self, py::handle waiter) {
    if (kx::getattr_or(self, WAITER_ATTR, py::none()).is(waiter)) py::setattr(self, WAITER_ATTR, py::none());
}

}  // namespace

bool end_sessions(py::object self, py::object timeout) {
    // A trainer that never asked for a session has none to end.
    if (py::int_(kx::getattr_or(self, "requested_sessions", py::int_(0))).cast<long>() <= 0) return false;
    py::object loop = kx::getattr_or(kx::getattr_or(self, "node", py::none()), "loop", py::none());
    if (!learner::loop_alive(loop) || learner::running_loop().is(loop)) return false;
    std::optional<double> given = kx::seconds_or_none(timeout, "timeout");
    double limit = given ? std::min(*given, END_SESSIONS_TIMEOUT) : END_SESSIONS_TIMEOUT;
    try {
        py::object coro = kx::to_python(end_sessions_async(self, py::float_(limit)), "Trainer._end_sessions_async");
        bool answered = kx::truthy(kx::run_sync(coro, loop, limit + SESSION_WAIT_MARGIN));
        if (answered) all_sessions_ended(self);
        return answered;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

Coro<> end_sessions_async(py::object self, py::object timeout) {
    py::object node = self.attr("node");
    py::object waiter = node.attr("loop").attr("create_future")();
    py::setattr(self, WAITER_ATTR, waiter);  // in place before the send: the answer may come at once
    py::dict payload;
    payload[wire::GRANT_TRAINER_ID] = current_trainer_id(self);
    trainer_secret::present(node, payload);  // the server ends a trainer's sessions only for the secret's holder
    Outcome<py::object> sent = co_await settle(
        node.attr("connection")
            .attr("send_control")(KIND_END_SESSIONS, py::arg("payload") = payload, py::arg("data") = py::dict()));
    if (!sent.ok()) {
        drop_waiter(self, waiter);
        if (sent.cancelled()) sent.rethrow();
        co_return py::bool_(false);
    }
    Outcome<py::object> answered = co_await settle(kx::within(py::object(waiter), timeout.cast<double>()));
    drop_waiter(self, waiter);
    if (answered.cancelled()) answered.rethrow();
    co_return py::bool_(answered.ok());
}

Coro<> on_end_sessions(py::object self, py::object) {
    py::object waiter = kx::getattr_or(self, WAITER_ATTR, py::none());
    if (!waiter.is_none() && !kx::truthy(waiter.attr("done")())) waiter.attr("set_result")(py::bool_(true));
    co_return py::none();
}

}  // namespace kx::trainer
