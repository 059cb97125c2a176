// queue.hpp: the gateway's request queue, between the loop that fills it and the batching loop.
#pragma once

#include <cstddef>
#include <deque>

#include "runtime/pybind.hpp"

namespace kx::gateway {

// The gateway's request queue (queue.cpp): filled on the loop, emptied by the batching loop.
class RequestQueue {
public:
    void put_nowait(py::object item);
    // Wakes an idle consumer without an item.
    void wake();
    // The oldest item; asyncio.QueueEmpty when there is none.
    py::object get_nowait();
    size_t qsize() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // A future of `loop` that the next put settles (the consumer's wait while the queue is empty).
    py::object waiter(py::handle loop);

private:
    std::deque<py::object> items_;
    py::object waiter_;
};

// Binds _RequestQueue.
void define_request_queue(py::module_& m);

}  // namespace kx::gateway
