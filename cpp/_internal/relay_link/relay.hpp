// relay.hpp: the relay connection (VorelRelay): fixed texts, the frame reader and its two coroutine bodies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "_internal/wire.hpp"
#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"
#include "slices.hpp"

namespace kx::relay {

// --- fixed wire texts; the module exports each under the same name, and a test compares them
// --- with localserver/constants.py -----------------------------------------------------------

// Message keys of the relay's own two entries: wire::KEY_REF, which every runner request carries too
// (the environment requests' vocabulary holds it), and TAG_KEY.
inline constexpr const char* TAG_KEY = "tag";
// What a message without those entries is sent under.
inline constexpr const char* DEFAULT_REF = "0";
inline constexpr const char* DEFAULT_TAG = "msg";
// A relay notice is a control frame whose NOTICE_CODE_KEY entry equals NOTICE_CODE.
inline constexpr const char* NOTICE_CODE_KEY = "notice_code";
inline constexpr long NOTICE_CODE = 4400;
// The control kind of the answer to a relay notice; its data is {NOTICE_ANSWER_FIELD: true}.
inline constexpr const char* KIND_NOTICE_ANSWER = "notice_ack";
inline constexpr const char* NOTICE_ANSWER_FIELD = "received";
// Relay texts are base64 and decimal digits: ASCII.
inline constexpr const char* RELAY_ENCODING = "ascii";

// --- settings -----------------------------------------------------------------------------------

// Default of the module setting MAX_PARTIAL_BYTES, what the unfinished messages of one
// connection may hold together: room for the largest message the codec unpacks (its packed
// text is about 342 MiB) and the start of one more. Past it the oldest are dropped.
inline constexpr long long DEFAULT_MAX_PARTIAL_BYTES = 512LL * 1024 * 1024;
// Logged warnings show at most this many characters of a network text (a ref or a tag).
inline constexpr size_t SHOWN_CHARS = 64;

// The module's own namespace: its settings and its collaborators (the codec's pack_slices and
// unpack_response, ...), read at call time.
extern kx::ModuleGlobals g_module;
// What the module reads once, when it loads: the codec's slice separator, json.loads and the
// module's logger (warnings about dropped frames and messages).
struct Fixed {
    std::string sep_text;
    py::handle json_loads;
    py::handle logger;
};
const Fixed& fixed();
void load_fixed(py::module_& m);

// --- the frame reader: frames in, events out; no I/O ---------------------------------------------

// What reading one frame came to.
struct FrameEvent {
    enum class Kind { Skip, Notice, Message };
    Kind kind = Kind::Skip;
    py::object value;  // the notice, or the message
};

// How much a reader may hold, read when a receive_relay meets its first slice of a message
// of several (a message of one slice needs neither).
struct ReaderLimits {
    size_t max_message_chars;  // one message's packed text; also caps its slice count
    size_t max_partial_bytes;  // every unfinished message of the connection together
};
ReaderLimits current_limits();

// Reads the frames of one receive_relay call: cuts slices, reassembles and unpacks messages,
// recognises relay notices. Errors of the relay's rules are raised as they are.
class FrameReader {
public:
    FrameEvent feed(const py::object& frame);
    // One line per frame or message dropped with notice since the last call.
    std::vector<std::string> take_notes();
    // True while slices of a message not complete yet are held.
    bool unfinished() const { return table_ && table_->unfinished() > 0; }

private:
    FrameEvent control_text(const py::object& frame);
    Reassembly& table();

    std::optional<ReaderLimits> limits_;
    std::optional<Reassembly> table_;
    std::vector<std::string> notes_;
};

// True when a frame's payload, as received, is one a native reader reads where it lies: a binary
// frame, or a text that is not a control text and is ASCII (relay texts are: a text that is not is
// the library's to refuse, with its own UTF-8 check). The one test of both native readers.
bool native_payload(std::string_view payload, bool binary);

// The message `frame` holds when it is a whole one on its own (packed text, or the only slice of
// its message), as a FrameReader would return it; nothing for a control text or a slice of several
// (or one whose numbers do not read). Unpacking errors are raised as they are.
py::object whole_message(std::string_view frame, bool binary);

// Reads `frames` with one FrameReader; returns ([(kind, value)], [note]) with kind "skip",
// "notice" or "message". For tests of the reader alone.
py::tuple read_frames(py::iterable frames);

// The relay entries a message is sent under: its ref and tag, or the defaults.
struct RefTag {
    py::object ref, tag;
};
RefTag ref_and_tag(py::handle data);
// The slice frames (texts or bytes) that carry `data`, packed.
py::list slice_frames(py::handle data);
Coro<> send_relay(py::object self, py::object data);
Coro<> receive_relay(py::object self);
// Sets the module's capsule of native coroutines (relay_calls.hpp) for the class `cls`.
void publish_relay_calls(py::module_& m, py::object cls);

// Binds VorelRelay and publishes its calls; relay.cpp.
void define_relay(py::module_& m);

}  // namespace kx::relay
