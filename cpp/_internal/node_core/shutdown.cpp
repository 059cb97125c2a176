// shutdown.cpp: taking the node down in stages, waiting for it, and the context-manager pair.
//
// Every stage reads the node's loop, thread and communicator afresh (another thread may be
// taking the node down too), and every wait is bounded by `timeout` (None: no limit).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "node.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/time_limit.hpp"

namespace kx::node {

namespace {

using Limit = std::optional<double>;
using Clock = std::chrono::steady_clock;

// Shutdowns running now, on any thread, and the latest moment by which all of them must have
// ended (their bounded waits added up). The interpreter's exit waits for them: a daemon thread
// still inside a shutdown when the interpreter finalises is ended in the middle of native frames
// that hold Python objects, which crashed the process at exit. Plain C++ state: the counter is
// lowered by a destructor, which may run while no GIL is held.
struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    long count = 0;
    Clock::time_point latest{};
    // The process that counted them: a child forked meanwhile inherits the count, not the threads.
    pid_t pid = 0;
};

Running& running() {
    static Running* r = new Running();  // never destroyed: a thread may still lower it at exit
    return *r;
}

struct Counted {
    explicit Counted(Limit limit) {
        // The farewell (its wait and its margin), three waits on the loop and one join, each within
        // `limit`; with no limit, a generous bound.
        double bound = limit ? 5 * *limit + 6.0 : EXIT_WAIT_WITHOUT_LIMIT;
        auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound));
        Running& r = running();
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.count;
        r.latest = std::max(r.latest, until);
        r.pid = ::getpid();
    }
    ~Counted() {
        Running& r = running();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            --r.count;
        }
        r.ended.notify_all();
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

py::object attr_or_none(const py::object& self, const char* name) { return kx::getattr_or(self, name, py::none()); }

// The node's loop and thread as they are now.
kx::LoopThread loop_thread(const py::object& self) {
    return kx::LoopThread::of(attr_or_none(self, "loop"), attr_or_none(self, "thread"));
}

bool loop_alive(const py::object& self) {
    py::object loop = attr_or_none(self, "loop");
    return !loop.is_none() && kx::truthy(loop.attr("is_running")()) && !kx::truthy(loop.attr("is_closed")());
}

bool communicator_alive(const py::object& self) {
    py::object comm = attr_or_none(self, "communicator");
    if (comm.is_none()) return false;
    py::object closed = kx::getattr_or(comm, "closed", py::none());
    return !closed.is_none() && !kx::truthy(closed);  // without `closed` it counts as closed
}

