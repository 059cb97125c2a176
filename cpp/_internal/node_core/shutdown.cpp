// shutdown.cpp: taking the node down in stages, waiting for it, and the context-manager pair.
#include "node.hpp"

#include "runtime/globals.hpp"

namespace kx::node {

namespace {

py::object attr_or_none(const py::object& self, const char* name) { return py::getattr(self, name, py::none()); }

bool loop_alive(const py::object& self) {
    py::object loop = attr_or_none(self, "loop");
    return !loop.is_none() && py::bool_(loop.attr("is_running")()) && !py::bool_(loop.attr("is_closed")());
}

bool thread_alive(const py::object& self) {
    py::object thread = attr_or_none(self, "thread");
    return !thread.is_none() && py::bool_(thread.attr("is_alive")());
}

bool in_thread(const py::object& self) {
    py::object thread = attr_or_none(self, "thread");
    return !thread.is_none() && kx::global("threading", "current_thread")().is(thread);
}

bool communicator_alive(const py::object& self) {
    py::object comm = attr_or_none(self, "communicator");
    if (comm.is_none() || !py::hasattr(comm, "closed")) return false;
    return !py::bool_(comm.attr("closed"));
}

// Waits at most `timeout` seconds for work handed to the loop. Neither the time
// limit running out nor a failure of the work itself stops the shutdown; the
// work goes on on the loop until the loop stops.
void bounded_wait(const py::object& future, double timeout) {
    try {
        kx::global("concurrent.futures", "wait")(py::make_tuple(future), py::arg("timeout") = timeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object submit(const py::object& self, py::object coro) {
    return kx::global("asyncio", "run_coroutine_threadsafe")(coro, self.attr("loop"));
}

}  // namespace

void shutdown(py::object self, bool join, double timeout, py::object force, bool escalate) {
    (void)force;  // accepted for callers that pass it; no stage reads it
    // Stage 0: once only.
    if (py::bool_(py::getattr(self, "closing", py::bool_(false)))) return;
    self.attr("closing") = true;

    // Stage 1: cancel the loop's tasks (not the caller's own), and aux_future.
    py::list pending;
    if (loop_alive(self)) {
        try {
            py::object loop = self.attr("loop");
            py::object current = kx::global("asyncio", "current_task")(loop);
            py::list listed;
            for (auto task : kx::global("asyncio", "all_tasks")(loop)) {
                if (!py::bool_(task.attr("done")()) && !task.is(current)) listed.append(task);
            }
            pending = listed;
            bool here = in_thread(self);
            for (auto task : pending) {
                // Task.cancel is not thread-safe: from another thread, the loop does it.
                if (here) {
                    task.attr("cancel")();
                } else {
                    loop.attr("call_soon_threadsafe")(task.attr("cancel"));
                }
            }
            py::object aux = attr_or_none(self, "aux_future");
            if (!aux.is_none() && !py::bool_(aux.attr("done")())) aux.attr("cancel")();
            if (!here) bounded_wait(submit(self, kx::global("asyncio", "sleep")(SHUTDOWN_PAUSE)), timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    // Stage 2: drain the cancelled tasks.
    if (loop_alive(self) && py::len(pending) > 0) {
        try {
            py::object drained = submit(self, self.attr("_drain")(pending));
            if (!in_thread(self)) bounded_wait(drained, timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            kx::global("time", "sleep")(SHUTDOWN_PAUSE);  // let the loop settle before closing the connection
        }
    }

    // Stage 3: close the connection.
    py::object closing_connection = py::none();
    if (loop_alive(self) && communicator_alive(self)) {
        try {
            py::object closed = submit(self, self.attr("communicator").attr("close")());
            closing_connection = closed;
            if (!in_thread(self)) bounded_wait(closed, timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }

    // Stage 4: stop the loop; its thread cancels, gathers and closes what is left.
    if (loop_alive(self)) {
        py::object loop = self.attr("loop");
        if (in_thread(self) && !closing_connection.is_none() && !py::bool_(closing_connection.attr("done")())) {
            // Called on the loop thread, nothing above could wait: stopping now would
            // cancel the closing handshake and leave the server holding a dead
            // connection. Stop once the close is done, or after `timeout` at the latest.
            py::object stop = loop.attr("stop");
            closing_connection.attr("add_done_callback")(
                py::cpp_function([stop](py::object) { stop(); }));
            loop.attr("call_later")(timeout, stop);
        } else {
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
        }
    }

    // Stage 5: join the loop thread.
    if (join && thread_alive(self) && !in_thread(self)) self.attr("thread").attr("join")(timeout);

    // Stage 6: close the loop when nothing runs it any more. A loop that still runs
    // (no join, a join that ran out of time, or a call from the loop thread) is
    // closed by its own thread at the end of _run_loop: closing it here would fail
    // and leave a dead node registered.
    py::object loop = attr_or_none(self, "loop");
    if (!loop.is_none() && !py::bool_(loop.attr("is_closed")()) && !py::bool_(loop.attr("is_running")()) &&
        !thread_alive(self)) {
        loop.attr("close")();
    }

    // Stage 7: forget the node.
    py::type::handle_of(self).attr("_instance") = py::none();

    // Stage 8: the process-wide shutdown, when asked.
    if (escalate) kx::global("kestrix._internal.teardown", "shutdown_kestrix")();
}

void wait_until_complete(py::object self, double interval) {
    for (;;) {
        py::object listener = attr_or_none(self, "listener");
        if (!listener.is_none() && py::bool_(listener.attr("done")())) {
            // A cancelled listener ended without an error; a failed one raises its error here.
            if (!py::bool_(listener.attr("cancelled")())) listener.attr("result")();
            return;
        }
        if (py::bool_(py::getattr(self, "closing", py::bool_(false)))) return;
        try {
            kx::global("time", "sleep")(interval);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            self.attr("shutdown")();
            return;
        }
    }
}

py::object enter(py::object self) { return self; }

py::object exit(py::object self, py::args) {
    self.attr("shutdown")();
    return py::none();
}

}  // namespace kx::node
