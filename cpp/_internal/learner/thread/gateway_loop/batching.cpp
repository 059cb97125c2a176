// batching.cpp: _loop_gateway, the one consumer of a gateway's queue: drain, group by (kind, runner), one exchange per
// group.
//
// Hazards this file guards against:
// - A reply must answer the request that was sent: a request given up while its exchange was out
//   and made again under the same key waits for its own exchange, not the old one's reply.
// - A waiting future without anyone left to settle it hangs its caller for ever. Every way out of
//   the loop marks the gateway closed (so new requests are refused at once) and settles every
//   future still waiting; a group whose kind has no builder is failed, not left waiting.
// - The end-of-queue marker taken while requests are still waiting goes back behind them. Done
//   futures are dropped from `pending` first, and the loop yields before it takes the marker
//   again, so it never spins without letting the rest of the loop run.
// - A failed exchange tells its callers which env runner and which kind of request failed, and
//   what failed underneath; every later caller is told the same, not a fixed sentence.
// - A time-out that ended the loop ended every environment of the session with it, for good, though
//   the runner was only slow or held for a while: a time-out ends its own request only.
// - Waiting on this very thread for the worker's farewell: the exit path awaits the worker's
//   shutdown on the loop instead of calling its blocking form.
#include <optional>
#include <string>
#include <vector>

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/unsendable_call.hpp"
#include "_internal/transport/transport.hpp"
#include "_internal/wire.hpp"
#include "drive.hpp"
#include "gateway.hpp"
#include "payloads.hpp"
#include "queue.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/settle.hpp"
#include "runtime/ws.hpp"

