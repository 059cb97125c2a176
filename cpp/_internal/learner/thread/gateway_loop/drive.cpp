// drive.cpp: a training thread that alone has a request for its gateway carries it out itself: its
// worker connection, lent by the gateway loop while the loop is idle, takes the request's frames
// from this thread and gives the reply back to it, without a hop to the loop thread and back.
//
// The loop lends the socket when it waits for work with nothing in flight (lend_if_idle): reading
// paused, a duplicate descriptor for the driver. A training thread whose request is the only one
// posted then packs it, writes its frames with the GIL held (so a write of the loop's, such as a
// keepalive ping, can never fall between two of them), waits for the reply without the GIL, and
// unpacks it. One request is in flight on the connection at any time: the loop uses the connection
// only once it has it back (reclaim), and the driver starts only while it is lent and idle.
//
// Whatever is not a plain reply goes back to the loop, with the socket and every byte read past the
// last frame taken: a ping, a pong, a close, a notice, a reply that does not unpack, the end of the
// stream, the request's time limit, the loop wanting the connection back, Ctrl-C. When that happens
// with the request out, the request goes with it ("resumed"): the loop waits for its reply as if
// it had sent it, and from there on it is an ordinary exchange (re-sent under the same id on a new
// connection, failed with the runner named, ...). Errors are therefore always the loop's own.
//
// Hazards this file guards against:
// - A driver stuck in its wait while the loop needs the connection (shutdown, a request from
//   another thread or coroutine, a runner registration): the loop writes to the lend's wake-up
//   descriptor, and the driver hands the connection back at once.
// - A lent socket that nobody reads while nobody drives: a keepalive pong, a server ping or a
//   close would wait for ever; a timer of the loop takes the socket back once anything arrives.
// - Two requests for one environment: the driver holds its key in `pending` while it drives, so a
//   second request for it is refused as a duplicate, as with the loop's own exchanges.
// - A driver that leaves its wait by an exception: the guard hands the connection back first.
#include "gateway.hpp"

#include "_internal/learner/learner.hpp"
#include "_internal/relay_link/borrow.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/time_limit.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace kx::gateway {

