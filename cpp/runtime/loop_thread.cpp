// loop_thread.cpp: event-loop threads and waits on concurrent futures.
#include "runtime/loop_thread.hpp"

#include <cxxabi.h>
#include <pybind11/eval.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/coro.hpp"

namespace kx {
namespace {

// Target of a loop thread: own the loop, run it, close it when it stops.
// It is Python on purpose. At interpreter exit a daemon thread that wakes up is
// ended by forced unwinding from inside the GIL acquisition; a C++ frame on
// that stack would run py::object destructors without the GIL while the main
// thread finalises (a crash seen in tests). Python frames unwind cleanly.
constexpr const char* RUN_LOOP_SOURCE = R"(
def run_loop(loop, started=None):
    """Run `loop` forever on this thread; when it stops, cancel and gather what is left, then close it."""
    import asyncio
    asyncio.set_event_loop(loop)
    if started is not None:
        loop.call_soon(started.set)
    try:
        loop.run_forever()
    finally:
        # Callbacks that other threads posted before the stop run in these last turns, and may start tasks: each
        # round cancels and gathers what is left, so that no task is dropped with the loop before its first step.
        for _ in range(8):
            pending = [task for task in asyncio.all_tasks(loop) if not task.done()]
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            if all(task.done() for task in asyncio.all_tasks(loop)):
                break
        loop.close()
)";

}  // namespace

py::object run_loop_function() {
    static PyObject* fn = nullptr;  // leaked on purpose, like every cached Python object
    if (!fn) {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        py::exec(RUN_LOOP_SOURCE, ns);
        fn = py::object(ns["run_loop"]).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(fn);
}

namespace {

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// How often a waiting main thread looks for a pending signal (Ctrl-C).
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(50);

}  // namespace

void restore_thread(PyThreadState* ts) {
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this daemon thread (it holds neither the GIL nor the GIL's
        // mutex here). Unwinding on would run destructors of Python objects without the GIL;
        // parked, the thread ends with the process.
        for (;;) ::pause();
    }
}

void sleep_released(double seconds) {
    PyThreadState* ts = PyEval_SaveThread();
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    restore_thread(ts);
}

LoopThread LoopThread::start(const std::string& name, py::object loop, py::object target) {
    init_runtime();
    py::module_ threading = py::module_::import("threading");
    LoopThread lt;
    lt.loop = loop ? loop : py::object(py::module_::import("asyncio").attr("new_event_loop")());
    py::object started = threading.attr("Event")();
    py::object body = target ? target : run_loop_function();
    py::tuple args = target ? py::tuple(py::make_tuple(started)) : py::tuple(py::make_tuple(lt.loop, started));
    lt.thread = threading.attr("Thread")(py::arg("target") = body, py::arg("args") = args, py::arg("name") = name,
                                         py::arg("daemon") = true);
    lt.thread.attr("start")();
    started.attr("wait")();
    return lt;
}

LoopThread LoopThread::of(py::handle loop, py::handle thread) {
    LoopThread lt;
    if (loop && !loop.is_none()) lt.loop = py::reinterpret_borrow<py::object>(loop);
    if (thread && !thread.is_none()) lt.thread = py::reinterpret_borrow<py::object>(thread);
    return lt;
}

void LoopThread::stop() const {
    if (!loop || loop.attr("is_closed")().cast<bool>()) return;
    try {
        loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    } catch (py::error_already_set& e) {
        // Closed between the test and the call: nothing left to stop.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

bool LoopThread::join(std::optional<double> timeout) const {
    if (!thread) return true;
    if (on_loop_thread()) return false;  // a thread cannot wait for itself
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (timeout) {
        deadline = clock::now() +
                   std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::max(*timeout, 0.0)));
    }
    // Short polls first, so a thread that ends at once is joined at once.
    double poll = 0.001;
    while (alive()) {
        double pause = poll;
        if (deadline) {
            double left = std::chrono::duration<double>(*deadline - clock::now()).count();
            if (left <= 0) return false;
            pause = std::min(pause, left);
        }
        sleep_released(pause);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        poll = std::min(poll * 2, 0.02);
    }
    // Ended: Thread.join does its own bookkeeping now without waiting.
    thread.attr("join")(py::float_(0.0));
    return true;
}

bool LoopThread::alive() const { return thread && thread.attr("is_alive")().cast<bool>(); }

bool LoopThread::on_loop_thread() const {
    if (!thread) return false;
    py::object current = py::module_::import("threading").attr("current_thread")();
    return current.is(thread);
}

py::object submit(py::object coro, py::handle loop) {
    static PyObject* rcts = py::object(py::module_::import("asyncio").attr("run_coroutine_threadsafe"))
                                .release()
                                .ptr();  // leaked on purpose
    return py::reinterpret_borrow<py::object>(rcts)(std::move(coro), loop);
}

bool wait_done(py::object future, std::optional<double> timeout) {
    if (future.attr("done")().cast<bool>()) return true;
    auto waiter = std::make_shared<Waiter>();
    future.attr("add_done_callback")(py::cpp_function([waiter](py::object) {
        {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->done = true;
        }
        waiter->cv.notify_all();
    }));
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (timeout) {
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(*timeout < 0 ? 0.0 : *timeout));
    }
    for (;;) {
        bool done;
        // Explicit save/restore rather than an RAII guard: at interpreter exit a
        // daemon thread is ended inside PyEval_RestoreThread by forced unwinding,
        // which must not start in a (noexcept) destructor.
        PyThreadState* ts = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(waiter->mutex);
            auto until = clock::now() + SIGNAL_POLL;
            if (deadline && *deadline < until) until = *deadline;
            waiter->cv.wait_until(lock, until, [&] { return waiter->done; });
            done = waiter->done;
        }
        restore_thread(ts);
        if (done) return true;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (deadline && clock::now() >= *deadline) return false;
    }
}

py::object wait_future(py::object future, std::optional<double> timeout) {
    bool done;
    try {
        done = wait_done(future, timeout);
    } catch (py::error_already_set&) {
        future.attr("cancel")();  // interrupted: nobody waits for it any more
        throw;
    }
    if (!done) {
        future.attr("cancel")();
        PyErr_SetString(PyExc_TimeoutError, "the operation did not finish within its time limit");
        throw py::error_already_set();
    }
    return future.attr("result")();
}

}  // namespace kx
