// loop_thread.hpp: event loops on daemon threads, thread-safe submission, and waits that let Ctrl-C through.
#pragma once

#include <optional>
#include <string>

#include "runtime/pybind.hpp"

namespace kx {

// An asyncio event loop running forever on its own daemon Python thread.
// The thread closes its loop when run_forever returns: nobody else may close a
// loop that is still running.
struct LoopThread {
    py::object loop;
    py::object thread;

    // Starts a daemon thread named `name` that runs `loop` (a fresh loop when empty) and
    // returns once the loop runs. The thread calls run_loop_function()(loop, started), or,
    // when `target` is given, target(started): a Python callable that calls
    // run_loop_function() with its loop and `started` (a method of the loop's owner).
    KX_API static LoopThread start(const std::string& name, py::object loop = py::object(),
                                   py::object target = py::object());
    // A view of a loop and thread held elsewhere; None in either reads as absent.
    KX_API static LoopThread of(py::handle loop, py::handle thread);

    // Asks the loop to stop (thread-safe; a no-op once the loop is closed).
    KX_API void stop() const;
    // Waits for the thread to end; false when the time limit passed first. It waits in C++ (the
    // thread's liveness polled with the GIL released), not in Thread.join, whose own GIL
    // acquisition would unwind the caller's C++ frames if the interpreter ends the caller.
    KX_API bool join(std::optional<double> timeout) const;
    KX_API bool alive() const;
    // True when called from this loop's own thread.
    KX_API bool on_loop_thread() const;
};

// The Python function `run_loop(loop, started=None)` that loop threads run:
// sets `loop` as the thread's loop, runs it forever and, once it stops, cancels
// and gathers the tasks left, shuts down async generators and closes the loop.
// It is Python on purpose: at interpreter exit a daemon thread that wakes up
// is ended by forced unwinding from inside the GIL acquisition, and a C++
// frame at the bottom of its stack would run py::object destructors without
// the GIL while the main thread finalises (a crash seen in tests). Use it (or
// a Python function calling it) as the target of every loop thread.
KX_API py::object run_loop_function();

// PyEval_RestoreThread(ts), for every wait that let go of the GIL. At interpreter exit the GIL
// acquisition ends a daemon thread by forced unwinding; through C++ frames that would run
// py::object destructors without the GIL while the main thread finalises (seen as a SIGSEGV at
// exit). A thread that the interpreter ends here is parked for good instead: nothing above it
// runs again, and the process exit takes it with it. Never call it from a destructor that must
// finish; the waits call it as a plain statement.
KX_API void restore_thread(PyThreadState* ts);

// Sleeps `seconds` with the GIL released (restore_thread on the way back), without running Python
// code: time.sleep called from C++ would be ended at exit by unwinding through the caller.
KX_API void sleep_released(double seconds);

// asyncio.run_coroutine_threadsafe(coro, loop): a concurrent future.
KX_API py::object submit(py::object coro, py::handle loop);

// Waits until a concurrent future is done, or `timeout` seconds pass (no limit when
// empty), with the GIL released; true when it is done. The future is left alone:
// neither cancelled at the time limit nor read. A KeyboardInterrupt on the main thread
// propagates.
KX_API bool wait_done(py::object future, std::optional<double> timeout);

// Waits for a concurrent future with the GIL released and returns its result
// (raising its exception). The main thread still gets KeyboardInterrupt: the
// future is cancelled and the interrupt propagates. With a time limit, the
// future is cancelled and TimeoutError is raised when it passes.
KX_API py::object wait_future(py::object future, std::optional<double> timeout);

// submit + wait_future.
inline py::object run_sync(py::object coro, py::handle loop, std::optional<double> timeout) {
    return wait_future(submit(std::move(coro), loop), timeout);
}

}  // namespace kx
