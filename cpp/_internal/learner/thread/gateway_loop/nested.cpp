// nested.cpp: a request made on a thread that is already inside one (see nested.hpp).
//
// Hazards this file guards against:
// - The marks are read on every request: two small tables, read and written only with the GIL,
//   keyed by thread ident (no thread-local: the marks belong to threads, not to code that may move
//   between them).
// - The collector's callback runs at the start and the end of every collection, however small: it
//   costs one comparison and one set update, and it never fails (a failing gc callback would be
//   reported on every collection).
// - A close sent without waiting must still leave nothing behind: no waiting handoff in the
//   gateway's books (it is queued as the loop's own coroutine request), no "never awaited" warning
//   when the loop is gone, and no failure reported (nobody reads a close's reply). Its coroutine
//   is made by the loop, in the callback that starts it: one made here and handed over was left
//   unstarted by a loop that stopped before its turn came (the callback dropped with the closed
//   loop's queue), and where warnings are errors its "never awaited" crashed the process.
#include "nested.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/wire.hpp"
#include "gateway.hpp"
#include "names.hpp"
#include "runtime/objects.hpp"

namespace kx::gateway {

namespace {

// Leaked on purpose: read by finalizers that may run while the interpreter ends.
std::unordered_map<unsigned long, int>& depths() {
    static auto* d = new std::unordered_map<unsigned long, int>();
    return *d;
}

// Closes made inside a request, per thread, sent once its outermost request is done.
using Deferred = std::vector<std::array<py::object, 4>>;
std::unordered_map<unsigned long, Deferred>& deferred() {
    static auto* q = new std::unordered_map<unsigned long, Deferred>();
    return *q;
}

std::unordered_set<unsigned long>& collecting() {
    static auto* c = new std::unordered_set<unsigned long>();
    return *c;
}

bool is_close(py::handle fields) {
    if (!PyDict_Check(fields.ptr())) return false;
    PyObject* kind = PyDict_GetItemString(fields.ptr(), F_TYPE);  // borrowed
    return kind && PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, wire::KIND_CLOSE) == 0;
}

// gc.callbacks: ("start" | "stop", info).
void note_collection(py::handle phase, py::handle) {
    unsigned long me = PyThread_get_thread_ident();
    if (PyUnicode_Check(phase.ptr()) && PyUnicode_CompareWithASCIIString(phase.ptr(), "start") == 0) {
        collecting().insert(me);
    } else {
        collecting().erase(me);
    }
}

}  // namespace

Inside::Inside() : ident_(PyThread_get_thread_ident()) { ++depths()[ident_]; }

Inside::~Inside() {
    auto& d = depths();
    auto it = d.find(ident_);
    if (it == d.end() || --it->second > 0) return;
    d.erase(it);
    auto q = deferred().find(ident_);
    if (q == deferred().end()) return;
    Deferred closes = std::move(q->second);
    deferred().erase(q);
    // Runs as the request returns or unwinds: whatever sending them meets stays here.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (auto& c : closes) {
        try {
            send_unwaited(c[0], c[1], c[2], c[3]);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("sending the close of an environment a finalizer dropped");
        }
    }
    PyErr_Restore(type, value, trace);
}

bool inside_request() {
    auto& d = depths();
    return !d.empty() && d.count(PyThread_get_thread_ident()) != 0;
}

Nested nested_request(py::handle gateway, py::handle fields) {
    bool inside = inside_request();
    bool in_collection = !collecting().empty() && collecting().count(PyThread_get_thread_ident()) != 0;
    // The step's own path: two table lookups and one dict lookup, no attribute read.
    if (!inside && !in_collection) return is_close(fields) && on_own_thread(gateway) ? Nested::UNWAITED : Nested::NO;
    if (is_close(fields)) return Nested::UNWAITED;
    // A finalizer's other calls outside any request may wait as any call does; on the gateway's
    // own thread the submission refuses them itself.
    return inside ? Nested::REFUSED : Nested::NO;
}

void send_unwaited(py::handle gateway, py::handle runner_index, py::handle env_number, py::handle fields) {
    try {
        if (gone(gateway)) return;
        // A copy of the keywords: the request's record is its own.
        PyObject* copy = PyDict_Check(fields.ptr()) ? PyDict_Copy(fields.ptr()) : nullptr;
        if (!copy) throw py::error_already_set();
        gateway.attr("loop").attr("call_soon_threadsafe")(g_module("_start_unwaited"), gateway, runner_index,
                                                          env_number, py::reinterpret_steal<py::object>(copy));
    } catch (py::error_already_set& e) {
        // Nothing waits for a close's outcome: a gateway that takes no more requests has nothing
        // left to close, and the session's end closes the rest.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void start_unwaited(py::object gateway, py::object runner_index, py::object env_number, py::dict fields) {
    try {
        py::object coro = gateway.attr("async_request_process")(runner_index, env_number, **fields);
        py::object task;
        try {
            task = kx::global("asyncio", "get_running_loop")().attr("create_task")(coro);
        } catch (py::error_already_set&) {
            coro.attr("close")();  // never scheduled: no "never awaited" warning on top of the error
            throw;
        }
        // Its outcome is read here, so that asyncio reports no failure nobody could read.
        task.attr("add_done_callback")(g_module("_drop_outcome"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void drop_outcome(py::object task) {
    if (!kx::truthy(task.attr("cancelled")())) task.attr("exception")();
}

void defer_or_send(py::handle gateway, py::handle runner_index, py::handle env_number, py::handle fields) {
    if (!inside_request()) return send_unwaited(gateway, runner_index, env_number, fields);
    // Sent once this thread's request is done: nothing more runs on the loop while the thread is in
    // the middle of its own exchange.
    PyObject* copy = PyDict_Check(fields.ptr()) ? PyDict_Copy(fields.ptr()) : nullptr;
    if (!copy) {
        PyErr_Clear();
        return;
    }
    deferred()[PyThread_get_thread_ident()].push_back(
        {py::reinterpret_borrow<py::object>(gateway), py::reinterpret_borrow<py::object>(runner_index),
         py::reinterpret_borrow<py::object>(env_number), py::reinterpret_steal<py::object>(copy)});
}

void refuse_nested() {
    g_module("_raise_request_failure")(learner::error_class(err::WorkerCrashedError)(NESTED));
    throw std::logic_error("_raise_request_failure returned");
}

void define_nested(py::module_& m) {
    m.attr("_start_unwaited") = py::cpp_function(&start_unwaited, py::name("_start_unwaited"));
    m.attr("_drop_outcome") = py::cpp_function(&drop_outcome, py::name("_drop_outcome"));
    py::object note = py::cpp_function(&note_collection, py::name("_note_collection"));
    m.attr("_note_collection") = note;
    kx::global("gc", "callbacks").attr("append")(note);
}

}  // namespace kx::gateway
