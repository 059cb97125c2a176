// direct.cpp: a process worker's request carried out on its own thread, on its relay socket, without
// running the worker's event loop.
//
// A process worker (a SubprocVecEnv or AsyncVectorEnv child, a Ray env runner) owns its event loop and
// runs it only while it waits for a reply. Running it for each request costs far more than the request:
// a task, its steps, the selector's turns, the library's futures, hundreds of microseconds of
// interpreter time per environment step. While the loop has nothing of its own to do, the request is
// written here straight to a duplicate of the relay socket's descriptor and its reply read from it,
// as the trainer's training threads do with their gateway's connection (relay_link/borrow.hpp); the
// loop's exchange stays the way of everything else.
//
// The socket is borrowed for one request at a time and always given back, with every byte read past
// the reply, before this returns: the connection's library reads an unbroken byte stream and, at the
// next turn of the loop, whatever came meanwhile.
//
// Hazards this file guards against:
// - The loop's own work starved: a keepalive ping, the library's timers, callbacks made ready by bytes
//   given back. The loop is passed over only while nothing of it is ready and its next timer is not
//   due; the wait for a reply ends by that timer, and the exchange then goes on on the loop.
// - Whatever is not a plain reply (a ping, a pong, a close, a notice, a reply that does not read, the end
//   of the stream, a wait past the Communicator's reply check or the request's time limit): the socket
//   goes back with the request out, and the loop's exchange waits for its reply (await_reply) as if it
//   had sent it, healing the connection, sending it again under its id, or failing it with the runner
//   named, as ever. Errors are therefore always the loop's own.
// - A write that stopped part-way: the request goes to the loop with no time left, which heals the
//   connection and sends it again.
// - Ctrl-C on a main thread: looked for while it waits; the socket goes back, then it is raised, and
//   the reply that may still come is dropped by its request id.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "_internal/relay_link/borrowed_io.hpp"
#include "_internal/request_ids.hpp"
#include "_internal/transport/seam.hpp"
#include "runtime/capsules.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settings.hpp"
#include "runtime/time_limit.hpp"
#include "worker.hpp"

namespace kx::worker {

namespace {

using Clock = std::chrono::steady_clock;

const relay::Borrow& borrow() { return kx::seam<relay::Borrow>(relay::BORROW_CAPSULE); }
const transport::RelaySeam& seam() { return kx::seam<transport::RelaySeam>(transport::SEAM_CAPSULE); }

Clock::time_point after(double seconds) {
    if (!std::isfinite(seconds) || seconds > 1e9) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool on_main_thread() {
    static const unsigned long main_ident =
        py::cast<unsigned long>(kx::global("threading", "main_thread")().attr("ident"));
    return PyThread_get_thread_ident() == main_ident;
}

// Seconds the worker's idle loop may go unrun: 0 when a callback of it is ready or a timer due, +inf
// with no timer; empty when its queues cannot be read (a loop other than asyncio's own), which takes
// every request the loop's way.
std::optional<double> loop_free_for(const py::object& loop) {
    py::object ready = kx::getattr_or(loop, KX_NAME("_ready"), py::none());
    py::object scheduled = kx::getattr_or(loop, KX_NAME("_scheduled"), py::none());
    if (ready.is_none() || !PyList_Check(scheduled.ptr())) return std::nullopt;
    if (PyObject_Length(ready.ptr()) != 0) {
        PyErr_Clear();
        return 0.0;
    }
    if (PyList_GET_SIZE(scheduled.ptr()) == 0) return std::numeric_limits<double>::infinity();
    // The heap's first timer is the earliest (a cancelled one too: the loop's turn drops it).
    py::handle first = PyList_GET_ITEM(scheduled.ptr(), 0);
    double when = py::cast<double>(first.attr(KX_NAME("when"))());
    double now = py::cast<double>(loop.attr(KX_NAME("time"))());
    return std::max(0.0, when - now);
}

// The bytes a thread reads from its borrowed socket: kept from request to request (a reply's buffer
// made anew each time would be mapped and unmapped by the allocator at every step).
relay::ReadBuffer& thread_buffer() {
    thread_local relay::ReadBuffer buffer;
    buffer.clear();
    return buffer;
}

// Marks the worker's socket as this thread's while a direct exchange has it: another thread finds it
// taken and neither goes direct beside it nor runs the loop (wait_for_direct_exchange).
struct OutMark {
    py::handle self;
    explicit OutMark(py::handle worker) : self(worker) {
        self.attr(KX_NAME(DIRECT_OUT_ATTR)) = py::int_(PyThread_get_thread_ident());
    }
    ~OutMark() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);  // a Ctrl-C on its way out stays the one raised
        if (PyObject_SetAttrString(self.ptr(), DIRECT_OUT_ATTR, Py_None) < 0) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
};

// True while another thread's direct exchange has the worker's socket.
bool taken_by_another(py::handle self) {
    py::object out = kx::getattr_or(self, KX_NAME(DIRECT_OUT_ATTR), py::none());
    return !out.is_none() && py::cast<unsigned long>(out) != PyThread_get_thread_ident();
}

// The socket lent for one request, given back on every way out, with the bytes read past what was taken.
struct Borrowed {
    py::object ws;
    int fd = -1;
    size_t limit = 0;
    relay::ReadBuffer& buf = thread_buffer();
    relay::ReplyTaker taker{borrow()};

