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
// - A reply that stops half-way (a stalled server, a half-open connection, a header that declares
//   more bytes than ever come): the driver would wait for it to its time limit, long past the
//   server's grace for the runner and past a vector step's own limit. A reply not read within the
//   Communicator's reply check interval goes back to the loop with its request, where the check
//   pings the connection and heals it when the pong does not come (closed, reopened, the request
//   sent again under its id). The loop's keepalive, which goes on pinging while the connection is
//   lent, stays the last resort: its pong hands the connection back too.
// - Two requests for one environment: the driver holds its key in `pending` while it drives, so a
//   second request for it is refused as a duplicate, as with the loop's own exchanges.
// - A driver that leaves its wait by an exception: the guard hands the connection back first.
// - The loop thread runs whenever Python code runs on the driving thread, and an allocation is enough
//   (the collector, and the finalizers it runs): the lend changes hands only by steps that run no
//   Python code between their test and their change (the driver's claim, end_lend), and the loop
//   tests the lend again after reading the library's state.
//
// Layering: the body of drive.hpp: above the lend's state (lend.hpp), the doorbell and the handoff,
// and beside the request queue and the worker requests (queue.hpp, payloads.hpp), which include
// nothing of the module; it uses gateway.hpp's names only.
#include "drive.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "_internal/learner/learner.hpp"
#include "_internal/relay_link/borrow.hpp"
#include "_internal/relay_link/borrowed_io.hpp"
#include "_internal/request_ids.hpp"
#include "_internal/transport/seam.hpp"
#include "_internal/wire.hpp"
#include "doorbell.hpp"
#include "handoff.hpp"
#include "lend.hpp"
#include "names.hpp"
#include "payloads.hpp"
#include "queue.hpp"
#include "runtime/capsules.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/settings.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/ws.hpp"

namespace kx::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Imported with the GIL at the first lend; read without it while the driver reads frames.
const relay::Borrow& borrow() { return kx::seam<relay::Borrow>(relay::BORROW_CAPSULE); }

// The direct exchange's switch: off, every request takes the loop's exchange (gateway.hpp).
bool setting_on() { return !kx::setting_off(DIRECT_EXCHANGE_VAR); }

Lend& lend_of(py::handle self) { return py::object(self.attr(KX_NAME("_lend"))).cast<Lend&>(); }

const transport::RelaySeam& seam() { return kx::seam<transport::RelaySeam>(transport::SEAM_CAPSULE); }

// The worker connection the Communicator uses now (its Transport) and the WebSocket under it, when
// the transport says it is a relay connection the driver may stand in for; empty objects otherwise.
std::pair<py::object, py::object> current_connection(py::handle self) {
    py::object worker = kx::getattr_or(self, KX_NAME("worker"), py::none());
    if (worker.is_none()) return {};
    py::object comm = kx::getattr_or(worker, KX_NAME("comm"), py::none());
    if (comm.is_none()) return {};
    return seam().current_relay(comm);
}

