// submit.cpp: handing requests to the gateway loop: the coroutine path (async_request_process) and the thread path
// (request_process).
//
// The thread path is the hot path of every single-environment step, so it costs one post to the
// gateway's doorbell, one future and one wake-up: no task, no coroutine and no concurrent future.
// The training thread rings the doorbell and waits without the GIL and holds no lock while it
// waits; the loop thread hands it the settled future through a Handoff.
//
// Hazards this file guards against:
// - A request for an environment that already has one waiting would take its `pending` entry and
//   leave the first caller unanswered for ever: it is refused instead, unless the first caller
//   gave up on it (interrupted, or past the time limit of _wait_requests): then it replaces it.
// - A gateway whose loop has stopped never settles anything: a closed gateway refuses at once, and
//   the shutdown fails every thread still waiting once the gateway thread has ended (fail_handoffs).
// - request_process on the gateway's own thread would block the very loop that must settle it: it
//   is refused before anything is posted.
// - A reply that never reaches its thread (a wake-up lost on the way, a loop that no longer serves)
//   would hold request_process for ever: its wait lasts at most every send its time limit allows
//   and REQUEST_WAIT_SLACK more, then ends as a time-out naming the request; a wait given up on
//   wakes the loop once more, so a lost wake-up leaves no later request unseen.
// - Refusals are raised as a mapped error class, whose text survives the conversion into the
//   caller's VorelException; a plain RuntimeError would reach the caller as the fixed message only.
#include <chrono>
#include <optional>
#include <vector>

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "doorbell.hpp"
#include "drive.hpp"
#include "gateway.hpp"
#include "handoff.hpp"
#include "nested.hpp"
#include "queue.hpp"
#include "rounds.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/time_limit.hpp"
#include "selector.hpp"

