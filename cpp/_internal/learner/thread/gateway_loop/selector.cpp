// selector.cpp: the selector that answers the gateway's doorbell in the loop's own turn.
//
// The selector watches the doorbell itself: when the wait returns with the doorbell rung, the posted
// requests are queued right there, before the loop picks the callbacks of this turn, so the
// batching loop runs in the same turn instead of one turn later (a reader callback is only run in
// the turn it was found, and what it wakes in the next).
//
// Answering the doorbell (answer_doorbell) lives here too: it is the selector's in the turn that finds
// the doorbell rung, and a reader callback's on a loop built otherwise (doorbell.cpp registers it).
//
// Layering: on top of the parts, beside the submission (selector.hpp): the answer takes back a
// connection a driving thread handed back, then queues what was posted.
//
// Hazard: a failure while the doorbell is answered must not end the loop (a reader callback's failure
// would only be reported): it is handed to the loop's exception handler.
#include "selector.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

#include "doorbell.hpp"
#include "drive.hpp"
#include "gateway.hpp"
#include "queue.hpp"
#include "runtime/coro.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#if defined(__linux__)
#include <sys/epoll.h>

#include <cerrno>
#endif

namespace kx::gateway {

namespace {

#if defined(__linux__)
// EpollSelector.select's timeout rule: None waits without limit, a limit is rounded up to the next
// millisecond (epoll's resolution), so that the wait lasts at least as long as asked.
int epoll_milliseconds(py::handle timeout) {
    if (timeout.is_none()) return -1;
    double t = timeout.cast<double>();
    if (!(t > 0)) return 0;
    double ms = std::ceil(t * 1e3);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// The selector's own wait on its epoll, as EpollSelector.select does it, except that the deferred
// threads are woken once the GIL is let go. Empty when the selector does not wait on an epoll.
std::optional<py::object> epoll_select(py::handle selector, py::handle timeout,
                                       const std::vector<std::shared_ptr<Handoff>>& wakes) {
    py::object inner = kx::getattr_or(selector, KX_NAME("_selector"), py::none());
    // The type, looked up once: this runs on every turn of the gateway loop.
    static const py::handle epoll_type = kx::keep_forever(kx::global("select", "epoll"));
    if (!kx::is_instance(inner, epoll_type)) return std::nullopt;
    const int fd = inner.attr(KX_NAME("fileno"))().cast<int>();
    const int limit_ms = epoll_milliseconds(timeout);  // read with the GIL: the wait below has none
    int ms = limit_ms;
    const int max_events = std::max<int>(static_cast<int>(py::len(selector.attr(KX_NAME("_fd_to_key")))), 1);
    thread_local std::vector<epoll_event> events;
    events.resize(static_cast<size_t>(max_events));
    int n;
    int error = 0;
    {
        // Released and taken back by hand, not by a guard object: at interpreter exit taking the GIL
        // back ends this daemon thread, which must not happen inside a destructor.
        PyThreadState* unlocked = PyEval_SaveThread();
        for (const auto& h : wakes) h->notify();
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            n = ::epoll_wait(fd, events.data(), max_events, ms);
            if (n >= 0 || errno != EINTR) break;
            // Interrupted by a signal: wait again for what is left of the limit.
            if (ms > 0) {
                auto spent =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                ms = std::max<int>(0, limit_ms - static_cast<int>(spent.count()));
            }
        }
        if (n < 0) error = errno;
        kx::restore_thread(unlocked);
    }
    if (n < 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    py::list ready;
    if (n == 0) return ready;
    py::object key_from_fd = selector.attr(KX_NAME("_key_from_fd"));
    for (int i = 0; i < n; ++i) {
        const uint32_t got = events[static_cast<size_t>(i)].events;
        long mask = 0;
        if (got & ~static_cast<uint32_t>(EPOLLIN)) mask |= EVENT_WRITE;
        if (got & ~static_cast<uint32_t>(EPOLLOUT)) mask |= EVENT_READ;
        const int ready_fd = events[static_cast<size_t>(i)].data.fd;  // a packed field: copied out
        py::object key = key_from_fd(ready_fd);
        if (key.is_none()) continue;
        long wanted = key.attr(KX_NAME("events")).cast<long>();
        ready.append(py::make_tuple(key, py::int_(mask & wanted)));
    }
    return ready;
}
#endif

}  // namespace

void answer_doorbell(py::object self) {
    // A connection a training thread gave back comes first: its request was out before anything posted.
    take_returned(self);
    auto bell = py::cast<std::shared_ptr<Doorbell>>(self.attr("_doorbell"));
    std::deque<Doorbell::Posted> posted = bell->take();
    while (!posted.empty()) {
        Doorbell::Posted p = std::move(posted.front());
        posted.pop_front();
        try {
            enqueue_from_thread(self, std::move(p.record), std::move(p.key), std::move(p.handoff));
        }
        KX_RETHROW_FORCED_UNWIND
        catch (...) {
            // An interruption in the middle: what was not enqueued goes back for the next wake-up.
            for (auto it = posted.rbegin(); it != posted.rend(); ++it) bell->post_front(std::move(*it));
            bell->ring();
            throw;
        }
    }
}

py::object gateway_select(py::object selector, py::object timeout) {
    py::object bell = selector.attr(KX_NAME("bell"));
    // Held until this returns: a handoff may own the last reference to Python objects, and those
    // go with the GIL held.
    std::vector<std::shared_ptr<Handoff>> wakes;
    if (!bell.is_none()) wakes = bell.cast<Doorbell&>().take_wakes();
    py::object ready;
#if defined(__linux__)
    if (std::optional<py::object> waited = epoll_select(selector, timeout, wakes)) ready = std::move(*waited);
#endif
    if (!ready) {
        for (const auto& h : wakes) h->notify();
        ready = g_module("_select")(selector, timeout);
    }
    py::object gateway = selector.attr(KX_NAME("gateway"));
    if (gateway.is_none() || !PyList_CheckExact(ready.ptr())) return ready;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ready.ptr()); ++i) {
        py::handle pair = PyList_GET_ITEM(ready.ptr(), i);  // (key, events)
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) < 1) continue;
        py::object data = py::handle(PyTuple_GET_ITEM(pair.ptr(), 0)).attr(KX_NAME("data"));
        if (!data.is(bell)) continue;
        if (PySequence_DelItem(ready.ptr(), i) < 0) throw py::error_already_set();
        try {
            answer_doorbell(gateway);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::dict context;
            context["message"] = py::str(DOORBELL_FAILED);
            context["exception"] = e.value();
            gateway.attr(KX_NAME("loop")).attr("call_exception_handler")(context);
        }
        break;
    }
    return ready;
}

}  // namespace kx::gateway
