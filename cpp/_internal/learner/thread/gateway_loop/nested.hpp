// nested.hpp: a request made on a thread that is already inside one (nested.cpp).
//
// Finalizers run on whatever thread the garbage collector happens to run on, in the middle of
// whatever that thread does: an allocation while a training thread reads its own reply (the direct
// exchange) runs a dropped vector environment's __del__, whose close makes a second request on the
// thread that alone can finish the first. Waiting there waits for ever: the loop wants its
// connection back from the very thread that waits for the loop. Signal handlers and weakref
// callbacks arrive the same way. So, with the GIL:
// - a thread marks itself inside a request for as long as it waits for one (Inside);
// - the collector marks the thread it runs on for the length of a collection (a gc callback);
// - a close made on a marked thread, or on a gateway's own loop thread, is sent without waiting
//   for its reply (inside a request: once that request is done; nothing of it is read, as a close's
//   reply is never read); any other request made inside a request is refused at once.
//
// Layering: beside the submission (submit.cpp), which calls it; it posts through the gateway's own
// coroutine method and includes only names.hpp below gateway.hpp.
#pragma once

#include "runtime/pybind.hpp"

namespace kx::gateway {

// Marks this thread as inside a request for its scope (nested). Made and destroyed with the GIL.
class Inside {
public:
    Inside();
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    unsigned long ident_;
};

enum class Nested {
    NO,        // an ordinary request: carried out and waited for as usual
    UNWAITED,  // a close that must not wait here: send_unwaited
    REFUSED,   // any other request inside a request: refuse_nested
};

// What a request of `fields` (its `type` among them) for `gateway` made on this thread now is.
Nested nested_request(py::handle gateway, py::handle fields);
// True while this thread is inside a request.
bool inside_request();
// Queues the close on the gateway's loop and returns at once; a gateway that takes no more
// requests has nothing left to close (the session's end closes what its env runners hold).
void send_unwaited(py::handle gateway, py::handle runner_index, py::handle env_number, py::handle fields);
// Run by the gateway's loop for send_unwaited: makes the close's coroutine and starts it as a task
// whose outcome nobody reads.
void start_unwaited(py::object gateway, py::object runner_index, py::object env_number, py::dict fields);
// A done callback that reads a task's outcome and drops it.
void drop_outcome(py::object task);
// A close made inside a request: kept, and sent without waiting once this thread's outermost
// request is done; on any other thread (a collection on a loop thread) sent at once.
void defer_or_send(py::handle gateway, py::handle runner_index, py::handle env_number, py::handle fields);
// Raises the refusal of a request made inside another, as the submission raises its failures.
[[noreturn]] void refuse_nested();
// Registers the collector's marking of its thread (a gc callback), once.
void define_nested(py::module_& m);

}  // namespace kx::gateway