namespace {

using Clock = std::chrono::steady_clock;

const relay::Borrow& borrow() {
    static const relay::Borrow* found = nullptr;
    if (!found) {
        found = static_cast<const relay::Borrow*>(PyCapsule_Import(relay::BORROW_CAPSULE, 0));
        if (!found) throw py::error_already_set();
    }
    return *found;
}

bool setting_on() {
    const char* v = std::getenv(DIRECT_EXCHANGE_VAR);
    if (!v) return true;
    std::string s(v);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(s == "0" || s == "false" || s == "no" || s == "off");
}

Lend& lend_of(py::handle self) { return py::object(self.attr(KX_NAME("_lend"))).cast<Lend&>(); }

// The worker connection the Communicator uses now (its Transport) and the WebSocket under it, when
// it is a relay connection; empty objects otherwise.
std::pair<py::object, py::object> current_connection(py::handle self) {
    py::object worker = kx::getattr_or(self, KX_NAME("worker"), py::none());
    if (worker.is_none()) return {};
    py::object comm = kx::getattr_or(worker, KX_NAME("comm"), py::none());
    if (comm.is_none()) return {};
    py::object sock = kx::getattr_or(comm, KX_NAME("sock"), py::none());
    if (sock.is_none()) return {};
    py::object relay = kx::getattr_or(sock, KX_NAME("conn"), py::none());
    if (relay.is_none()) return {};
    py::object ws = kx::getattr_or(relay, KX_NAME("ws"), py::none());
    if (ws.is_none()) return {};
    return {sock, ws};
}

void drain(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

// On the loop: the socket back to its connection, with the bytes the driver left; the lend ends.
void end_lend(py::handle self, Lend& l) {
    if (l.timer && !l.timer.is_none()) {
        try {
            l.timer.attr("cancel")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    l.timer = py::object();
    py::object ws = std::exchange(l.ws, py::object());
    std::string rest = std::exchange(l.rest, std::string());
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    l.sock = py::object();
    l.transport = py::object();
    l.recall = false;
    drain(l.wake_fd);
    l.state = Lend::LOOP;
    if (ws) borrow().give_back(ws.ptr(), rest);
    if (l.returned && !l.returned.is_none()) {
        py::object returned = std::exchange(l.returned, py::object());
        if (!kx::truthy(returned.attr("done")())) returned.attr("set_result")(py::none());
    }
    (void)self;
}

// On the loop: a request the driver handed back with the socket takes its place among the
// loop's waiting requests (its future was made when the drive started).
void adopt(py::handle self, Doorbell::Posted p) {
    py::object fut = p.record[KX_NAME(F_REQUEST_FUTURE)];
    py::dict waits = self.attr(KX_NAME("_thread_waits"));
    if (PyDict_SetItem(waits.ptr(), p.key.ptr(), p.handoff.ptr()) < 0) throw py::error_already_set();
    fut.attr(KX_NAME("add_done_callback"))(p.handoff);
    self.attr(KX_NAME("_resumed")) = p.record;
    self.attr(KX_NAME("queue")).cast<RequestQueue&>().wake();
}

void schedule_check(py::handle self, Lend& l) {
    l.timer = self.attr(KX_NAME("loop")).attr("call_later")(LENT_CHECK_INTERVAL, g_module("_check_lent"), self);
}

// The parts of one frame header in `data`; nullopt while the header is incomplete.
struct Header {
    unsigned opcode;
    bool plain;  // FIN, no reserved bit, unmasked
    size_t head;
    uint64_t length;
};
std::optional<Header> read_header(const char* data, size_t avail) {
    if (avail < 2) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(data);
    Header out{static_cast<unsigned>(h[0] & 0x0F), (h[0] & 0xF0) == 0x80 && (h[1] & 0x80) == 0, 2, uint64_t(h[1] & 0x7F)};
    if (out.length == 126) {
        if (avail < 4) return std::nullopt;
        out.head = 4;
        out.length = (uint64_t(h[2]) << 8) | h[3];
    } else if (out.length == 127) {
        if (avail < 10) return std::nullopt;
        out.head = 10;
        out.length = 0;
        for (int i = 0; i < 8; ++i) out.length = (out.length << 8) | h[2 + i];
    }
    return out;
}

// Writes `data` whole to `fd` (non-blocking) with the GIL held; false when the socket failed or
// stayed full past `until`.
bool write_all(int fd, const char* data, size_t size, Clock::time_point until) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            continue;
        }
        return false;
    }
    return true;
}

// How one drive ended.
enum class Ending { Replied, Back, BackResumed };

// One drive, from the frames written to the reply read (or the point where the connection goes
// back). With the GIL on entry and exit.
struct Driver {
    py::handle self;
    Lend& l;
    Handoff& h;
    const py::object& rid;
    Clock::time_point request_deadline;  // the request's own time limit (Timeouts.request_timeout)
    std::optional<Clock::time_point> caller_deadline;
    bool main;
    ReadBuffer& buf;  // the lend's, reused from drive to drive
    size_t pos = 0;  // bytes of buf taken (whole frames)
    py::object reply;
    std::optional<py::error_already_set> failure;  // Ctrl-C, or a failure of this thread's own
    bool caller_expired = false;

    // True when `message` answers another request: dropped unseen, as the Communicator does.
    bool another_request(PyObject* message) {
        if (!PyDict_Check(message)) return false;
        PyObject* got = PyDict_GetItemWithError(message, KX_NAME(wire::KEY_RID).ptr());  // borrowed
        if (!got) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        int same = PyObject_RichCompareBool(got, rid.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        return same == 0;
    }

    // Takes the whole frames in buf; Replied once the reply is read, Back for anything but a plain
    // whole message, nullopt when more bytes are needed. With the GIL.
    std::optional<Ending> take_frames() {
        for (;;) {
            std::optional<Header> hd = read_header(buf.data() + pos, buf.size() - pos);
            if (!hd) return std::nullopt;
            bool message = hd->opcode == 0x1 || hd->opcode == 0x2;
            if (!hd->plain || !message || (hd->length >> 63) != 0 || hd->length > l.limit) return Ending::Back;
            if (buf.size() - pos - hd->head < hd->length) return std::nullopt;
            std::string_view payload(buf.data() + pos + hd->head, static_cast<size_t>(hd->length));
            PyObject* got = borrow().whole(payload, hd->opcode == 0x2);
            if (!got) {
                PyErr_Clear();  // the loop reads the same frame and meets the same failure
                return Ending::Back;
            }
            py::object m = py::reinterpret_steal<py::object>(got);
            pos += hd->head + static_cast<size_t>(hd->length);
            if (another_request(m.ptr())) continue;
            reply = std::move(m);
            return Ending::Replied;
        }
    }

    // Reads until the reply is there, or the connection must go back. With the GIL on entry and exit.
    Ending read_reply() {
        for (;;) {
            if (std::optional<Ending> e = take_frames()) return *e;
            Clock::time_point until = request_deadline;
            if (caller_deadline && *caller_deadline < until) until = *caller_deadline;
            if (main) {
                auto poll_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SIGNAL_POLL));
                if (poll_at < until) until = poll_at;
            }
            enum { More, Recall, Ended, Waited } what = Waited;
            PyThreadState* ts = PyEval_SaveThread();
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                if (left < 0) left = 0;
                pollfd p[2] = {{l.fd, POLLIN, 0}, {l.wake_fd, POLLIN, 0}};
                int rc = ::poll(p, 2, static_cast<int>(std::min<long long>(left + 1, INT32_MAX)));
                if (rc < 0 && errno == EINTR) {
                    what = Waited;  // a signal: the main thread looks at it
                    break;
                }
                if (rc <= 0) {
                    what = Waited;
                    break;
                }
                if (p[1].revents) {
                    what = Recall;
                    break;
                }
                // Read what is there, in large chunks (a reply of frames can be large).
                size_t room = 0;
                char* at = buf.room(READ_CHUNK, &room);
                ssize_t n = ::recv(l.fd, at, room, 0);
                if (n > 0) buf.grow(static_cast<size_t>(n));
                if (n > 0) {
                    what = More;
                    break;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                what = Ended;  // the end of the stream, or a failed socket: the loop learns it by reading
                break;
            }
            kx::restore_thread(ts);
            switch (what) {
                case More:
                    continue;
                case Recall:
                case Ended:
                    return Ending::BackResumed;
                case Waited:
                    break;
            }
            if (main && PyErr_CheckSignals() != 0) {
                failure.emplace();
                return Ending::BackResumed;
            }
            Clock::time_point now = Clock::now();
            if (caller_deadline && now >= *caller_deadline) {
                caller_expired = true;
                return Ending::BackResumed;
            }
            if (now >= request_deadline) return Ending::BackResumed;
        }
    }
};

}  // namespace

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