namespace kx::gateway {

namespace {

using Clock = std::chrono::steady_clock;

bool is_list(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Raises `error` through the submission's failure wrapper, so the thread path converts exactly
// as async_request_process does (a VorelException passes; anything else becomes WorkerCrashedError).
[[noreturn]] void raise_failure(py::object error) {
    g_module("_raise_request_failure")(error);
    throw std::logic_error("_raise_request_failure returned");
}

// Cancels, on their loops, the futures of the handoffs not settled yet (an interrupted or timed-out
// wait: the requests stay queued, their futures are cancelled where they live), and forgets them.
void give_up(const std::vector<Handoff*>& handoffs, const std::vector<py::handle>& objects) {
    for (size_t i = 0; i < handoffs.size(); ++i) {
        Handoff* h = handoffs[i];
        if (h->done()) continue;
        h->abandoned = true;
        // Woken once more whatever became of the ring that posted it: a wake-up lost on the way leaves
        // no request of a later call unseen.
        if (h->bell) h->bell->nudge();
        try {
            if (h->future && !h->future.is_none()) h->loop.attr("call_soon_threadsafe")(h->future.attr("cancel"));
            if (i < objects.size() && h->gateway)
                PySet_Discard(py::object(h->gateway.attr(KX_NAME("_handoffs"))).ptr(), objects[i].ptr());
        } catch (py::error_already_set&) {
        }
        PyErr_Clear();
    }
}

// Rings every handoff's doorbell once the GIL is released, then waits for all of them without the
// GIL until `deadline`, when one is given; a main thread still sees Ctrl-C. False when the deadline
// passed first: the handoffs not settled then are given up.
bool wait_handoffs(const std::vector<Handoff*>& handoffs, const std::vector<py::handle>& objects,
                   std::optional<Clock::time_point> deadline) {
    static const unsigned long main_ident =
        py::cast<unsigned long>(kx::global("threading", "main_thread")().attr("ident"));
    const bool main = PyThread_get_thread_ident() == main_ident;
    // Requests for idle gateways: this thread carries them out itself.
    bool expired = false;
    try {
        expired = drive_requests(objects, deadline, main);
    } catch (py::error_already_set&) {
        give_up(handoffs, objects);
        throw;
    }
    while (!expired) {
        bool all_done = true;
        PyThreadState* ts = PyEval_SaveThread();
        for (Handoff* h : handoffs) {
            // A request this thread carried out itself has nothing posted: its gateway stays asleep.
            if (h->bell && !h->rung && !h->done()) {
                h->rung = true;
                h->bell->ring();
            }
        }
        for (Handoff* h : handoffs) {
            std::optional<Clock::time_point> until = deadline;
            if (main) {
                Clock::time_point poll = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                            std::chrono::duration<double>(SIGNAL_POLL));
                if (!until || poll < *until) until = poll;
            }
            if (!h->wait(until)) {
                all_done = false;
                expired = deadline && Clock::now() >= *deadline;
                break;
            }
        }
        kx::restore_thread(ts);
        if (all_done) return true;
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set interrupt;
            give_up(handoffs, objects);
            throw interrupt;
        }
    }
    give_up(handoffs, objects);
    return false;
}

// The deadline of a wait of `timeout` seconds from now; none for no limit.
std::optional<Clock::time_point> deadline_in(std::optional<double> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
}

// The reply a settled handoff carries, or its failure raised as request_process raises it.
py::object take_reply(Handoff& h, py::handle handoff_object) {
    if (PySet_Discard(py::object(h.gateway.attr(KX_NAME("_handoffs"))).ptr(), handoff_object.ptr()) < 0)
        throw py::error_already_set();
    h.bell.reset();
    if (h.reply) return std::exchange(h.reply, py::object());
    if (h.error && !h.error.is_none()) raise_failure(h.error);
    // One call on the normal path: the outcome is read through result(), and only a failure asks more.
    PyObject* result = PyObject_CallMethodNoArgs(h.future.ptr(), KX_NAME("result").ptr());
    if (result) return py::reinterpret_steal<py::object>(result);
    py::error_already_set failure;
    if (kx::truthy(h.future.attr(KX_NAME("cancelled"))())) {
        // The thread-side form of a cancellation: an ordinary error for the training thread, with
        // the reason the cancellation gave (a shutdown says so).
        py::tuple args = kx::getattr_or(failure.value(), "args", py::tuple());
        // Cancelled by the gateway's shutdown: the caller is told so in a mapped error class, whose
        // text survives every conversion on the way to training code (a bare cancellation reached
        // it as a failed step without any detail).
        if (py::len(args) == 1 && py::str(LOST_AT_SHUTDOWN).equal(args[0]))
            raise_failure(learner::error_class(err::WorkerCrashedError)(LOST_AT_SHUTDOWN));
        py::object cancelled = kx::global("concurrent.futures", "CancelledError");
        PyErr_SetObject(cancelled.ptr(), cancelled(*args).ptr());
        throw py::error_already_set();
    }
    raise_failure(failure.value());
}

// Whether the waiting future `earlier` of `key` is a request whose thread gave up on it.
bool abandoned(py::handle self, py::handle key, PyObject* earlier) {
    py::object waits = kx::getattr_or(self, KX_NAME("_thread_waits"), py::none());
    if (!PyDict_Check(waits.ptr())) return false;
    PyObject* found = PyDict_GetItemWithError(waits.ptr(), key.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    Handoff& h = py::handle(found).cast<Handoff&>();
    return h.abandoned && h.future.ptr() == earlier;
}

}  // namespace

void raise_request_failure(py::object error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

std::optional<double> request_wait_bound() {
    return learner::request_wait_bound(g_module("Timeouts"), g_module(REQUEST_WAIT_SLACK_NAME));
}

py::object unanswered(py::handle self, py::handle runner_index, py::handle fields, double bound) {
    py::object kind = PyDict_Check(fields.ptr()) ? py::reinterpret_borrow<py::dict>(fields).attr("get")(F_TYPE)
                                                 : py::object(py::none());
    py::str text = py::str(WAIT_EXPIRED)
                       .format(kind, runner_index, kx::getattr_or(self, "worker_index", py::none()), py::float_(bound));
    try {
        raise_failure(learner::error_class(err::WorkerRelayTimeoutError)(text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    }
}

py::object failure_text(py::handle error) {
    py::object full = kx::getattr_or(error, "full_message", py::none());
    if (PyUnicode_Check(full.ptr()) && PyUnicode_GET_LENGTH(full.ptr()) > 0) return full;
    py::str text(error);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) return text;
    return py::str(py::type::handle_of(error).attr("__name__"));
}

py::object stopped_error(py::handle reason, py::handle cause) {
    py::object error = learner::error_class(err::GymWorkerCrashedError)(reason);
    py::setattr(error, error_model::OWN_HINT_ATTR, py::str(STOPPED_HINT));
    if (cause && !cause.is_none())
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    return error;
}

py::object refusal(py::handle gateway) {
    py::object reason = kx::getattr_or(gateway, "_stopped_because", py::none());
    if (!reason.is_none()) return stopped_error(reason);
    py::object error = learner::error_class(err::WorkerCrashedError)(REFUSED);
    py::setattr(error, error_model::OWN_HINT_ATTR, py::str(REFUSED_HINT));
    return error;
}

py::object fill_record(py::dict record, py::object runner_index, py::object env_number) {
    bool vector = is_list(env_number);
    py::object key;
    if (vector) {
        if (PySequence_Size(env_number.ptr()) == 0)
            kx::raise(learner::error_class(err::WorkerCrashedError), EMPTY_VECTOR);
        PyObject* first = PySequence_GetItem(env_number.ptr(), 0);
        if (!first) throw py::error_already_set();
        key = py::make_tuple(runner_index, py::reinterpret_steal<py::object>(first));
    } else {
        key = py::make_tuple(runner_index, env_number);
    }
    record[KX_NAME(F_IS_VECTOR)] = py::bool_(vector);
    record[KX_NAME(F_ENV_NUMBER)] = env_number;
    record[KX_NAME(F_RUNNER_INDEX)] = runner_index;
    record[KX_NAME(F_REQUEST_KEY)] = key;
    return key;
}

// A gateway a forked child inherited: the fork refusal, as the worker relay gives it (a converted
// error that every caller's wrapper passes on unchanged), never a failed step or a stopped worker.
static void refuse_if_forked_away(py::handle self) {
    if (!kx::truthy(kx::getattr_or(self, FORKED_AWAY_ATTR, py::bool_(false)))) return;
    py::object cause = learner::error_class(err::WorkerCrashedError)(FORKED_AWAY);
    raise_failure(kx::global(err::ERROR_RELAY_MODULE, "create_exception")(cause, "method", "request_process", false));
}

py::object enqueue(py::object self, py::dict record, py::object key) {
    if (kx::truthy(kx::getattr_or(self, KX_NAME("closing"), py::bool_(false)))) {
        refuse_if_forked_away(self);
        kx::raise_with_context(refusal(self), py::none());
    }
    py::dict pending = self.attr(KX_NAME("pending"));
    PyObject* found = PyDict_GetItemWithError(pending.ptr(), key.ptr());  // borrowed
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    // Held: asking it whether it is done runs code that may take it out of `pending`.
    py::object earlier = py::reinterpret_borrow<py::object>(found);
    if (earlier && !kx::truthy(earlier.attr(KX_NAME("done"))())) {
        if (!abandoned(self, key, earlier.ptr())) kx::raise(learner::error_class(err::WorkerCrashedError), DUPLICATE);
        // Its cancellation, posted by the thread that gave up, may come after this request: done here.
        earlier.attr("cancel")();
    }
    py::object fut = self.attr(KX_NAME("loop")).attr(KX_NAME("create_future"))();
    if (PyDict_SetItem(pending.ptr(), key.ptr(), fut.ptr()) < 0) throw py::error_already_set();
    record[KX_NAME(F_REQUEST_FUTURE)] = fut;
    py::object queue = self.attr(KX_NAME("queue"));
    queue.cast<RequestQueue&>().put_nowait(record);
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
    // Given up before the loop took it (its time limit passed first): nobody would read the reply,
    // and sending it would hold the worker connection ahead of requests someone waits for.
    if (h.abandoned) return;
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
    py::object waits = self.attr(KX_NAME("_thread_waits"));
    if (PyDict_SetItem(waits.ptr(), key.ptr(), handoff.ptr()) < 0) throw py::error_already_set();
    fut.attr(KX_NAME("add_done_callback"))(handoff);
}

void settle_waiting(py::handle self, py::dict& waits, py::handle key, py::handle fut, py::handle result,
                    py::handle error) {
    std::shared_ptr<Handoff> h;
    PyObject* found = PyDict_GetItemWithError(waits.ptr(), key.ptr());  // borrowed
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found) {
        py::object handoff = py::reinterpret_borrow<py::object>(found);
        if (PyDict_DelItem(waits.ptr(), key.ptr()) < 0) throw py::error_already_set();
        h = handoff.cast<std::shared_ptr<Handoff>>();
        if (h->future.is(fut)) {
            py::reinterpret_borrow<py::object>(fut).attr(KX_NAME("remove_done_callback"))(handoff);
        } else {
            h.reset();  // a handoff of an earlier request under the same key
        }
    }
    if (error && !error.is_none()) {
        fut.attr(KX_NAME("set_exception"))(error);
    } else {
        fut.attr(KX_NAME("set_result"))(result);
    }
    if (!h || !h->settle(py::reinterpret_borrow<py::object>(fut), py::none())) return;
    if (h->bell && kx::truthy(kx::getattr_or(self, KX_NAME("_defer_wakes"), py::bool_(false)))) {
        h->bell->defer_wake(std::move(h));
    } else {
        h->notify();
    }
}

py::object post_request(py::object self, py::object runner_index, py::object env_number, py::kwargs fields) {
    // Only the gateway thread can settle the request: waiting for it there would wait for ever.
    if (on_own_thread(self)) raise_failure(learner::error_class(err::WorkerCrashedError)(ON_OWN_THREAD));
    if (kx::truthy(kx::getattr_or(self, KX_NAME("closing"), py::bool_(false)))) {
        refuse_if_forked_away(self);
        raise_failure(refusal(self));
    }
    py::dict record = fields;
    py::object key;
    try {
        key = fill_record(record, runner_index, env_number);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_failure(e.value());
    }
    auto handoff = std::make_shared<Handoff>();
    handoff->gateway = self;
    handoff->loop = self.attr(KX_NAME("loop"));
    py::object h = py::cast(handoff);
    if (PySet_Add(py::object(self.attr(KX_NAME("_handoffs"))).ptr(), h.ptr()) < 0) throw py::error_already_set();
    py::object bell_object = kx::getattr_or(self, KX_NAME("_doorbell"), py::none());
    if (!bell_object.is_none() && !kx::truthy(handoff->loop.attr(KX_NAME("is_closed"))())) {
        handoff->bell = bell_object.cast<std::shared_ptr<Doorbell>>();
        handoff->bell->post(record, key, h);
    } else {
        // A closed loop raises here, unchanged: the request was never queued.
        handoff->loop.attr("call_soon_threadsafe")(g_module("_enqueue_from_thread"), self, record, key, h);
    }
    // The gateway may have finished between the closing test and the submission: nothing would
    // ever run the callback then.
    if (kx::truthy(kx::getattr_or(self, KX_NAME("_finished"), py::bool_(false))) && !handoff->done()) {
        handoff->finish(py::none(), learner::error_class(err::WorkerCrashedError)(LOST_AT_SHUTDOWN));
    }
    return h;
}

py::object post_from_caller(py::object self, py::object runner_index, py::object env_number, py::kwargs fields) {
    switch (nested_request(self, fields)) {
        case Nested::UNWAITED: {
            defer_or_send(self, runner_index, env_number, fields);
            // Settled already, with the empty reply a close's reply is read as: the wait returns at once.
            auto settled = std::make_shared<Handoff>();
            settled->gateway = self;
            settled->reply = py::dict();
            settled->state.store(Handoff::DONE, std::memory_order_release);
            return py::cast(settled);
        }
        case Nested::REFUSED:
            refuse_nested();
        case Nested::NO:
            break;
    }
    return post_request(self, runner_index, env_number, fields);
}

// A request leaves by one of three exits: a chain of a vector call joins the round of every chain's
// requests (hold_for_round, rounds.cpp); otherwise it is posted and, at a gateway whose idle loop lent
// its connection, this thread sends it and reads its reply itself (drive_requests, drive.cpp); else
// the doorbell wakes the gateway loop, which carries it out (wait_handoffs).
py::object request_process(py::object self, py::object runner_index, py::object env_number, py::kwargs fields) {
    // Made while this thread waits for another reply (a finalizer, a signal handler): a close goes
    // without waiting, anything else is refused; waiting would never end (nested.hpp).
    switch (nested_request(self, fields)) {
        case Nested::UNWAITED:
            defer_or_send(self, runner_index, env_number, fields);
            return py::dict();
        case Nested::REFUSED:
            refuse_nested();
        case Nested::NO:
            break;
    }
    Inside inside;
    // A chain of a vector call: the request goes with the round of every chain's requests.
    if (std::optional<py::object> reply = hold_for_round(self, runner_index, env_number, fields)) return *reply;
    // Its wait is bounded whatever becomes of the request: a reply the loop never hands over (lost, or
    // held by a loop that no longer serves) ends as a time-out naming it, and the next request is served.
    std::optional<double> bound = request_wait_bound();
    py::object h = post_request(self, runner_index, env_number, fields);
    Handoff& handoff = h.cast<Handoff&>();
    if (!wait_handoffs({&handoff}, {h}, deadline_in(bound))) {
        py::object error = unanswered(self, runner_index, fields, *bound);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    return take_reply(handoff, h);
}

py::list wait_requests(py::list handoffs, py::object timeout) {
    Inside inside;
    std::vector<Handoff*> all;
    std::vector<py::handle> objects;
    all.reserve(py::len(handoffs));
    for (auto h : handoffs) {
        all.push_back(&h.cast<Handoff&>());
        objects.push_back(h);
    }
    if (!wait_handoffs(all, objects, deadline_in(kx::seconds_or_none(timeout, "timeout"))))
        kx::raise(PyExc_TimeoutError, WAIT_TIMED_OUT);
    py::list outcomes(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        py::object outcome;
        try {
            outcome = take_reply(*all[i], objects[i]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            outcome = e.value();
        }
        PyList_SET_ITEM(outcomes.ptr(), static_cast<Py_ssize_t>(i), outcome.release().ptr());
    }
    return outcomes;
}

void cancel_pending(py::object self) {
    py::object pending = kx::getattr_or(self, "pending", py::none());
    if (pending.is_none() || !PyDict_CheckExact(pending.ptr())) return;
    py::list futures = pending.attr("values")();
    // The cancellation says why: its callers see the gateway's shutdown, not a bare cancellation.
    for (auto fut : futures) fut.attr("cancel")(LOST_AT_SHUTDOWN);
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
        if (!handoff.done()) {
            handoff.finish(py::none(), learner::error_class(err::WorkerCrashedError)(LOST_AT_SHUTDOWN));
        } else {
            handoff.notify();  // settled, but its deferred wake-up may have gone with the loop
        }
    }
}

void define_submission(py::module_& m) {
    py::object none = py::none();
    m.def("_enqueue_from_thread", &enqueue_from_thread,
          "Queue a training thread's request (runs on the gateway loop).");
    m.def("_wait_requests", &wait_requests, py::arg("handoffs"), py::arg("timeout") = none,
          "Carry out requests posted with EnvGateway._post_request, all at once: a request alone at a gateway whose "
          "idle loop lent its connection is sent, and its reply read, on this thread; the others wake their gateway "
          "loops and are waited for without the GIL. Each outcome is the reply or the error request_process would "
          "raise. Past `timeout` seconds the requests are cancelled and TimeoutError is raised.");
    m.def("_answer_doorbell", &answer_doorbell, "Enqueue what training threads posted (runs on the gateway loop).");
    m.def("_cancel_pending", &cancel_pending, "Cancel and forget every waiting request (runs on the gateway loop).");
    m.attr("_raise_request_failure") = py::cpp_function(&raise_request_failure, py::name("_raise_request_failure"));
    kx::wear_handler(m, "_raise_request_failure", err::WorkerCrashedError, REQUEST_FAILED);
}

}  // namespace kx::gateway
