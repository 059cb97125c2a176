// submit.cpp: handing requests to the gateway loop: the coroutine path (async_request_process) and the thread path (request_process).
//
// The thread path is the hot path of every single-environment step, so it costs one post to the
// gateway's doorbell, one future and one wake-up: no task, no coroutine and no concurrent future.
// The training thread rings the doorbell and waits without the GIL and holds no lock while it
// waits; the loop thread hands it the settled future through a Handoff.
//
// Hazards this file guards against:
// - A request for an environment that already has one waiting would take its `pending` entry and
//   leave the first caller unanswered for ever: it is refused instead.
// - A gateway whose loop has stopped never settles anything: a closed gateway refuses at once, and
//   the shutdown fails every thread still waiting once the gateway thread has ended (fail_handoffs).
#include "gateway.hpp"

#include "_internal/learner/learner.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

#include <chrono>

namespace kx::gateway {

void Handoff::finish(py::object fut, py::object err) {
    if (done) return;  // woken directly already; the done callback comes second
    future = std::move(fut);
    error = std::move(err);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
}

namespace {

bool is_list(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Raises `error` through the submission's failure wrapper, so the thread path converts exactly
// as async_request_process does (a VorelException passes; anything else becomes WorkerCrashedError).
[[noreturn]] void raise_failure(py::object error) {
    g_module("_raise_request_failure")(error);
    throw std::logic_error("_raise_request_failure returned");
}

// Rings `bell` (when given) once the GIL is released, then waits for the handoff without the
// GIL; a main thread still sees Ctrl-C.
void wait_handoff(Handoff& h, py::handle loop, Doorbell* bell) {
    static const unsigned long main_ident =
        py::cast<unsigned long>(kx::global("threading", "main_thread")().attr("ident"));
    const bool main = PyThread_get_thread_ident() == main_ident;
    for (;;) {
        bool done;
        PyThreadState* ts = PyEval_SaveThread();
        if (bell) {
            bell->ring();
            bell = nullptr;
        }
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            if (main) {
                h.cv.wait_for(lock, std::chrono::duration<double>(SIGNAL_POLL), [&] { return h.done; });
            } else {
                h.cv.wait(lock, [&] { return h.done; });
            }
            done = h.done;
        }
        PyEval_RestoreThread(ts);
        if (done) return;
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set interrupt;
            // The request stays queued; its future is cancelled on the loop, where it lives.
            if (h.future && !h.future.is_none()) {
                try {
                    loop.attr("call_soon_threadsafe")(h.future.attr("cancel"));
                } catch (py::error_already_set&) {
                }
            }
            throw interrupt;
        }
    }
}

}  // namespace

py::object fill_record(py::dict record, py::object runner_index, py::object env_number) {
    bool vector = is_list(env_number);
    py::object key;
    if (vector) {
        if (PySequence_Size(env_number.ptr()) == 0) kx::raise(learner::error_class("WorkerCrashedError"), EMPTY_VECTOR);
        key = py::make_tuple(runner_index, py::reinterpret_borrow<py::object>(env_number)[py::int_(0)]);
    } else {
        key = py::make_tuple(runner_index, env_number);
    }
    record[F_IS_VECTOR] = py::bool_(vector);
    record[F_ENV_NUMBER] = env_number;
    record[F_RUNNER_INDEX] = runner_index;
    record[F_REQUEST_KEY] = key;
    return key;
}

py::object enqueue(py::object self, py::dict record, py::object key) {
    if (kx::truthy(kx::getattr_or(self, "closing", py::bool_(false)))) {
        py::object reason = kx::getattr_or(self, "_stopped_because", py::none());
        if (reason.is_none()) kx::raise(PyExc_RuntimeError, REFUSED);
        kx::raise(learner::error_class("GymWorkerCrashedError"), py::str(reason).cast<std::string>());
    }
    py::dict pending = self.attr("pending");
    PyObject* earlier = PyDict_GetItemWithError(pending.ptr(), key.ptr());  // borrowed
    if (!earlier && PyErr_Occurred()) throw py::error_already_set();
    if (earlier && !kx::truthy(py::handle(earlier).attr("done")())) {
        kx::raise(learner::error_class("WorkerCrashedError"), DUPLICATE);
    }
    py::object fut = self.attr("loop").attr("create_future")();
    pending[key] = fut;
    self.attr("queue").attr("put_nowait")(record);
    return fut;
}

Coro<> async_request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields) {
    py::dict record = fields;  // the caller's keyword mapping is the record: nothing is copied
    py::object key = fill_record(record, runner_index, env_number);
    py::object fut = enqueue(self, record, key);
    co_return co_await fut;
}