void lend_if_idle(py::handle self) {
    Lend& l = lend_of(self);
    if (l.state != Lend::LOOP || l.hold > 0 || !setting_on()) return;
    if (kx::truthy(kx::getattr_or(self, KX_NAME("closing"), py::bool_(false)))) return;
    if (!kx::getattr_or(self, KX_NAME("_resumed"), py::none()).is_none()) return;
    if (py::len(self.attr(KX_NAME("pending"))) != 0) return;
    if (kx::getattr_or(self, KX_NAME("_doorbell"), py::none()).is_none()) return;
    auto [sock, ws] = current_connection(self);
    if (!ws) return;
    size_t limit = 0;
    int fd = borrow().lend(ws.ptr(), &limit);
    if (fd < 0) return;
    l.fd = fd;
    l.limit = limit;
    l.ws = ws;
    l.sock = sock;
    l.transport = ws.attr(KX_NAME("transport"));
    l.state = Lend::LENT;
    schedule_check(self, l);
}

void check_lent(py::object self) {
    Lend& l = lend_of(self);
    l.timer = py::object();
    switch (l.state) {
        case Lend::LOOP:
            return;
        case Lend::LENT: {
            pollfd p{l.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return end_lend(self, l);  // something came: the loop reads it
            break;
        }
        case Lend::DRIVING:
        case Lend::RETURNING:
            break;
    }
    schedule_check(self, l);
}

void take_returned(py::handle self) {
    Lend& l = lend_of(self);
    if (l.state != Lend::RETURNING) return;
    std::optional<Doorbell::Posted> resumed = std::exchange(l.resumed, std::nullopt);
    end_lend(self, l);
    if (resumed) adopt(self, std::move(*resumed));
}

Coro<> reclaim(py::object self) {
    for (;;) {
        Lend& l = lend_of(self);
        switch (l.state) {
            case Lend::LOOP:
                co_return py::none();
            case Lend::LENT:
                end_lend(self, l);
                co_return py::none();
            case Lend::RETURNING:
                take_returned(self);
                continue;
            case Lend::DRIVING: {
                l.recall = true;
                l.wake();
                if (!l.returned || l.returned.is_none())
                    l.returned = self.attr(KX_NAME("loop")).attr(KX_NAME("create_future"))();
                py::object returned = l.returned;
                co_await returned;
                continue;
            }
        }
    }
}

void hold_lend(py::object self, bool held) {
    Lend& l = lend_of(self);
    l.hold += held ? 1 : -1;
}

bool try_drive(py::object handoff_object, std::optional<std::chrono::steady_clock::time_point> caller_deadline,
               bool main) {
    Handoff& h = handoff_object.cast<Handoff&>();
    if (!h.bell || h.rung || !h.gateway) return false;
    py::object self = h.gateway;
    Lend& l = lend_of(self);
    if (l.state != Lend::LENT || !setting_on()) return false;
    if (kx::truthy(kx::getattr_or(self, KX_NAME("closing"), py::bool_(false)))) return false;
    if (!self.attr(KX_NAME("queue")).cast<RequestQueue&>().empty()) return false;
    py::dict pending = self.attr(KX_NAME("pending"));
    if (py::len(pending) != 0) return false;
    // The connection must still be the Communicator's current one.
    auto [sock, ws] = current_connection(self);
    if (!sock || !sock.is(l.sock) || !ws.is(l.ws)) return false;
    if (l.transport.attr("get_write_buffer_size")().cast<long long>() != 0) return false;
    std::optional<Doorbell::Posted> taken = h.bell->take_only(handoff_object);
    if (!taken) return false;
    Doorbell::Posted p = std::move(*taken);
    auto put_back = [&] {
        h.bell->post_front(std::move(p));
        return false;
    };

    // The worker request, as the loop's exchange builds it, with its request id.
    py::dict record = p.record;
    PayloadBuilder build = payload_builder(record[KX_NAME(F_TYPE)]);
    if (!build) return put_back();
    py::list batch;
    batch.append(record);
    py::dict payload = build(batch);
    payload[KX_NAME(wire::KEY_RUNNER_INDEX)] = record[KX_NAME(F_RUNNER_INDEX)];
    py::object comm = self.attr(KX_NAME("worker")).attr(KX_NAME("comm"));
    py::object rid = comm.attr(KX_NAME("stamp_rid"))(payload);
    std::vector<py::object> frames;
    int built = borrow().frames(payload.ptr(), &frames);
    if (built <= 0) {
        if (built < 0) PyErr_Clear();  // the loop's own send meets the same failure and reports it
        return put_back();
    }
    std::optional<double> limit =
        kx::seconds_or_none(g_module("Timeouts").attr("request_timeout"), "Timeouts.request_timeout");
    Clock::time_point start = Clock::now();
    Clock::time_point request_deadline =
        limit ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit))
              : Clock::time_point::max();

    // Held in `pending` while it is out: a second request for this environment is a duplicate.
    py::object fut = self.attr(KX_NAME("loop")).attr(KX_NAME("create_future"))();
    if (PyDict_SetItem(pending.ptr(), p.key.ptr(), fut.ptr()) < 0) throw py::error_already_set();
    record[KX_NAME(F_REQUEST_FUTURE)] = fut;
    h.future = fut;
    l.state = Lend::DRIVING;

    l.buffer.clear();
    Driver d{self, l, h, rid, request_deadline, caller_deadline, main, l.buffer, 0, py::object(), std::nullopt, false};
    Ending ending = Ending::BackResumed;
    bool written = true;
    for (py::object& frame : frames) {
        if (!write_all(l.fd, PyBytes_AS_STRING(frame.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(frame.ptr())),
                       request_deadline)) {
            written = false;
            break;
        }
    }
    if (written) {
        try {
            ending = d.read_reply();
        } catch (py::error_already_set& e) {
            ending = Ending::BackResumed;
            d.failure.emplace(std::move(e));
        }
    }

    // The connection: kept lent when the reply was all there was, else back to the loop.
    l.rest.assign(d.buf.data() + d.pos, d.buf.size() - d.pos);
    d.buf.clear();
    bool keep = ending == Ending::Replied && l.rest.empty() && !l.recall &&
                !kx::truthy(kx::getattr_or(self, KX_NAME("closing"), py::bool_(false)));
    if (ending == Ending::Replied) {
        PyObject* held = PyDict_GetItemWithError(pending.ptr(), p.key.ptr());  // borrowed
        if (held == fut.ptr() && PyDict_DelItem(pending.ptr(), p.key.ptr()) < 0) throw py::error_already_set();
        if (!held) PyErr_Clear();
        ++l.answered;
        h.reply = std::move(d.reply);
        h.future = py::object();
        h.state.store(Handoff::DONE, std::memory_order_release);
    } else {
        // Out on the wire and not answered here: the loop finishes the exchange, waiting for the
        // rest of its time limit (none when it was written only in part: the loop sends it again).
        double left = 0;
        if (written && limit) left = std::max(0.0, std::chrono::duration<double>(request_deadline - Clock::now()).count());
        record[KX_NAME(F_SENT)] = payload;
        record[KX_NAME(F_LEFT)] = limit ? py::object(py::float_(left)) : py::object(py::none());
        record[KX_NAME(F_SENT_ON)] = l.sock;
        l.resumed = std::move(p);
        ++l.handed_back;
    }
    if (keep) {
        l.state = Lend::LENT;
    } else {
        l.state = Lend::RETURNING;
        h.bell->ring();
    }
    if (ending == Ending::Replied) return true;
    h.rung = true;
    if (d.failure) throw std::move(*d.failure);
    if (d.caller_expired) kx::raise(PyExc_TimeoutError, WAIT_TIMED_OUT);
    return false;
}

}  // namespace kx::gateway