namespace kx::gateway {

namespace {

// Appends a record to the group of its (type, runner_index), opening the group when new.
void add_to_group(py::dict& groups, py::handle record) {
    py::object r = py::reinterpret_borrow<py::object>(record);
    py::tuple key = py::make_tuple(r[KX_NAME(F_TYPE)], r[KX_NAME(F_RUNNER_INDEX)]);
    PyObject* group = PyDict_GetItemWithError(groups.ptr(), key.ptr());  // borrowed
    if (!group) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list fresh;
        fresh.append(r);
        groups[key] = fresh;
        return;
    }
    if (PyList_Append(group, record.ptr()) < 0) throw py::error_already_set();
}

// The future in `pending` that waits for this record's exchange, or a null object: none is there,
// it is a later request's (given up and made again under the same key while this exchange was out,
// so this reply does not answer it), or its caller cancelled it (left alone). Held, not borrowed:
// asking it whether it is done runs code (the collector, a training thread that takes the GIL) that
// may take it out of `pending`.
py::object waiting_future(py::dict& pending, py::handle record, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(pending.ptr(), key.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object fut = py::reinterpret_borrow<py::object>(found);
    PyObject* own = PyDict_Check(record.ptr()) ? PyDict_GetItemWithError(record.ptr(), KX_NAME(F_REQUEST_FUTURE).ptr())
                                               : nullptr;  // borrowed, compared at once
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    if (own && own != fut.ptr()) return py::object();
    if (kx::truthy(fut.attr(KX_NAME("done"))())) return py::object();
    return fut;
}

// The futures of a group's records still waiting in `pending`, taken out of it, with their keys.
std::vector<std::pair<py::object, py::object>> take_waiting(py::dict& pending, py::list& records) {
    std::vector<std::pair<py::object, py::object>> out;
    for (auto record : records) {
        py::object key = py::reinterpret_borrow<py::object>(record)[KX_NAME(F_REQUEST_KEY)];
        py::object fut = waiting_future(pending, record, key);
        if (!fut) continue;
        out.emplace_back(std::move(fut), key);
        if (PyDict_DelItem(pending.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// Whether any caller still waits for the group's exchange. One whose callers all gave up (a vector
// call past its time limit cancels what is still out) is not sent: it would hold the worker
// connection, a whole reply time when its runner is lost, ahead of requests someone waits for.
bool anyone_waits(py::dict& pending, py::list& records) {
    for (auto record : records) {
        py::object key = py::reinterpret_borrow<py::object>(record)[KX_NAME(F_REQUEST_KEY)];
        if (waiting_future(pending, record, key)) return true;
    }
    return false;
}

void drop_done(py::dict& pending) {
    py::list items = pending.attr("items")();
    for (auto item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (kx::truthy(kv[1].attr("done")())) pending.attr("pop")(kv[0], py::none());
    }
}

// A gateway failure whose text reaches the caller (a mapped class keeps its text through the wrapper).
py::object gateway_error(const char* class_name, py::handle text, py::handle cause) {
    py::object error = learner::error_class(class_name)(text);
    if (cause && !cause.is_none())
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    return error;
}

// What an error says itself: a conversion puts its fixed message before the failure's own
// arguments, so the last argument is what the failure itself said.
py::object own_text(py::handle error) {
    py::object args = kx::getattr_or(error, "args", py::tuple());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 1) {
        PyObject* last = PyTuple_GET_ITEM(args.ptr(), PyTuple_GET_SIZE(args.ptr()) - 1);  // borrowed
        if (PyUnicode_Check(last)) return py::reinterpret_borrow<py::object>(last);
    }
    return py::str(error);
}

// The text of the deepest error of `error`'s chain (cause first, then context) that says more
// than a VorelException's fixed str(): what actually failed below the conversions.
py::object root_text(py::handle error) {
    py::object vorel = g_module("VorelException");
    py::object found = py::none();
    for (const py::object& at : kx::chain_links(error)) {
        if (kx::is_instance(at, vorel)) continue;
        py::object text = own_text(at);
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) found = text;
    }
    return found;
}

// What a failure said, for the errors that follow from it: the words of the failure itself (the
// deepest text of its chain below the conversions), not a conversion's full message, which would wrap
// them in its own class's hint; else its text as failure_text gives it.
py::object said_text(py::handle error) {
    if (kx::is_instance(error, g_module("VorelException"))) {
        py::object below = root_text(error);
        if (!below.is_none()) return below;
    }
    return failure_text(error);
}

// How the worker's Communicator ended an exchange, read from the failure's chain, where the first
// error that is no VorelException (the conversions stack those on top) is the Communicator's own:
// the class the callers get and the Communicator's text, or no class when it is none of these.
// - its budget used up on time limits: the time-out's class;
// - its budget used up on a connection lost again and again (dropped, closed by the server): a
//   lost relay connection;
// - a reply that came and could not be read: a failed worker.
// Named so, the failure is not mistaken for a time-out or for the caller's values, and its text
// (the runner, the limit or the cause) reaches the one console line the caller's call prints.
std::pair<const char*, py::object> exchange_ending(py::handle error) {
    py::object vorel = g_module("VorelException");
    py::object at = kx::find_in_chain(error, [&](py::handle link) { return !kx::is_instance(link, vorel); });
    if (at.is_none()) return {nullptr, py::none()};
    py::object text = own_text(at);
    if (kx::is_instance(at, PyExc_ValueError) &&
        py::str(text).attr("startswith")(transport::UNREADABLE_REPLY).cast<bool>())
        return {err::WorkerCrashedError, text};
    if (!kx::is_instance(at, PyExc_RuntimeError)) return {nullptr, py::none()};
    py::object cause = kx::getattr_or(at, "__cause__", py::none());
    if (kx::is_instance(cause, PyExc_TimeoutError)) return {err::WorkerRelayTimeoutError, text};
    if (kx::is_connection_lost(cause)) return {err::RelayConnectionLostError, text};
    return {nullptr, py::none()};
}

// The failure of a group's exchange as its callers get it: it names the env runner and the kind,
// and what failed underneath. An ending of the Communicator's own gets its class (above); any
// other VorelException keeps its class and texts (its full_message is extended); any other error
// becomes a mapped one whose text survives the caller's conversion.
py::object naming_the_runner(py::handle self, py::handle error, py::handle kind, py::handle runner_index) {
    py::str where =
        py::str(EXCHANGE_FAILED).format(kind, runner_index, kx::getattr_or(self, "worker_index", py::none()));
    auto [ending, said] = exchange_ending(error);
    if (ending) {
        // Its one console line, here: every caller of the group gets it as a VorelException, which
        // their own calls pass on without a line of their own.
        py::object named = gateway_error(ending, py::str("{}: {}").format(where, said), error);
        if (std::string(ending) == err::WorkerCrashedError)
            py::setattr(named, error_model::OWN_HINT_ATTR, py::str(UNREADABLE_HINT));
        g_module("print_exception")(named, py::arg("is_error") = true);
        return named;
    }
    py::object below = root_text(error);
    py::object vorel = g_module("VorelException");
    if (kx::is_instance(error, vorel)) {
        py::object full = kx::getattr_or(error, "full_message", py::str(""));
        py::str extended = below.is_none() ? py::str("{} | {}").format(full, where)
                                           : py::str("{} | {}: {}").format(full, where, below);
        error.attr("full_message") = extended;
        return py::reinterpret_borrow<py::object>(error);
    }
    return gateway_error(err::WorkerCrashedError, py::str("{}: {}").format(where, failure_text(error)), error);
}

// Takes what is queued: the first item (waiting while the queue is empty) and every item behind
// it, grouped by (kind, runner). Empty groups when the first item is the end-of-queue marker;
// a marker met behind other items goes back for the next round.
Coro<> take_groups(py::object self, RequestQueue& queue, py::dict groups, bool* at_marker) {
    py::object sentinel = self.attr("sentinel");
    py::object loop = self.attr("loop");
    // An idle loop waits on a future the next put settles, its connection lent meanwhile to the
    // training thread that may carry out the next request itself. A request that thread hands back
    // wakes it without an item.
    while (queue.empty()) {
        if (!self.attr(KX_NAME("_resumed")).is_none()) co_return py::none();
        lend_if_idle(self);
        py::object waiter = queue.waiter(loop);
        co_await waiter;
    }
    py::object item = queue.get_nowait();
    *at_marker = item.is(sentinel);
    if (*at_marker) co_return py::none();
    add_to_group(groups, item);
    for (size_t queued = queue.qsize(); queued > 0; --queued) {
        py::object more = queue.get_nowait();
        if (more.is(sentinel)) {
            queue.put_nowait(sentinel);
            break;
        }
        add_to_group(groups, more);
    }
    co_return py::none();
}

// A group whose kind the gateway sends no request for: reported to the server, its callers failed.
Coro<> fail_unknown_kind(py::object self, py::object kind, py::list records) {
    py::dict pending = self.attr("pending");
    py::dict waits = self.attr("_thread_waits");
    py::str text = py::str(UNKNOWN_KIND).format(kind);
    py::object comm = self.attr("worker").attr("comm");
    co_await comm.attr("report")(REPORT_CATEGORY, REPORT_EVENT, py::arg("text") = text);
    for (auto& [fut, key] : take_waiting(pending, records)) {
        settle_waiting(self, waits, key, fut, py::none(), gateway_error(err::WorkerCrashedError, text, py::none()));
    }
    co_return py::none();
}

// The refusal of a record whose own values the wire codec cannot carry (its step's action, its reset's
// seed or options), as its caller gets it; None when they pack. Read only once a request failed.
py::object unsendable_in(py::handle kind, py::handle record) {
    auto field_of = [&](const char* name) -> py::handle {
        PyObject* value = PyDict_GetItemString(record.ptr(), name);  // borrowed
        return value ? py::handle(value) : py::handle();
    };
    return learner::unsendable_call(
        kind, {{F_ACTION, field_of(F_ACTION)}, {F_SEED, field_of(F_SEED)}, {F_OPTIONS, field_of(F_OPTIONS)}});
}

// A group whose request failed because the wire codec refused one of its callers' values: it was never
// sent, so the connection and every other environment are as they were. Each refused caller is failed
// with its refusal, and the rest of the group is returned, to be sent without them. Empty, with
// nothing failed, when no caller's values are refused (the failure was something else).
std::optional<py::list> refuse_unsendable(py::object self, py::handle kind, py::list& records) {
    py::dict pending = self.attr("pending");
    py::dict waits = self.attr("_thread_waits");
    py::list refused, rest;
    std::vector<py::object> errors;
    for (auto record : records) {
        py::object error = unsendable_in(kind, record);
        if (error.is_none()) {
            rest.append(record);
        } else {
            refused.append(record);
            errors.push_back(std::move(error));
        }
    }
    if (errors.empty()) return std::nullopt;
    size_t i = 0;
    for (auto record : refused) {
        py::list one;
        one.append(record);
        for (auto& [fut, key] : take_waiting(pending, one))
            settle_waiting(self, waits, key, fut, py::none(), errors[i]);
        ++i;
    }
    return rest;
}

// One exchange for one group: its worker request sent to its env runner, the reply (or the
// failure, naming the runner) handed to every caller of the group. An exchange that ran out of time
// (every send of it unanswered within its time limit) ends there: the connection is sound, the
// runner may only be slow or held (a simulator stopped for a while), and the loop takes the next
// request, so that the other environments of the session step on and this one is served again
// after its reset. Any other failed exchange (the session gone, the server out of reach past the
// reconnection budget, a reply that could not be read) ends the loop with the error its callers got.
Coro<> exchange(py::object self, py::object kind, py::object runner_index, py::list records, PayloadBuilder build,
                py::object resumed = py::object()) {
    py::dict pending = self.attr("pending");
    py::dict waits = self.attr("_thread_waits");
    py::object worker = self.attr(KX_NAME("worker"));
    py::object call;
    if (resumed) {
        // Sent by a training thread, which handed it back before its reply: waited for from here on.
        call = worker.attr(KX_NAME("await_reply_from_gym"))(resumed[KX_NAME(F_SENT)], resumed[KX_NAME(F_LEFT)],
                                                            resumed[KX_NAME(F_SENT_ON)]);
    } else {
        py::dict payload = build(records);
        payload[KX_NAME(wire::KEY_RUNNER_INDEX)] = runner_index;
        call = worker.attr(KX_NAME("send_and_receive_from_gym"))(payload);
    }
    Outcome<py::object> reply = co_await settle(call);
    if (!reply.ok()) {
        if (reply.cancelled() || !reply.failed_with(PyExc_Exception)) reply.rethrow();
        // A caller's value the codec refused: nothing was sent, and the loop serves on.
        if (!resumed) {
            if (std::optional<py::list> rest = refuse_unsendable(self, kind, records)) {
                if (py::len(*rest) > 0 && anyone_waits(pending, *rest))
                    co_await exchange(self, kind, runner_index, *rest, build);
                co_return py::none();
            }
        }
        py::object failure = kx::exception_of(reply);
        const char* ending = exchange_ending(failure).first;
        bool timed_out = ending && std::string(ending) == err::WorkerRelayTimeoutError;
        py::object error = naming_the_runner(self, failure, kind, runner_index);
        for (auto& [fut, key] : take_waiting(pending, records)) {
            settle_waiting(self, waits, key, fut, py::none(), error);
        }
        if (timed_out) co_return py::none();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    py::object result = reply.take();
    for (auto& [fut, key] : take_waiting(pending, records)) {
        settle_waiting(self, waits, key, fut, result, py::none());
    }
    co_return py::none();
}

// The connection back on the loop, and the request a training thread handed back with it (out on
// the wire already) finished first: nothing else is sent before its reply.
Coro<> own_connection(py::object self) {
    co_await reclaim(self);
    py::object resumed = self.attr(KX_NAME("_resumed"));
    if (resumed.is_none()) co_return py::none();
    self.attr(KX_NAME("_resumed")) = py::none();
    py::list records;
    records.append(resumed);
    co_await exchange(self, resumed[KX_NAME(F_TYPE)], resumed[KX_NAME(F_RUNNER_INDEX)], records, nullptr, resumed);
    co_return py::none();
}

Coro<> serve(py::object self) {
    py::object sentinel = self.attr("sentinel");
    py::object queue_object = self.attr("queue");
    RequestQueue& queue = queue_object.cast<RequestQueue&>();
    py::dict pending = self.attr("pending");
    for (;;) {
        co_await own_connection(self);
        py::dict groups;
        bool at_marker = false;
        co_await take_groups(self, queue, groups, &at_marker);
        if (at_marker) {
            drop_done(pending);
            if (py::len(pending) == 0) co_return py::none();
            queue.put_nowait(sentinel);
            co_await kx::sleep(0);
            continue;
        }
        py::list ordered = groups.attr("items")();
        for (auto entry : ordered) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            py::tuple group_key = kv[0].cast<py::tuple>();
            py::object kind = group_key[0];
            py::list records = kv[1];
            PayloadBuilder build = payload_builder(kind);
            co_await own_connection(self);
            if (!anyone_waits(pending, records)) continue;
            if (build) {
                co_await exchange(self, kind, group_key[1], records, build);
            } else {
                co_await fail_unknown_kind(self, kind, records);
            }
        }
    }
}

}  // namespace

Coro<> loop_gateway(py::object self) {
    Outcome<py::object> out = co_await settle(serve(self));
    // However the loop ends, the gateway takes no more requests and leaves no caller waiting.
    self.attr("closing") = true;
    // The connection back from a training thread, for the farewell; a request it hands back is
    // failed with the rest below (its future waits in `pending`).
    Outcome<py::object> back = co_await settle(reclaim(self));
    if (back.cancelled()) back.rethrow();
    self.attr("_resumed") = py::none();
    py::dict pending = self.attr("pending");
    py::list futures = pending.attr("values")();
    if (!out.ok() && !out.cancelled() && out.failed_with(PyExc_Exception)) {
        py::object error = kx::exception_of(out);
        py::str reason = py::str(STOPPED_TEXT).format(said_text(error));
        self.attr("_stopped_because") = reason;
        for (auto fut : futures) {
            if (!kx::truthy(fut.attr("done")())) fut.attr("set_exception")(stopped_error(reason, error));
        }
    } else {
        for (auto fut : futures) fut.attr("cancel")(LOST_AT_SHUTDOWN);
    }
    pending.attr("clear")();
    py::dict(self.attr("_thread_waits")).attr("clear")();
    py::object worker = kx::getattr_or(self, "worker", py::none());
    if (!worker.is_none()) {
        py::object on_loop = kx::getattr_or(worker, "shutdown_on_loop", py::none());
        if (!on_loop.is_none()) {
            Outcome<py::object> stopped = co_await settle(on_loop(py::arg("timeout") = EXIT_WORKER_TIMEOUT));
            if (stopped.cancelled()) stopped.rethrow();
        } else {
            try {
                worker.attr("shutdown")(py::arg("timeout") = EXIT_WORKER_TIMEOUT, py::arg("escalate") = false);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    co_return out.take();
}

}  // namespace kx::gateway