// Waits at most `limit` for work handed to the loop. Neither the time limit running out nor a
// failure of the work itself stops the shutdown; the work goes on on the loop until it stops.
void bounded_wait(const py::object& future, Limit limit) {
    try {
        kx::wait_done(future, limit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object submit(const py::object& self, py::object coro) { return kx::submit(std::move(coro), self.attr("loop")); }

// Stage 1: the role's farewell, while the listener still runs to hear its answer (a trainer ends
// its sessions: the server frees their env runners now instead of some seconds after the node
// has gone). It bounds its own waits by `limit`; its failure never stops the shutdown. From the
// loop thread nothing can wait for an answer: the server then ends the sessions once the node
// has left.
void say_farewell(const py::object& self, Limit limit) {
    py::object farewell = attr_or_none(self, "farewell");
    if (farewell.is_none() || !loop_alive(self) || !communicator_alive(self) || loop_thread(self).on_loop_thread())
        return;
    try {
        farewell(limit ? py::object(py::float_(*limit)) : py::object(py::none()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Stage 2: request the cancellation of the loop's tasks (not the caller's own) and of
// aux_future, then let the loop take the requests up. Returns the tasks it cancelled.
py::list cancel_tasks(const py::object& self, Limit limit) {
    py::list pending;
    if (!loop_alive(self)) return pending;
    try {
        py::object loop = self.attr("loop");
        py::object current = kx::global("asyncio", "current_task")(loop);
        py::list listed;
        for (auto task : kx::global("asyncio", "all_tasks")(loop)) {
            if (!kx::truthy(task.attr("done")()) && !task.is(current)) listed.append(task);
        }
        pending = listed;
        bool here = loop_thread(self).on_loop_thread();
        for (auto task : pending) {
            // Task.cancel is not thread-safe: from another thread, the loop does it.
            if (here) {
                task.attr("cancel")();
            } else {
                loop.attr("call_soon_threadsafe")(task.attr("cancel"));
            }
        }
        py::object aux = attr_or_none(self, "aux_future");
        if (!aux.is_none() && !kx::truthy(aux.attr("done")())) aux.attr("cancel")();
        if (!here) bounded_wait(submit(self, kx::global("asyncio", "sleep")(SHUTDOWN_PAUSE)), limit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return pending;
}

// Stage 3: let the cancelled tasks finish.
void drain(const py::object& self, const py::list& pending, Limit limit) {
    if (!loop_alive(self) || py::len(pending) == 0) return;
    try {
        py::object drained = submit(self, self.attr("_drain")(pending));
        if (!loop_thread(self).on_loop_thread()) bounded_wait(drained, limit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Let the loop settle before closing the connection (a C++ sleep: see sleep_released).
        kx::sleep_released(SHUTDOWN_PAUSE);
    }
}

// Stage 4: close the connection; returns the future of the close (None when none was handed over).
py::object close_connection(const py::object& self, Limit limit) {
    if (!loop_alive(self) || !communicator_alive(self)) return py::none();
    try {
        py::object closed = submit(self, self.attr("communicator").attr("close")());
        if (!loop_thread(self).on_loop_thread()) bounded_wait(closed, limit);
        return closed;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // a loop that closed between the test and the submission
    }
    return py::none();
}

// Stage 5: stop the loop; its thread cancels, gathers and closes what is left.
void stop_loop(const py::object& self, const py::object& closing_connection, Limit limit) {
    if (!loop_alive(self)) return;
    kx::LoopThread lt = loop_thread(self);
    if (lt.on_loop_thread() && !closing_connection.is_none() && !kx::truthy(closing_connection.attr("done")())) {
        // Called on the loop thread, nothing above could wait: stopping now would cancel the
        // closing handshake and leave the server holding a dead connection. Stop once the close
        // is done, or after `timeout` at the latest.
        py::object stop = lt.loop.attr("stop");
        closing_connection.attr("add_done_callback")(py::cpp_function([stop](py::object) { stop(); }));
        if (limit) lt.loop.attr("call_later")(*limit, stop);
        return;
    }
    lt.stop();
}

// Stage 7: close the loop when nothing runs it any more. A loop that still runs (no join, a
// join that ran out of time, or a call from the loop thread) is closed by its own thread at the
// end of _run_loop: closing it here would fail and leave a dead node registered.
void close_loop(const py::object& self) {
    kx::LoopThread lt = loop_thread(self);
    if (!lt.loop || kx::truthy(lt.loop.attr("is_closed")()) || kx::truthy(lt.loop.attr("is_running")()) || lt.alive())
        return;
    lt.loop.attr("close")();
}

}  // namespace

void shutdown(py::object self, bool join, py::object timeout, py::object force, bool escalate) {
    (void)force;  // accepted for callers that pass it; no stage reads it
    Limit limit = kx::seconds_or_none(timeout, "timeout");
    // Stage 0: once only.
    if (is_closing(self)) return;
    self.attr("closing") = true;
    Counted counted(limit);

    say_farewell(self, limit);
    py::list pending = cancel_tasks(self, limit);
    drain(self, pending, limit);
    py::object closing_connection = close_connection(self, limit);
    stop_loop(self, closing_connection, limit);
    // Stage 6: wait for the loop thread (a thread cannot wait for itself).
    if (join) loop_thread(self).join(limit);
    close_loop(self);
    // Stage 8: forget the node.
    py::type::handle_of(self).attr("_instance") = py::none();
    // Stage 9: the process-wide shutdown, when asked.
    if (escalate) g_module("teardown").attr("shutdown_kestrix")();
}

void wait_for_running_shutdowns() {
    Running& r = running();
    bool waited = false;
    PyThreadState* ts = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        if (r.count > 0 && r.pid == ::getpid()) {
            waited = true;
            r.ended.wait_until(lock, r.latest, [&] { return r.count == 0; });
        }
    }
    // The shutting-down thread still has to return out of its native frames, which takes the GIL:
    // give it that moment before the interpreter goes on finalising.
    if (waited) std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_RETURN_PAUSE));
    kx::restore_thread(ts);
}

void wait_until_complete(py::object self, double interval) {
    // Ctrl-C is how a simulator is stopped: it is taken up wherever it lands in the wait (a Python-level
    // call between two sleeps runs the signal's handler as well as the sleep does), never let out as a
    // traceback.
    try {
        for (;;) {
            py::object listener = attr_or_none(self, "listener");
            if (!listener.is_none() && kx::truthy(listener.attr("done")())) {
                // A cancelled listener ended without an error; a failed one raises its error here.
                if (!kx::truthy(listener.attr("cancelled")())) listener.attr("result")();
                return;
            }
            if (is_closing(self)) return;
            kx::global("time", "sleep")(interval);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        self.attr("shutdown")();
    }
}

void give_up_after_fork(py::handle node) {
    // Shut down as far as this process goes: shutdown, the exit hook's included, returns at once
    // and wait_until_complete ends; nothing is said on the parent's control connection.
    py::setattr(node, "closing", py::bool_(true));
    // A node whose loop nobody runs serves no one here: VorelNode.instance makes this process its own.
    py::handle cls = py::type::handle_of(node);
    if (kx::getattr_or(cls, "_instance", py::none()).is(node)) py::setattr(cls, "_instance", py::none());
}

py::object enter(py::object self) { return self; }

py::object exit(py::object self, py::args) {
    self.attr("shutdown")();
    return py::none();
}

}  // namespace kx::node
