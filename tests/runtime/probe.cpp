// Test-only module: bridge coroutines that pytest drives through asyncio.
#include <stdexcept>
#include <string>

#include "runtime/capsules.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/time_limit.hpp"

namespace {

using kx::Coro;

// Appends its name to a Python list when destroyed: shows RAII order on cancel.
struct Probe {
    py::object log;
    std::string name;
    ~Probe() { log.attr("append")(name); }
};

// Awaits anything Python can await and returns its result.
Coro<> await_it(py::object awaitable) { co_return co_await awaitable; }

// Sleeps under a time limit; a time-out is caught inside C++ and the sleep retried.
// Returns (time-outs seen, attempts used).
Coro<> sleep_retry(double sleep_for, double limit, int attempts) {
    int timeouts = 0;
    for (int i = 0; i < attempts; ++i) {
        try {
            co_await kx::within(kx::sleep(sleep_for), limit);
            co_return py::make_tuple(timeouts, i + 1);
        } catch (py::error_already_set& e) {
            if (!kx::is_timeout(e)) throw;
            ++timeouts;
        }
        sleep_for /= 10;
    }
    co_return py::make_tuple(timeouts, attempts);
}

Coro<> inner_wait(py::object log, py::object future) {
    Probe probe{log, "inner"};
    co_return co_await future;
}

// Two C++ frames, each with an RAII probe, the innermost awaiting `future`.
Coro<> outer_wait(py::object log, py::object future) {
    Probe probe{log, "outer"};
    co_return co_await inner_wait(log, future);
}

// Records a CancelledError caught in C++ (then re-raises it).
Coro<> record_cancel(py::object log, py::object future) {
    bool cancelled = false;
    try {
        co_await future;
    } catch (py::error_already_set& e) {
        if (!kx::is_cancelled(e)) throw;
        cancelled = true;
        log.attr("append")("caught");
    }
    if (cancelled) {
        co_await kx::sleep(0);  // async clean-up, outside the handler
        log.attr("append")("cleaned");
        PyErr_SetNone(kx::global("asyncio", "CancelledError").ptr());
        throw py::error_already_set();
    }
    co_return py::none();
}

Coro<> raise_cpp(std::string message) {
    co_await kx::sleep(0);
    throw std::runtime_error(message);
}

Coro<> raise_value_error(std::string message) {
    co_await kx::sleep(0);
    throw py::value_error(message);
}

// Awaits `awaitable`; returns the name of the Python exception it raised.
Coro<> catch_python(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        co_return e.type().attr("__name__");
    }
    co_return py::none();
}

Coro<long> count_down(long n) {
    if (n == 0) co_return 0;
    long below = co_await count_down(n - 1);
    co_return below + 1;
}

// Nested C++ awaits, each level yielding to the loop once.
Coro<long> nested_sleep(long depth) {
    if (depth == 0) {
        co_await kx::sleep(0);
        co_return 0;
    }
    long below = co_await nested_sleep(depth - 1);
    co_return below + 1;
}

Coro<long> trivial(long x) { co_return x; }

// n direct C++ awaits of a trivial C++ coroutine.
Coro<long> chain(long n) {
    long total = 0;
    for (long i = 0; i < n; ++i) total += co_await trivial(i);
    co_return total;
}

Coro<> add(py::object a, py::object b) { co_return a + b; }

Coro<> make_pair(py::object a, py::object b) { co_return py::make_tuple(a, b); }

Coro<> stop_iteration() {
    co_await kx::sleep(0);
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
}

// A coroutine method: the owner is taken by value.
Coro<> counter_bump(py::object self, py::object by) {
    co_await kx::sleep(0);
    self.attr("value") = py::object(self.attr("value")) + by;
    co_return self.attr("value");
}

py::object counter_scale(py::object self, py::object factor, py::object offset) {
    return py::object(self.attr("value")) * factor + offset;
}