void drain(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

// On the loop: the socket back to its connection, with the bytes the driver left; the lend ends.
// The lend is the loop's again before anything here can run Python code (the timer's cancel, the
// socket's give-back, a finalizer of what is let go): a training thread that takes the GIL meanwhile
// finds the connection taken back, not a lent one whose descriptor is closed and socket gone.
void end_lend(Lend& l) {
    l.state = Lend::LOOP;
    py::object timer = std::exchange(l.timer, py::object());
    py::object ws = std::exchange(l.ws, py::object());
    py::object sock = std::exchange(l.sock, py::object());
    py::object transport = std::exchange(l.transport, py::object());
    py::object returned = std::exchange(l.returned, py::object());
    std::string rest = std::exchange(l.rest, std::string());
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    l.recall = false;
    drain(l.wake_fd);
    if (timer && !timer.is_none()) {
        try {
            timer.attr("cancel")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (ws) borrow().give_back(ws.ptr(), rest);
    if (returned && !returned.is_none() && !kx::truthy(returned.attr("done")()))
        returned.attr("set_result")(py::none());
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

// One request a training thread carries out on its gateway's lent connection: started (taken back
// from the doorbell, built, written), read until it ends, then ended (settled, or handed back).
struct Drive {
    py::object handoff_object;
    Handoff* h = nullptr;
    py::object self;  // the gateway
    Lend* l = nullptr;
    Doorbell::Posted posted;
    py::dict payload;
    py::object rid, fut;
    std::optional<double> limit;
    Clock::time_point request_deadline;  // the request's own time limit (Timeouts.request_timeout)
    Clock::time_point check_at =
        Clock::time_point::max();  // when a reply not read yet goes back to the loop to be checked
    bool written = false;
    relay::ReplyTaker taker{borrow()};  // the reply, taken from the frames read
};

// Why the wait of the drives stopped before every one of them ended.
struct Stopped {
    std::optional<py::error_already_set> failure;  // Ctrl-C, or a failure of this thread's own
    bool caller_expired = false;
};

// Reads the drives' sockets until every drive has ended. With the GIL on entry and exit; without it
// while it waits. Whatever stops the wait (Ctrl-C, the caller's time limit) ends every drive left.
Stopped read_replies(std::vector<Drive>& drives, std::optional<Clock::time_point> caller_deadline, bool main) {
    Stopped stopped;
    std::vector<pollfd> fds;
    std::vector<Drive*> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        Clock::time_point until = Clock::time_point::max();
        for (Drive& d : drives) {
            if (!d.taker.ended) d.taker.take(d.l->buffer, d.l->limit, d.rid.ptr());
            if (d.taker.ended) continue;
            polled.push_back(&d);
            fds.push_back({d.l->fd, POLLIN, 0});
            fds.push_back({d.l->wake_fd, POLLIN, 0});
            if (d.request_deadline < until) until = d.request_deadline;
            if (d.check_at < until) until = d.check_at;
        }
        if (polled.empty()) return stopped;
        if (caller_deadline && *caller_deadline < until) until = *caller_deadline;
        if (main) {
            auto poll_at =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SIGNAL_POLL));
            if (poll_at < until) until = poll_at;
        }
        bool any = false;
        PyThreadState* ts = PyEval_SaveThread();
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left < 0) left = 0;
            int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left + 1, INT32_MAX)));
            if (rc <= 0) break;  // time, or a signal: looked at below
            for (size_t i = 0; i < polled.size(); ++i) {
                Drive& d = *polled[i];
                if (fds[2 * i + 1].revents) {
                    d.taker.ended = true;  // the loop wants its connection back
                    any = true;
                    continue;
                }
                if (!fds[2 * i].revents) continue;
                int got = relay::read_some(d.l->fd, d.l->buffer);
                if (got < 0)
                    d.taker.ended = true;  // the end of the stream, or a failed socket: the loop learns it by reading
                if (got != 0) any = true;
            }
            if (any) break;
        }
        kx::restore_thread(ts);
        if (any) continue;
        if (main && PyErr_CheckSignals() != 0) stopped.failure.emplace();
        Clock::time_point now = Clock::now();
        if (caller_deadline && now >= *caller_deadline) stopped.caller_expired = true;
        for (Drive* d : polled) {
            if (stopped.failure || stopped.caller_expired || now >= d->request_deadline || now >= d->check_at)
                d->taker.ended = true;
        }
    }
}

}  // namespace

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
            // The library gave up on the connection (its keepalive's pong never came): the loop's to close.
            // Reading the library's state runs Python code, during which a training thread may have taken
            // the connection to drive it: only a connection still lent is taken back.
            bool closed = kx::ws_closed(l.ws);
            if (l.state != Lend::LENT) break;
            if (closed) return end_lend(l);
            pollfd p{l.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return end_lend(l);  // something came: the loop reads it
            break;
        }
        case Lend::DRIVING:
            // The driver reads only its duplicate descriptor: a keepalive that failed (a reply stalled
            // half-way, a half-open connection) would otherwise hold it to the request's time limit.
            // The connection goes back to the loop, which closes it and sends the request again.
            if (!l.recall && kx::ws_closed(l.ws) && l.state == Lend::DRIVING) {
                l.recall = true;
                l.wake();
            }
            break;
        case Lend::RETURNING:
            break;
    }
    schedule_check(self, l);
}

void take_returned(py::handle self) {
    Lend& l = lend_of(self);
    if (l.state != Lend::RETURNING) return;
    std::optional<Doorbell::Posted> resumed = std::exchange(l.resumed, std::nullopt);
    end_lend(l);
    if (resumed) adopt(self, std::move(*resumed));
}

