// borrowed_io.hpp: what every borrower of a relay socket (borrow.hpp) does on it: writes a request's
// whole frames, keeps the bytes it reads, and takes the server's frames up to the reply of its request.
// The borrowers are the trainer's gateway (a training thread drives its own request) and a process
// worker (a SubprocVecEnv, AsyncVectorEnv or Ray env-runner worker carries out its request without
// running its event loop). Header-only: each borrower's module reaches the borrow calls through its
// own handle of relay_link's capsule.
//
// What is not a plain reply ends the take, for the connection to read once it has its socket back: a
// ping, a pong, a close, a fragment, a frame the reader refuses. What goes back with the socket starts
// at the first byte not taken, or at the first slice of a message not complete yet, so the library
// reads whole messages in an unbroken byte stream.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "_internal/request_ids.hpp"
#include "borrow.hpp"
#include "frame_header.hpp"
#include "runtime/pybind.hpp"

namespace kx::relay {

// The setting that turns off requests carried out on a borrowed socket (the gateway's training
// threads, the process workers): "0", "false", "no" or "off". Read at every request. A borrowed
// socket needs the relay's native reader, so the relay's fast path off (KESTRIX_WS_FAST_PATH, or a
// websockets release but those of ws_fast.hpp) turns this off too.
inline constexpr const char* DIRECT_EXCHANGE_VAR = "KESTRIX_DIRECT_EXCHANGE";
// Bytes a borrower reads from its socket at a time, at least.
inline constexpr size_t READ_CHUNK = 256 * 1024;

// Bytes read from a socket, kept from read to read: its memory is neither cleared nor given back.
class ReadBuffer {
public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for at least `want` more bytes at the end; *room is how much there is.
    char* room(size_t want, size_t* room) {
        if (cap_ - size_ < want) {
            size_t cap = std::max(cap_ * 2, size_ + want);
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (size_) std::memcpy(bigger.get(), data_.get(), size_);
            data_ = std::move(bigger);
            cap_ = cap;
        }
        *room = cap_ - size_;
        return data_.get() + size_;
    }
    void grow(size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    size_t cap_ = 0, size_ = 0;
};

// Writes `data` whole to the non-blocking `fd`, with the GIL held (so no write of the connection's
// own, a keepalive ping, can fall between two frames); false when the socket failed or stayed full
// past `until`.
inline bool write_all(int fd, const char* data, size_t size, std::chrono::steady_clock::time_point until) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            continue;
        }
        return false;
    }
    return true;
}

// Writes every frame (bytes objects) of a request whole; false when one could not be.
inline bool write_frames(int fd, const std::vector<py::object>& frames, std::chrono::steady_clock::time_point until) {
    for (const py::object& frame : frames) {
        if (!write_all(fd, PyBytes_AS_STRING(frame.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(frame.ptr())), until))
            return false;
    }
    return true;
}

// Reads what `fd` holds into `buf`: 1 when bytes came, 0 when none were there, -1 at the end of the
// stream or a failed socket (the connection learns which by reading it itself). Without the GIL.
inline int read_some(int fd, ReadBuffer& buf) {
    size_t room = 0;
    char* at = buf.room(READ_CHUNK, &room);
    ssize_t n = ::recv(fd, at, room, 0);
    if (n > 0) {
        buf.grow(static_cast<size_t>(n));
        return 1;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// The reply of one request, taken from the frames a borrower has read. With the GIL.
class ReplyTaker {
public:
    explicit ReplyTaker(const Borrow& b) : b_(&b) {}
    ReplyTaker(const ReplyTaker&) = delete;
    ReplyTaker& operator=(const ReplyTaker&) = delete;
    ReplyTaker(ReplyTaker&& o) noexcept
        : reply(std::move(o.reply)),
          ended(o.ended),
          b_(o.b_),
          pos_(o.pos_),
          held_from_(o.held_from_),
          reader_(std::exchange(o.reader_, nullptr)) {}
    ReplyTaker& operator=(ReplyTaker&&) = delete;
    ~ReplyTaker() { close(); }

    py::object reply;    // the reply, once read
    bool ended = false;  // replied, or something came that is the connection's to read

    // Takes the whole frames of `buf` from where the last take stopped, until the reply of `rid` is
    // read (a reply to another request is dropped, as the Communicator drops it) or a frame comes
    // that is not a plain whole message. `limit`: the longest payload the connection takes.
    void take(const ReadBuffer& buf, size_t limit, PyObject* rid) {
        while (!ended) {
            FrameAt f = take_frame(reinterpret_cast<const unsigned char*>(buf.data()) + pos_, buf.size() - pos_, limit);
            if (f.take == FrameTake::MORE) return;
            if (f.take != FrameTake::MESSAGE) {  // a ping, a close, a fragment, ...: the connection's to read
                ended = true;
                return;
            }
            const FrameHeader& hd = f.header;
            if (!hd.arrived(buf.size() - pos_)) return;
            std::string_view frame(buf.data() + pos_ + hd.head, static_cast<size_t>(hd.length));
            if (!reader_) reader_ = b_->open_reader();
            bool held = b_->unfinished(reader_);
            PyObject* got = nullptr;
            int read = b_->read(reader_, frame, hd.opcode == OP_BINARY, &got);
            if (read < 0) {
                PyErr_Clear();  // the connection reads the same frame and meets the same failure
                ended = true;
                return;
            }
            size_t at = pos_;
            pos_ += hd.head + static_cast<size_t>(hd.length);
            if (read == 0) {
                if (!held && b_->unfinished(reader_)) held_from_ = at;
                continue;
            }
            py::object m = py::reinterpret_steal<py::object>(got);
            if (!b_->unfinished(reader_)) held_from_ = std::string::npos;
            if (wire::answers_another_request(m.ptr(), rid)) continue;  // as the Communicator drops it
            reply = std::move(m);
            ended = true;
        }
    }

    // Where the bytes that go back to the connection start in the buffer taken from: past the reply,
    // or at the first frame not taken (at the first slice of a message not complete yet).
    size_t rest_from() const { return reply ? pos_ : std::min(pos_, held_from_); }

    // Lets the frame reader go (with the GIL); the destructor does it too.
    void close() {
        if (reader_) b_->close_reader(std::exchange(reader_, nullptr));
    }

private:
    const Borrow* b_;
    size_t pos_ = 0;                        // bytes of the buffer taken (whole frames)
    size_t held_from_ = std::string::npos;  // the first slice the reader holds, while it holds some
    void* reader_ = nullptr;                // made at the first frame
};

}  // namespace kx::relay