    ~Borrowed() { give_back(); }
    void give_back() {
        if (fd < 0) return;
        fd = -1;  // the socket's own descriptor: the connection keeps it
        taker.close();
        size_t from = taker.rest_from();
        borrow().give_back_idle(ws.ptr(), std::string_view(buf.data() + from, buf.size() - from));
    }
};

enum class Waited { ENDED, TIME, INTERRUPTED };

// Reads the socket until the taker has ended or `until`. With the GIL on entry and exit, without it
// while it waits; a main thread looks for Ctrl-C every SIGNAL_POLL.
Waited read_reply(Borrowed& b, PyObject* rid, Clock::time_point until, bool main) {
    for (;;) {
        b.taker.take(b.buf, b.limit, rid);
        if (b.taker.ended) return Waited::ENDED;
        Clock::time_point wake = until;
        if (main) wake = std::min(wake, after(DIRECT_SIGNAL_POLL));
        int got = 0;
        PyThreadState* ts = PyEval_SaveThread();
        // Waits first: a reply is never there yet right after its request went out.
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
            pollfd p{b.fd, POLLIN, 0};
            int rc = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1000)));
            bool failed = rc < 0 && errno != EINTR;
            if (rc != 0 || left < 0) got = relay::read_some(b.fd, b.buf);
            if (got != 0 || left < 0 || failed) break;
        }
        kx::restore_thread(ts);
        if (got < 0) return Waited::ENDED;  // the end of the stream, or a failed socket: the connection's to learn
        if (got > 0) continue;
        if (main && PyErr_CheckSignals() != 0) return Waited::INTERRUPTED;
        if (Clock::now() >= until) return Waited::TIME;
    }
}

}  // namespace

void wait_for_direct_exchange(py::handle self, double seconds) {
    Clock::time_point until = after(seconds);
    while (taken_by_another(self) && Clock::now() < until) kx::sleep_released(0.001);
}

DirectExchange direct_exchange(py::handle self, py::handle payload) {
    DirectExchange out;
    if (kx::setting_off(relay::DIRECT_EXCHANGE_VAR) || !kx::truthy(self.attr(KX_NAME("owns_loop")))) return out;
    if (taken_by_another(self)) return out;  // the loop's way, which waits for it
    py::object loop = self.attr(KX_NAME("loop"));
    if (kx::truthy(loop.attr(KX_NAME("is_running"))()) || kx::truthy(loop.attr(KX_NAME("is_closed"))())) return out;
    std::optional<double> free_for = loop_free_for(loop);
    if (!free_for || *free_for <= 0) return out;
    // The connection the Communicator uses now; the lend checks that it is plainly open.
    py::object comm = self.attr(KX_NAME("comm"));
    auto [sock, ws] = seam().current_relay(comm);
    if (!ws) return out;

    py::dict msg = payload_copy(payload);
    std::optional<double> check = seam().reply_check_interval();
    OutMark mark(self);  // made first: its end comes after the socket is given back
    Borrowed b;
    b.fd = borrow().lend_idle(ws.ptr(), &b.limit);
    if (b.fd < 0) return out;
    b.ws = ws;
    Clock::time_point started = Clock::now();
    py::object rid = comm.attr(KX_NAME("stamp_rid"))(msg);
    std::optional<double> limit = wire::stamped_limit(msg);
    Clock::time_point deadline = limit ? after(*limit) : Clock::time_point::max();
    std::vector<py::object> frames;
    int built = borrow().frames(msg.ptr(), &frames);
    if (built <= 0) {
        // The loop's exchange packs it again and meets the same failure, with its own words.
        if (built < 0) PyErr_Clear();
        return out;
    }
    out.sent = msg;
    out.sent_on = sock;
    if (!relay::write_frames(b.fd, frames, deadline)) {
        out.left = limit ? py::object(py::float_(0.0)) : py::object(py::none());
        return out;
    }
    Clock::time_point until = std::min({deadline, check ? after(*check) : Clock::time_point::max(), after(*free_for)});
    Waited waited = read_reply(b, rid.ptr(), until, on_main_thread());
    if (b.taker.reply) {
        self.attr(KX_NAME(DIRECT_ANSWERED_ATTR)) = py::int_(self.attr(KX_NAME(DIRECT_ANSWERED_ATTR))) + py::int_(1);
        out.reply = std::move(b.taker.reply);
        return out;
    }
    b.give_back();
    if (waited == Waited::INTERRUPTED) throw py::error_already_set();
    double spent = std::chrono::duration<double>(Clock::now() - started).count();
    out.left = limit ? py::object(py::float_(std::max(0.0, *limit - spent))) : py::object(py::none());
    return out;
}

}  // namespace kx::worker
