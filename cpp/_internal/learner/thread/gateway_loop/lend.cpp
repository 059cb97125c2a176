// lend.cpp: the lent connection's descriptors: made with the lend, closed with it, and the wake-up
// the loop writes to have a driver give the connection back at once.
//
// Layering: the body of lend.hpp; like it, nothing of the module above doorbell.hpp.
//
// Hazard: a driver waits on the wake-up descriptor without the GIL, so it lives as long as the
// Lend itself (the gateway's `_lend` holds it); an eventfd where there is one, else a pipe whose
// two ends are both closed here.
#include "lend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace kx::gateway {

Lend::Lend() {
#if defined(__linux__)
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
    int fds[2];
    if (::pipe(fds) == 0) {
        wake_fd = fds[0];
        wake_write_fd = fds[1];
        for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#endif
    if (wake_fd < 0) throw std::runtime_error("no descriptor for the gateway's lend");
}

Lend::~Lend() {
    if (fd >= 0) ::close(fd);
    if (wake_write_fd >= 0 && wake_write_fd != wake_fd) ::close(wake_write_fd);
    if (wake_fd >= 0) ::close(wake_fd);
}

void Lend::wake() {
    const uint64_t one = 1;
    int target = wake_write_fd >= 0 ? wake_write_fd : wake_fd;
    (void)!::write(target, &one, sizeof one);
}

}  // namespace kx::gateway
