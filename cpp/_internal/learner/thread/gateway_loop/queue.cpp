// queue.cpp: the gateway's request queue, and the selector that answers the doorbell in the loop's own turn.
//
// The batching loop is the queue's one consumer, on the gateway loop. An asyncio.Queue would cost a
// Python coroutine, a getter future and a running-loop lookup per request; here an item is a deque
// entry, and only an idle consumer waits on a future, which the next put settles.
//
// The selector watches the doorbell itself: when the wait returns with the doorbell rung, the posted
// requests are queued right there, before the loop picks the callbacks of this turn, so the
// batching loop runs in the same turn instead of one turn later (a reader callback is only run in
// the turn it was found, and what it wakes in the next).
//
// Hazards:
// - A consumer cancelled while it waits leaves a cancelled future behind: a put settles only a
//   waiter still pending.
// - A failure while the doorbell is answered must not end the loop (a reader callback's failure
//   would only be reported): it is handed to the loop's exception handler.
#include "gateway.hpp"

#include "runtime/objects.hpp"

#include <utility>

namespace kx::gateway {

void RequestQueue::put_nowait(py::object item) {
    items_.push_back(std::move(item));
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

py::object gateway_select(py::object selector, py::object timeout) {
    py::object wake = selector.attr(KX_NAME("wake"));
    if (!wake.is_none()) wake();
    py::object ready = g_module("_select")(selector, timeout);
    py::object gateway = selector.attr(KX_NAME("gateway"));
    if (gateway.is_none() || !PyList_CheckExact(ready.ptr())) return ready;
    py::object bell = selector.attr(KX_NAME("bell"));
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
