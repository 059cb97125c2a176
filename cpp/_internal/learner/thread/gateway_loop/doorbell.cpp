// doorbell.cpp: how a training thread wakes the gateway loop: requests posted with the GIL held, the wake-up
// written after the GIL is released.
//
// call_soon_threadsafe writes its wake-up byte while the calling thread still holds the GIL; the
// woken loop thread then takes the GIL at once, and the training thread has to win it back
// before it can go to sleep: two hand-overs of the GIL, each a context switch, on every step.
// Here the training thread posts its request under the GIL, releases it, and only then writes
// to a descriptor the loop watches (through the gateway's selector, or add_reader on a loop built
// otherwise): the loop thread finds the GIL free. The way back is the same: the settled threads
// are woken by the selector right before the loop waits again, once the loop lets go of the GIL.
// Answering the doorbell is the selector's (selector.cpp), which open_doorbell hands it to.
//
// Layering: the body of doorbell.hpp; of the module it includes only that and gateway.hpp's names.
//
// Hazards:
// - A request posted after the loop took the inbox must not be left there: the bell is reset
//   before the inbox is taken, so a post after the reset writes a new wake-up; and the descriptor
//   is drained before the reset, or a ring between the reset and the drain would leave the bell
//   marked rung with no wake-up pending, and every later post unseen.
// - The descriptor must not be closed while a training thread may still write to it: it lives
//   as long as the Doorbell, and every ringing thread holds a reference to it.
#include "doorbell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "names.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace kx::gateway {

Doorbell::Doorbell() {
#if defined(__linux__)
    read_fd_ = write_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (read_fd_ < 0) throw_os_error();
#else
    int fds[2];
    if (::pipe(fds) < 0) throw_os_error();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
}

Doorbell::~Doorbell() {
    if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
}

void Doorbell::throw_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void Doorbell::post(py::object record, py::object key, py::object handoff) {
    inbox_.push_back(Posted{std::move(record), std::move(key), std::move(handoff)});
}

void Doorbell::ring() {
    if (rung_.exchange(true)) return;  // a wake-up is on its way and will find this post
    nudge();
}

void Doorbell::nudge() {
    rung_.store(true);
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(write_fd_, &one, WAKE_BYTES);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the descriptor is full of wake-ups already. Nothing else can fail on a descriptor we own.
}

std::deque<Doorbell::Posted> Doorbell::take() {
    // Drained before the reset: a ring that finds the bell reset always writes after the drain, so
    // its post never waits behind a `rung_` left set with nothing in the descriptor.
#if defined(__linux__)
    uint64_t count;  // one read takes an eventfd's whole count
    (void)!::read(read_fd_, &count, sizeof count);
#else
    uint64_t drained[DRAIN_CHUNK];
    while (::read(read_fd_, drained, sizeof drained) > 0) {
    }
#endif
    rung_.store(false);
    ++answered;
    return std::exchange(inbox_, {});
}

void open_doorbell(py::object self) {
    py::object loop = self.attr("loop");
    try {
        auto bell = std::make_shared<Doorbell>();
        py::object bell_object = py::cast(bell);
        py::object selector = kx::getattr_or(self, "_selector", py::none());
        if (!selector.is_none()) {
            // The gateway's own selector: it answers the doorbell in the turn that finds it rung,
            // and wakes the deferred threads before each wait.
            selector.attr("gateway") = self;
            selector.attr("bell") = bell_object;
            selector.attr("register")(bell->fileno(), kx::global("selectors", "EVENT_READ"), bell_object);
            self.attr("_defer_wakes") = true;
        } else {
            // A loop built otherwise: a reader callback, and threads woken at once.
            loop.attr("add_reader")(bell->fileno(), g_module("_answer_doorbell"), self);
        }
        self.attr("_doorbell") = bell_object;
    } catch (py::error_already_set& e) {
        // A loop without add_reader (NotImplementedError), or no descriptor to be had: the
        // training threads wake the loop with call_soon_threadsafe instead.
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("_doorbell") = py::none();
    }
}

void define_doorbell(py::module_& m) {
    py::class_<Doorbell, std::shared_ptr<Doorbell>>(m, "_Doorbell", "Wakes a gateway loop from a training thread.")
        .def("fileno", &Doorbell::fileno)
        .def_readonly("answered", &Doorbell::answered, "Times the loop answered the doorbell.");
    m.def("_open_doorbell", &open_doorbell, "Give the gateway its doorbell (runs on the gateway thread).");
}

}  // namespace kx::gateway