Coro<> reclaim(py::object self) {
    for (;;) {
        Lend& l = lend_of(self);
        switch (l.state) {
            case Lend::LOOP:
                co_return py::none();
            case Lend::LENT:
                end_lend(l);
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

namespace {

// Whether the lent connection may be taken to drive now: still lent (and the same connection the
// checks before found current), the gateway open, and nothing of the loop's queued or waiting. Runs
// no Python code: the claim that follows it is made before the loop can act (see start_drive).
bool claimable(py::handle self, const Lend& l, const py::object& sock, const py::object& ws) {
    if (l.state != Lend::LENT || !sock.is(l.sock) || !ws.is(l.ws)) return false;
    if (kx::truthy(kx::getattr_or(self, KX_NAME("closing"), py::bool_(false)))) return false;
    if (!self.attr(KX_NAME("queue")).cast<RequestQueue&>().empty()) return false;
    return py::len(self.attr(KX_NAME("pending"))) == 0;
}

// A claimed drive that never wrote its request gives it back: the request to the doorbell's inbox,
// where the loop takes it as it takes any posted request, the connection to the loop (at once when
// the loop asked for it, else lent again). Runs no Python code.
void unclaim(Drive& d) {
    d.h->bell->post_front(std::move(d.posted));
    if (d.l->recall) {
        d.l->state = Lend::RETURNING;
        d.h->bell->ring();
    } else {
        d.l->state = Lend::LENT;
    }
}

// Builds the claimed drive's worker request, as the loop's exchange builds it, with its request id,
// its frames and its time limits. False when no request can be built (the loop's own send meets the
// same failure and reports it).
bool prepare(Drive& d, std::vector<py::object>& frames) {
    py::dict record = d.posted.record;
    PayloadBuilder build = payload_builder(record[KX_NAME(F_TYPE)]);
    if (!build) return false;
    py::list batch;
    batch.append(record);
    d.payload = build(batch);
    d.payload[KX_NAME(wire::KEY_RUNNER_INDEX)] = record[KX_NAME(F_RUNNER_INDEX)];
    py::object comm = d.self.attr(KX_NAME("worker")).attr(KX_NAME("comm"));
    d.rid = comm.attr(KX_NAME("stamp_rid"))(d.payload);
    int built = borrow().frames(d.payload.ptr(), &frames);
    if (built <= 0) {
        if (built < 0) PyErr_Clear();
        return false;
    }
    d.limit = wire::stamped_limit(d.payload);
    d.request_deadline =
        d.limit ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*d.limit))
                : Clock::time_point::max();
    std::optional<double> check = seam().reply_check_interval();
    d.check_at = check
                     ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*check))
                     : Clock::time_point::max();
    d.fut = d.self.attr(KX_NAME("loop")).attr(KX_NAME("create_future"))();
    return true;
}

// Starts carrying out the handoff's request on this thread: the connection lent and idle, the
// request the only one posted, the worker request built and written. Nothing when it cannot
// start (the request stays posted, for the loop).
//
// The connection is claimed (DRIVING) before anything that may run Python code is done with it:
// any Python code (an allocation that runs the collector, and the finalizers it runs, among them)
// may hand the GIL to the loop thread, which takes a connection that is only lent back at once
// (end_lend: its descriptor closed, its socket dropped). A drive claimed after such a point wrote to
// a closed descriptor, failed on the dropped socket as it handed the request back ("null argument
// to internal routine"), and left the lend DRIVING with no driver: the loop's next reclaim waited
// for it for ever, and with it every later request. The checks that run Python code come first; the
// claim follows checks that run none; the request is built under the claim.
std::optional<Drive> start_drive(py::handle handoff_object) {
    Handoff& h = handoff_object.cast<Handoff&>();
    if (!h.bell || h.rung || !h.gateway) return std::nullopt;
    py::object self = h.gateway;
    Lend& l = lend_of(self);
    if (l.state != Lend::LENT || !setting_on()) return std::nullopt;
    // The connection must still be the Communicator's current one, with nothing of the loop's waiting
    // to be written (the objects are held here: the loop may end the lend while these run).
    py::object transport = l.transport;
    auto [sock, ws] = current_connection(self);
    if (!sock || !sock.is(l.sock) || !ws.is(l.ws)) return std::nullopt;
    if (transport.attr("get_write_buffer_size")().cast<long long>() != 0) return std::nullopt;
    if (!claimable(self, l, sock, ws)) return std::nullopt;
    std::optional<Doorbell::Posted> taken = h.bell->take_only(handoff_object);
    if (!taken) return std::nullopt;
    l.state = Lend::DRIVING;
    l.buffer.clear();

    Drive d;
    d.handoff_object = py::reinterpret_borrow<py::object>(handoff_object);
    d.h = &h;
    d.self = self;
    d.l = &l;
    d.posted = std::move(*taken);
    std::vector<py::object> frames;
    bool prepared = false;
    try {
        prepared = prepare(d, frames);
    } catch (py::error_already_set&) {
        unclaim(d);
        throw;
    }
    // The loop may have asked for its connection back meanwhile, or a request for this environment may
    // have come to it: the request goes the loop's way, unsent. From here to the write nothing runs
    // Python code.
    if (!prepared || l.recall || PyDict_Contains(self.attr(KX_NAME("pending")).ptr(), d.posted.key.ptr()) != 0) {
        PyErr_Clear();
        unclaim(d);
        return std::nullopt;
    }
    // Held in `pending` while it is out: a second request for this environment is a duplicate.
    py::dict pending = self.attr(KX_NAME("pending"));
    if (PyDict_SetItem(pending.ptr(), d.posted.key.ptr(), d.fut.ptr()) < 0) {
        unclaim(d);
        throw py::error_already_set();
    }
    py::dict record = d.posted.record;
    record[KX_NAME(F_REQUEST_FUTURE)] = d.fut;
    h.future = d.fut;
    d.written = true;
    if (!relay::write_frames(l.fd, frames, d.request_deadline)) {
        d.written = false;
        d.taker.ended = true;
    }
    return d;
}

