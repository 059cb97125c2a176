// shutdown.cpp: EnvGateway.shutdown: unblock the callers, end the batching loop, the worker, the loop and the thread;
// once.
//
// Hazards this file guards against:
// - asyncio futures belong to their loop: cancelling them from another thread races with the loop
//   thread settling them. The waiting futures are cancelled by one callback posted to the loop.
// - A thread cannot wait for work of its own loop: on the gateway thread the marker is put
//   directly, the batching loop is cancelled rather than waited for, and the join is skipped.
// - A training thread blocked on a request that the stopped loop will never serve: once the
//   gateway thread has ended, every such thread is failed with a clear error.
#include "_internal/learner/learner.hpp"
#include "gateway.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/time_limit.hpp"

namespace kx::gateway {

namespace {

bool in_thread(py::handle thread) {
    if (thread.is_none()) return false;
    return kx::global("threading", "current_thread")().is(thread);
}

py::object attr_or_none(py::handle self, const char* name) { return kx::getattr_or(self, name, py::none()); }

// The end of a shutdown asked for on the gateway thread, run as a task of its loop: the batching
// loop leaves on the marker (saying the worker's farewell on its way out), then the loop stops.
Coro<> finish_on_loop(py::object self, std::optional<double> limit, py::object timeout) {
    py::object gateway_future = attr_or_none(self, "gateway_future");
    if (!gateway_future.is_none() && !kx::truthy(gateway_future.attr("done")())) {
        py::object ended = kx::global("asyncio", "wrap_future")(gateway_future);
        Outcome<py::object> out = co_await settle(kx::within(ended, limit));
        if (out.cancelled()) out.rethrow();
        if (!kx::truthy(gateway_future.attr("done")())) gateway_future.attr("cancel")();
    }
    py::object worker = attr_or_none(self, "worker");
    py::object on_loop =
        worker.is_none() ? py::object(py::none()) : kx::getattr_or(worker, "shutdown_on_loop", py::none());
    if (!on_loop.is_none()) {
        Outcome<py::object> out = co_await settle(on_loop(py::arg("timeout") = timeout));
        if (out.cancelled()) out.rethrow();
    }
    self.attr("loop").attr("stop")();
    co_return py::none();
}

// Unblocks the callers waiting on requests, on the loop that owns their futures.
void unblock_waiters(py::object& self, py::handle loop, py::handle thread) {
    py::object pending = kx::getattr_or(self, "pending", py::dict());
    if (!PyDict_CheckExact(pending.ptr()) || py::len(pending) == 0) return;
    if (learner::loop_alive(loop) && !in_thread(thread)) {
        loop.attr("call_soon_threadsafe")(g_module("_cancel_pending"), self);
    } else if (loop.is_none() || !kx::truthy(loop.attr("is_closed")())) {
        cancel_pending(self);  // this thread runs the loop, or nothing runs it any more
    } else {
        pending.attr("clear")();
    }
}

// Wakes the batching loop with the end-of-queue marker.
void wake_batching_loop(py::object& self, py::handle loop, py::handle thread) {
    try {
        py::object queue = attr_or_none(self, "queue");
        if (!learner::loop_alive(loop) || queue.is_none()) return;
        py::object put = queue.attr("put_nowait");
        if (in_thread(thread)) {
            put(self.attr("sentinel"));
        } else {
            loop.attr("call_soon_threadsafe")(put, self.attr("sentinel"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Waits for the batching loop (it says the worker's farewell on its way out), then shuts the
// worker down: usually done already by the batching loop, and then this returns at once.
void end_batching_and_worker(py::object& self, std::optional<double> limit, py::object timeout, py::object reserved) {
    py::object gateway_future = attr_or_none(self, "gateway_future");
    if (!gateway_future.is_none() && !kx::truthy(gateway_future.attr("done")())) {
        try {
            kx::wait_future(gateway_future, limit);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            gateway_future.attr("cancel")();
        }
    }
    try {
        py::object worker = attr_or_none(self, "worker");
        if (!worker.is_none() && py::hasattr(worker, "shutdown")) {
            worker.attr("shutdown")(py::arg("timeout") = timeout, py::arg("reserved") = reserved,
                                    py::arg("escalate") = false);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Stops the loop (its thread then cancels what is left and closes it) and waits for the thread;
// once it has ended, every training thread still waiting is failed.
void stop_thread(py::object& self, py::object loop, py::object thread, std::optional<double> limit) {
    kx::LoopThread gateway_thread = kx::LoopThread::of(loop, thread);
    if (learner::loop_alive(loop)) gateway_thread.stop();
    if (gateway_thread.alive()) gateway_thread.join(limit);
    if (!gateway_thread.alive()) fail_handoffs(self);
}

}  // namespace

void shutdown(py::object self, py::object timeout, py::object reserved, bool escalate) {
    if (kx::truthy(kx::getattr_or(self, "shut_down", py::bool_(false)))) return;
    self.attr("shut_down") = true;
    self.attr("closing") = true;
    std::optional<double> limit = kx::seconds_or_none(timeout, "timeout");
    py::object loop = attr_or_none(self, "loop");
    py::object thread = attr_or_none(self, "thread");
    unblock_waiters(self, loop, thread);
    wake_batching_loop(self, loop, thread);
    if (in_thread(thread)) {
        // This thread runs the loop: nothing here may wait for it. The rest runs as a task of the loop.
        if (learner::loop_alive(loop)) {
            self.attr("_finishing") =
                loop.attr("create_task")(kx::to_python(finish_on_loop(self, limit, timeout), "EnvGateway._finish"));
        }
    } else {
        end_batching_and_worker(self, limit, timeout, reserved);
        stop_thread(self, loop, thread, limit);
    }
    if (escalate) learner::shutdown_kestrix();
}

bool gone(py::handle gateway) {
    if (!gateway || gateway.is_none()) return true;
    if (kx::truthy(kx::getattr_or(gateway, KX_NAME("shut_down"), py::bool_(false))) ||
        kx::truthy(kx::getattr_or(gateway, KX_NAME("closing"), py::bool_(false))))
        return true;
    py::object loop = kx::getattr_or(gateway, KX_NAME("loop"), py::none());
    return loop.is_none() || kx::truthy(loop.attr(KX_NAME("is_closed"))());
}

void give_up_after_fork(py::handle gateway) {
    // Both flags, as a shutdown sets them: `closing` refuses every request before anything is
    // posted to the loop or sent on the lent connection, `shut_down` makes shutdown return at once.
    py::setattr(gateway, "shut_down", py::bool_(true));
    py::setattr(gateway, "closing", py::bool_(true));
    py::setattr(gateway, FORKED_AWAY_ATTR, py::bool_(true));
}

}  // namespace kx::gateway