void enqueue_from_thread(py::object self, py::dict record, py::object key, py::object handoff) {
    Handoff& h = handoff.cast<Handoff&>();
    py::object fut;
    try {
        fut = enqueue(self, record, key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        h.finish(py::none(), e.value());
        return;
    }
    h.future = fut;  // known before it settles, so an interrupted caller can cancel it
    // The batching loop wakes the thread itself right after settling (no extra loop turn); the
    // done callback covers every other way the future ends (cancellation, shutdown).
    py::dict(self.attr("_thread_waits"))[key] = handoff;
    fut.attr("add_done_callback")(handoff);
}

void wake_thread(py::dict& waits, py::handle key, py::handle fut) {
    PyObject* found = PyDict_GetItemWithError(waits.ptr(), key.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object handoff = py::reinterpret_borrow<py::object>(found);
    if (PyDict_DelItem(waits.ptr(), key.ptr()) < 0) throw py::error_already_set();
    Handoff& h = handoff.cast<Handoff&>();
    if (!h.future.is(fut)) return;  // a handoff of an earlier request under the same key
    py::reinterpret_borrow<py::object>(fut).attr("remove_done_callback")(handoff);
    h.finish(py::reinterpret_borrow<py::object>(fut), py::none());
}

py::object request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields) {
    if (kx::truthy(kx::getattr_or(self, "closing", py::bool_(false)))) {
        py::object reason = kx::getattr_or(self, "_stopped_because", py::none());
        raise_failure(reason.is_none() ? kx::global("builtins", "RuntimeError")(REFUSED)
                                       : learner::error_class("GymWorkerCrashedError")(reason));
    }
    py::dict record = fields;
    py::object key;
    try {
        key = fill_record(record, runner_index, env_number);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_failure(e.value());
    }
    py::object loop = self.attr("loop");
    auto handoff = std::make_shared<Handoff>();
    py::object h = py::cast(handoff);
    py::set waiting = self.attr("_handoffs");
    waiting.add(h);
    // Held for the whole call: the bell's descriptor lives as long as any thread may ring it.
    std::shared_ptr<Doorbell> bell;
    py::object bell_object = kx::getattr_or(self, "_doorbell", py::none());
    if (!bell_object.is_none() && !kx::truthy(loop.attr("is_closed")())) {
        bell = bell_object.cast<std::shared_ptr<Doorbell>>();
        bell->post(record, key, h);
    } else {
        // A closed loop raises here, unchanged: the request was never queued.
        loop.attr("call_soon_threadsafe")(g_module("_enqueue_from_thread"), self, record, key, h);
    }
    // The gateway may have finished between the closing test and the submission: nothing would
    // ever run the callback then.
    if (kx::truthy(kx::getattr_or(self, "_finished", py::bool_(false))) && !handoff->done) {
        handoff->finish(py::none(), kx::global("builtins", "RuntimeError")(LOST_AT_SHUTDOWN));
    }
    wait_handoff(*handoff, loop, bell.get());
    waiting.attr("discard")(h);
    if (handoff->error && !handoff->error.is_none()) raise_failure(handoff->error);
    py::object fut = handoff->future;
    if (kx::truthy(fut.attr("cancelled")())) {
        // The thread-side form of a cancellation: an ordinary error for the training thread.
        PyErr_SetNone(kx::global("concurrent.futures", "CancelledError").ptr());
        throw py::error_already_set();
    }
    py::object error = fut.attr("exception")();
    if (!error.is_none()) raise_failure(error);
    return fut.attr("result")();
}

void cancel_pending(py::object self) {
    py::object pending = kx::getattr_or(self, "pending", py::none());
    if (pending.is_none() || !PyDict_CheckExact(pending.ptr())) return;
    py::list futures = pending.attr("values")();
    for (auto fut : futures) fut.attr("cancel")();
    pending.attr("clear")();
    py::object waits = kx::getattr_or(self, "_thread_waits", py::none());
    if (!waits.is_none()) waits.attr("clear")();
}

void fail_handoffs(py::object self) {
    self.attr("_finished") = true;
    py::object waiting = kx::getattr_or(self, "_handoffs", py::none());
    if (waiting.is_none()) return;
    py::list all(waiting);
    for (auto h : all) {
        Handoff& handoff = h.cast<Handoff&>();
        if (!handoff.done) handoff.finish(py::none(), kx::global("builtins", "RuntimeError")(LOST_AT_SHUTDOWN));
    }
}

}  // namespace kx::gateway