// Ends a drive, with the GIL: its handoff settled with the reply, or its request handed back to
// the loop with the connection; the connection stays lent only when the reply was all there was.
// The lend leaves DRIVING however this ends (a failure below included): the loop's next reclaim
// waits for that, and a lend left DRIVING with no driver would hold it for ever.
void end_drive(Drive& d) {
    Lend& l = *d.l;
    Handoff& h = *d.h;
    bool replied = static_cast<bool>(d.taker.reply);
    // Decided as the very last thing, with no Python code after it: the loop may ask for its
    // connection back (recall) while anything before runs Python code.
    struct HandBack {
        Lend& l;
        Handoff& h;
        bool keep = false;
        ~HandBack() {
            if (keep && !l.recall) {
                l.state = Lend::LENT;
            } else {
                l.state = Lend::RETURNING;
                h.bell->ring();
            }
        }
    } hand_back{l, h};
    d.taker.close();
    size_t from = d.taker.rest_from();
    l.rest.assign(l.buffer.data() + from, l.buffer.size() - from);
    l.buffer.clear();
    bool keep = replied && l.rest.empty() && !kx::truthy(kx::getattr_or(d.self, KX_NAME("closing"), py::bool_(false)));
    if (replied) {
        py::dict pending = d.self.attr(KX_NAME("pending"));
        PyObject* held = PyDict_GetItemWithError(pending.ptr(), d.posted.key.ptr());  // borrowed
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        if (held == d.fut.ptr() && PyDict_DelItem(pending.ptr(), d.posted.key.ptr()) < 0) throw py::error_already_set();
        ++l.answered;
        h.reply = std::move(d.taker.reply);
        h.future = py::object();
        h.state.store(Handoff::DONE, std::memory_order_release);
    } else {
        // Out on the wire and not answered here: the loop finishes the exchange, waiting for the
        // rest of its time limit (none when it was written only in part: the loop sends it again).
        double left = 0;
        if (d.written && d.limit)
            left = std::max(0.0, std::chrono::duration<double>(d.request_deadline - Clock::now()).count());
        py::dict record = d.posted.record;
        record[KX_NAME(F_SENT)] = d.payload;
        record[KX_NAME(F_LEFT)] = d.limit ? py::object(py::float_(left)) : py::object(py::none());
        record[KX_NAME(F_SENT_ON)] = l.sock;
        l.resumed = std::move(d.posted);
        ++l.handed_back;
        h.rung = true;
    }
    hand_back.keep = keep;
}

}  // namespace

bool drive_requests(const std::vector<py::handle>& handoffs, std::optional<Clock::time_point> caller_deadline,
                    bool main) {
    std::vector<Drive> drives;
    Stopped stopped;
    try {
        for (py::handle h : handoffs) {
            if (std::optional<Drive> d = start_drive(h)) drives.push_back(std::move(*d));
        }
        if (drives.empty()) return false;
        stopped = read_replies(drives, caller_deadline, main);
    } catch (py::error_already_set& e) {
        stopped.failure.emplace(std::move(e));
    }
    // Every drive started is ended, a failure of one end or of a start after it included: each
    // connection goes back to its loop.
    for (Drive& d : drives) {
        try {
            end_drive(d);
        } catch (py::error_already_set& e) {
            if (!stopped.failure) stopped.failure.emplace(std::move(e));
        }
    }
    if (stopped.failure) throw std::move(*stopped.failure);
    return stopped.caller_expired;
}

void define_lend(py::module_& m) {
    py::class_<Lend, std::shared_ptr<Lend>>(m, "_Lend", "The gateway's worker connection as lent to a training thread.")
        .def_property_readonly(
            "answered", [](const Lend& l) { return l.answered; },
            "Requests training threads carried out themselves, reply included.")
        .def_property_readonly(
            "handed_back", [](const Lend& l) { return l.handed_back; },
            "Requests training threads sent and handed back to the loop before their reply.")
        .def_property_readonly(
            "lent", [](const Lend& l) { return l.state != Lend::LOOP; },
            "True while the loop has lent its connection.");
    m.def("_check_lent", &check_lent, "Take an idle lent connection back once anything came on it (runs on the loop).");
}

}  // namespace kx::gateway
