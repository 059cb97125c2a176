// shutdown.cpp: EnvWorker.shutdown: farewell per runner, close the connection, stop and close an owned loop.
//
// Hazards this file guards against:
// - Waiting on the loop's own thread for work that only that loop can run: the wait would last
//   its whole time limit and the farewell would be lost. On the loop's thread the farewell and the
//   close are awaited (from the gateway's batching loop) or run as a task, never waited for.
// - An owned loop is idle between synchronous calls: nobody would ever run a farewell submitted
//   to it. The shutdown runs it itself, bounded by the time limit.
// - Closing a loop that another thread still runs raises: an owned loop is stopped, and closed
//   only once it has stopped.
#include <chrono>
#include <thread>

#include "_internal/learner/learner.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"
#include "worker.hpp"

namespace kx::worker {

namespace {

bool communicator_alive(py::handle comm) {
    if (!comm || comm.is_none()) return false;
    py::object closed = kx::getattr_or(comm, "closed", py::bool_(true));
    return !kx::truthy(closed);
}

bool in_thread(py::handle loop) { return learner::loop_alive(loop) && learner::running_loop().is(loop); }

void print_step_failure() { g_module("safe_print")(SHUTDOWN_STEP_FAILED); }

// The farewell's RuntimeError (a loop closed meanwhile) and its time-out are expected at shutdown.
bool quiet_failure(const py::error_already_set& e) {
    return e.matches(PyExc_RuntimeError) || e.matches(PyExc_TimeoutError) ||
           e.matches(kx::global("concurrent.futures", "TimeoutError"));
}

// Farewell, then close, each within `limit`; failures are printed, never raised.
Coro<> farewell_and_close(py::object self, std::optional<double> limit) {
    Outcome<py::object> said = co_await settle(kx::within(farewell(self), limit));
    if (said.cancelled()) said.rethrow();
    if (!said.ok() && !said.failed_with(PyExc_RuntimeError) && !said.failed_with(PyExc_TimeoutError)) {
        print_step_failure();
    }
    py::object comm = kx::getattr_or(self, "comm", py::none());
    if (communicator_alive(comm)) {
        Outcome<py::object> closed = co_await settle(kx::within(comm.attr("close")(), limit));
        if (closed.cancelled()) closed.rethrow();
        if (!closed.ok()) print_step_failure();
    }
    co_return py::none();
}

// Stops an owned loop that another thread runs and closes it once stopped; a loop still running
// after `limit` (or one running on this very thread) is left open rather than closed under its runner.
void close_owned_loop(py::object loop, std::optional<double> limit) {
    if (loop.is_none() || kx::truthy(loop.attr("is_closed")())) return;
    if (kx::truthy(loop.attr("is_running")())) {
        if (learner::running_loop().is(loop)) return;
        try {
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            return;  // closed meanwhile
        }
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(limit.value_or(SHUTDOWN_TIMEOUT)));
        while (kx::truthy(loop.attr("is_running")())) {
            if (clock::now() >= deadline) return;
            py::gil_scoped_release unlocked;
            std::this_thread::sleep_for(std::chrono::duration<double>(LOOP_STOP_POLL));
        }
    }
    if (!kx::truthy(loop.attr("is_closed")())) loop.attr("close")();
}

}  // namespace

Coro<> farewell(py::object self) {
    py::object comm = kx::getattr_or(self, "comm", py::none());
    py::set runners = self.attr("runners");
    if (communicator_alive(comm)) {
        py::list ids(runners);
        if (py::len(ids) == 0) ids.append(self.attr("default_runner_id"));
        for (auto id : ids) {
            py::dict msg;
            msg[wire::KEY_TYPE] = py::str(wire::KIND_FAREWELL);
            msg[wire::KEY_RUNNER_ID] = id;
            Outcome<py::object> sent = co_await settle(comm.attr("send")(msg));
            if (sent.cancelled()) sent.rethrow();
            if (!sent.ok()) break;  // the rest get none; the runners are released all the same below
        }
    }
    runners.attr("clear")();
    co_return py::none();
}

