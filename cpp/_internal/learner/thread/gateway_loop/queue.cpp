// queue.cpp: the gateway's request queue.
//
// The batching loop is the queue's one consumer, on the gateway loop. An asyncio.Queue would cost a
// Python coroutine, a getter future and a running-loop lookup per request; here an item is a deque
// entry, and only an idle consumer waits on a future, which the next put settles.
//
// Hazard: a consumer cancelled while it waits leaves a cancelled future behind: a put settles only a
// waiter still pending.
#include "queue.hpp"

#include <utility>

#include "names.hpp"
#include "runtime/objects.hpp"

namespace kx::gateway {

void RequestQueue::put_nowait(py::object item) {
    items_.push_back(std::move(item));
    wake();
}

void RequestQueue::wake() {
    if (waiter_ && !waiter_.is_none()) {
        py::object w = std::exchange(waiter_, py::none());
        if (!kx::truthy(w.attr(KX_NAME("done"))())) w.attr(KX_NAME("set_result"))(py::none());
    }
}

py::object RequestQueue::get_nowait() {
    if (items_.empty()) {
        PyErr_SetNone(kx::global("asyncio", "QueueEmpty").ptr());
        throw py::error_already_set();
    }
    py::object item = std::move(items_.front());
    items_.pop_front();
    return item;
}

py::object RequestQueue::waiter(py::handle loop) {
    waiter_ = loop.attr(KX_NAME("create_future"))();
    return waiter_;
}

void define_request_queue(py::module_& m) {
    py::class_<RequestQueue>(m, "_RequestQueue", "The env gateway's request queue (its batching loop takes from it).")
        .def(py::init<>())
        .def("put_nowait", &RequestQueue::put_nowait, py::arg("item"))
        .def("get_nowait", &RequestQueue::get_nowait)
        .def("qsize", &RequestQueue::qsize)
        .def("empty", &RequestQueue::empty);
}

}  // namespace kx::gateway