py::object run_in_loop_thread(py::object coro_factory, double timeout) {
    kx::LoopThread lt = kx::LoopThread::start("probe-loop");
    py::object result = kx::run_sync(coro_factory(), lt.loop, timeout);
    lt.stop();
    lt.join(5.0);
    return py::make_tuple(result, lt.loop.attr("is_closed")(), lt.alive());
}

py::tuple start_loop_thread(std::string name) {
    kx::LoopThread lt = kx::LoopThread::start(name);
    return py::make_tuple(lt.loop, lt.thread);
}

py::object wait_future(py::object future, std::optional<double> timeout) { return kx::wait_future(future, timeout); }

void raise_with_context(py::object exc, py::object context) { kx::raise_with_context(exc, context); }

// kx::chain_links as a list, the walk named by `follow` ("raised", "shown", "contexts").
py::list chain_links(py::object exc, std::string follow) {
    kx::Chain how = follow == "shown"      ? kx::Chain::Shown
                    : follow == "contexts" ? kx::Chain::Contexts
                                           : kx::Chain::Raised;
    py::list out;
    for (const py::object& link : kx::chain_links(exc, how)) out.append(link);
    return out;
}

py::object make_class(std::string name, py::tuple bases) {
    py::object cls = kx::make_class(name.c_str(), py::str("kestrix._probe"), bases);
    kx::def_method(cls, "describe",
                   [](py::object self) { return py::str("{}!").format(self.attr("__class__").attr("__name__")); });
    return cls;
}

py::object lookup(std::string module, std::string name) { return kx::global(module.c_str(), name.c_str()); }

// A seam no module publishes: whether seam_if_present finds it under `name`, or what it raises.
struct UnpublishedSeam {};
bool seam_present(std::string name) { return kx::seam_if_present<UnpublishedSeam>(name.c_str()) != nullptr; }

}  // namespace

PYBIND11_MODULE(_probe, m) {
    m.doc() = "bridge probes for tests";
    kx::init_runtime();
    kx::def_coro(m, "await_it", &await_it);
    kx::def_coro(m, "sleep_retry", &sleep_retry, py::arg("sleep_for"), py::arg("limit"), py::arg("attempts") = 1);
    kx::def_coro(m, "outer_wait", &outer_wait);
    kx::def_coro(m, "record_cancel", &record_cancel);
    kx::def_coro(m, "raise_cpp", &raise_cpp);
    kx::def_coro(m, "raise_value_error", &raise_value_error);
    kx::def_coro(m, "catch_python", &catch_python);
    kx::def_coro(m, "count_down", &count_down);
    kx::def_coro(m, "nested_sleep", &nested_sleep);
    kx::def_coro(m, "chain", &chain);
    kx::def_coro(m, "add", &add, "Add two values, without suspending.");
    kx::def_coro(m, "make_pair", &make_pair);
    kx::def_coro(m, "stop_iteration", &stop_iteration);

    py::object counter = kx::make_class("Counter", m.attr("__name__"),
                                        py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    kx::def_coro_method(counter, "bump", &counter_bump);
    kx::def_method(counter, "scale", &counter_scale, py::arg("factor"), py::kw_only(), py::arg("offset") = 0,
                   "value * factor + offset");
    m.attr("Counter") = counter;

    m.def("live_frames", &kx::live_frames);
    m.def("run_in_loop_thread", &run_in_loop_thread);
    m.def("start_loop_thread", &start_loop_thread);
    m.def("wait_future", &wait_future, py::arg("future"), py::arg("timeout") = py::none());
    m.def("raise_with_context", &raise_with_context);
    m.def("chain_links", &chain_links, py::arg("exc"), py::arg("follow") = "raised");
    m.attr("CHAIN_LIMIT") = kx::CHAIN_LIMIT;
    m.def("make_class", &make_class);
    m.def("lookup", &lookup);
    m.def("seam_present", &seam_present);
}