namespace {

// Farewell, then close, from a thread other than the loop's: each bounded by `limit`, a failure
// printed and passed over.
void farewell_and_close_from_outside(py::object& self, py::object& loop, py::object& comm,
                                     std::optional<double> limit) {
    try {
        kx::run_sync(kx::to_python(farewell(self), "EnvWorker._farewell"), loop, limit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!quiet_failure(e)) print_step_failure();
    }
    if (!learner::loop_alive(loop) || !communicator_alive(comm)) return;
    try {
        kx::run_sync(comm.attr("close")(), loop, limit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_step_failure();
    }
}

// The worker's own loop, idle between calls: nothing else would run the farewell, so it runs here.
void farewell_and_close_on_idle_loop(py::object& self, py::object& loop, std::optional<double> limit) {
    try {
        loop.attr("run_until_complete")(
            kx::to_python(farewell_and_close(self, limit), "EnvWorker._farewell_and_close"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_step_failure();
    }
}

}  // namespace

void shutdown(py::object self, py::object timeout, py::object, bool escalate) {
    if (kx::truthy(kx::getattr_or(self, "stopped", py::bool_(false)))) return;
    self.attr("stopped") = true;
    bool owns = kx::truthy(kx::getattr_or(self, "owns_loop", py::bool_(false)));
    std::optional<double> limit = kx::seconds_or_none(timeout, "timeout");
    py::object loop = kx::getattr_or(self, "loop", py::none());
    py::object comm = kx::getattr_or(self, "comm", py::none());

    if (learner::loop_alive(loop) && communicator_alive(comm)) {
        if (in_thread(loop)) {
            // This thread runs the loop: waiting here would block the very loop that must send.
            py::object task = loop.attr("create_task")(
                kx::to_python(farewell_and_close(self, limit), "EnvWorker._farewell_and_close"));
            self.attr("_closing_task") = task;  // asyncio keeps only a weak reference to tasks
        } else {
            farewell_and_close_from_outside(self, loop, comm, limit);
        }
    } else if (owns && !loop.is_none() && !kx::truthy(loop.attr("is_closed")()) &&
               !kx::truthy(loop.attr("is_running")()) && communicator_alive(comm)) {
        wait_for_direct_exchange(self, limit.value_or(SHUTDOWN_TIMEOUT));
        farewell_and_close_on_idle_loop(self, loop, limit);
    }
    if (owns) close_owned_loop(loop, limit);
    if (escalate) learner::shutdown_kestrix();
}

namespace {

// The trainer of this process, if it runs one, takes the ended sessions off its tally of held env
// runners.
void tell_trainer(py::handle worker_id) {
    py::object trainer = process_trainer();
    if (!trainer.is_none()) trainer.attr("worker_session_ended")(worker_id);
}

}  // namespace

void end_worker_session(py::object url, py::object api_key, py::object worker_id, double timeout,
                        py::object session_ref) {
    // The server ends only the session the farewell names by its worker reference.
    if (session_ref.is_none()) session_ref = trainer_session_ref(worker_id);
    // One attempt, bounded: a server that is gone must not hold up the close that asked for this.
    py::object policy = g_module("ConnectionPolicy")(py::arg("timeout") = timeout, py::arg("max_attempts") = 1);
    // The connection makes no environment: it goes under the gymnasium integration's tag.
    py::object worker =
        g_module("EnvWorker")(wire::GYM_FRAMEWORK, url, api_key, worker_id, py::none(), py::arg("policy") = policy);
    py::dict message;
    message[wire::KEY_TYPE] = py::str(wire::KIND_FAREWELL);
    message[wire::KEY_WORKER_ID] = worker_id;
    if (!session_ref.is_none()) message[FAREWELL_SESSION_REF_KEY] = session_ref;
    try {
        // Sent with a request id, the farewell is answered once the session's env runners are free
        // again: the close that asked for this returns when a new session can have them.
        py::object reply = worker.attr("run_sync")(worker.attr("comm").attr("send_and_receive")(message),
                                                   py::arg("timeout") = timeout);
        if (reply.is_none()) kx::raise(PyExc_ConnectionError, CLOSED_WHILE_WAITING);
    } catch (py::error_already_set&) {
        worker.attr("shutdown")(py::arg("timeout") = timeout);
        throw;
    }
    worker.attr("shutdown")(py::arg("timeout") = timeout);
    tell_trainer(worker_id);
}

void give_up_after_fork(py::handle worker) {
    py::setattr(worker, "stopped", py::bool_(true));
    py::setattr(worker, FORKED_AWAY_ATTR, py::bool_(true));
}

Coro<> shutdown_on_loop(py::object self, py::object timeout) {
    if (kx::truthy(kx::getattr_or(self, "stopped", py::bool_(false)))) co_return py::none();
    self.attr("stopped") = true;
    std::optional<double> limit = kx::seconds_or_none(timeout, "timeout");
    co_await farewell_and_close(self, limit);
    co_return py::none();
}

}  // namespace kx::worker
