// link.cpp: the gateway's request calls for other modules' C++, published as the module's capsule.
#include "link.hpp"

#include "gateway.hpp"
#include "nested.hpp"
#include "rounds.hpp"
#include "runtime/objects.hpp"

namespace kx::gateway {

namespace {

py::object post(py::handle gateway, py::handle runner_index, py::handle env_number, py::dict fields) {
    return post_from_caller(py::reinterpret_borrow<py::object>(gateway),
                            py::reinterpret_borrow<py::object>(runner_index),
                            py::reinterpret_borrow<py::object>(env_number), py::reinterpret_borrow<py::kwargs>(fields));
}

py::list wait(py::list handoffs, py::object timeout) { return wait_requests(std::move(handoffs), std::move(timeout)); }

// A vector call made while this thread waits for another reply (a finalizer, a signal handler) is
// refused: its rounds would wait for the connection this thread holds (nested.hpp).
py::list together(py::handle owner, py::list jobs) {
    if (inside_request()) refuse_nested();
    Inside inside;
    return run_together(owner, std::move(jobs));
}

py::object wait_bound() {
    std::optional<double> bound = request_wait_bound();
    return bound ? py::object(py::float_(*bound)) : py::object(py::none());
}

// Lives as long as the process: the capsule hands out its address.
const Link LINK{&gone, &post, &wait, &together, &end_together, &wait_bound};

}  // namespace

void publish_link(py::module_& m) { m.attr(LINK_ATTR) = py::capsule(&LINK, LINK_CAPSULE); }

}  // namespace kx::gateway
