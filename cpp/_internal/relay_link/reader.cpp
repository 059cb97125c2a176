// reader.cpp: the relay's frame reader: slice frames, whole messages and relay notices in, events out.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "relay.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::relay {

namespace {

py::object unpack(py::handle packed) { return g_module("unpack_response")(packed); }

// Sets `ref` in an unpacked message; a message that is not a mapping fails here.
py::object with_ref(py::object message, std::string_view ref) {
    py::str value(ref.data(), ref.size());
    if (PyObject_SetItem(message.ptr(), KX_NAME(wire::KEY_REF).ptr(), value.ptr()) < 0) throw py::error_already_set();
    return message;
}

std::string_view view_of(const py::object& frame, bool binary) {
    if (binary) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(frame.ptr(), &data, &size) < 0) throw py::error_already_set();
        return {data, static_cast<size_t>(size)};
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(frame.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

// A read-only view of bytes that outlive the call it is handed to (the frame being read, or the joined
// text): the codec reads a chunk of a large frame in place instead of from a copy.
py::object view_of_bytes(std::string_view s) {
    PyObject* view =
        PyMemoryView_FromMemory(const_cast<char*>(s.data()), static_cast<Py_ssize_t>(s.size()), PyBUF_READ);
    if (!view) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

// A network text (ref or tag, any bytes, any length) fit for one log line; only its head is read.
std::string shown(std::string_view text) {
    std::string_view head = text.substr(0, 4 * SHOWN_CHARS);  // a UTF-8 character takes at most 4 bytes
    PyObject* decoded = PyUnicode_DecodeUTF8(head.data(), static_cast<Py_ssize_t>(head.size()), "replace");
    if (!decoded) throw py::error_already_set();
    std::string out = kx::printable(py::reinterpret_steal<py::str>(decoded), SHOWN_CHARS).cast<std::string>();
    return head.size() < text.size() ? out + "..." : out;
}

// The message of a slice that is its message's only one; a bare {ref, tag} when it carries nothing.
py::object only_slice(const SliceView& slice) {
    if (slice.chunk.empty()) {
        py::dict bare;
        bare[wire::KEY_REF] = py::str(slice.ref.data(), slice.ref.size());
        bare[TAG_KEY] = py::str(slice.tag.data(), slice.tag.size());
        return bare;
    }
    return with_ref(unpack(view_of_bytes(slice.chunk)), slice.ref);
}

// Longest packed text the codec would unpack: its size cap after the LZ4 worst case and base64.
size_t max_packed_chars(py::handle max_unpacked) {
    double limit = py::float_(py::reinterpret_borrow<py::object>(max_unpacked)).cast<double>();
    return static_cast<size_t>(std::ceil((limit + limit / 255.0 + 16.0) * 4.0 / 3.0 + 4.0));
}

}  // namespace

ReaderLimits current_limits() {
    py::object codec_cap = g_module("codec").attr("MAX_UNPACKED_SIZE");
    // The module setting, read at every call so that it can be changed at run time; None: no cap.
    py::object setting = g_module("MAX_PARTIAL_BYTES");
    size_t partial = std::numeric_limits<size_t>::max();
    if (!setting.is_none()) {
        long long n = setting.cast<long long>();
        if (n < 0) throw py::value_error("MAX_PARTIAL_BYTES must be a non-negative number of bytes or None");
        partial = static_cast<size_t>(n);
    }
    return ReaderLimits{max_packed_chars(codec_cap), partial};
}

Reassembly& FrameReader::table() {
    if (!table_) {
        limits_ = current_limits();
        table_.emplace(limits_->max_message_chars, limits_->max_partial_bytes);
    }
    return *table_;
}

FrameEvent FrameReader::control_text(const py::object& frame) {
    py::object notice;
    try {
        notice = fixed().json_loads(frame);
    } catch (py::error_already_set& e) {
        // Not JSON, or JSON the decoder cannot hold (nested too deep: RecursionError). Either way
        // the frame says nothing this connection can use: skipped, with a line saying so.
        if (!e.matches(PyExc_Exception)) throw;
        std::string why = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
        notes_.push_back("skipped a control frame on a relay connection that does not decode (" + why + ")");
        return {};
    }
    py::object code = notice.attr("get")(NOTICE_CODE_KEY);  // a JSON value that is not an object fails here
    if (!code.equal(py::int_(NOTICE_CODE))) return {};
    return {FrameEvent::Kind::Notice, notice};
}

FrameEvent FrameReader::feed(const py::object& frame) {
    bool binary = PyBytes_Check(frame.ptr());
    std::string_view text = view_of(frame, binary);
    if (!binary && !text.empty() && text.front() == '{') return control_text(frame);

    auto slice = cut_slice(text, fixed().sep_text);
    if (!slice) return {FrameEvent::Kind::Message, unpack(binary ? frame : view_of_bytes(text))};

    auto index = parse_number(slice->index);
    auto total = parse_number(slice->total);
    if (!index || !total) return {};
    if (*total == 1) return {FrameEvent::Kind::Message, only_slice(*slice)};
    Reassembly& pending = table();
    // Every slice but a bare notice carries at least one character: the longest message allowed
    // also caps a message's slice count.
    if (*total > static_cast<int64_t>(limits_->max_message_chars)) {
        throw py::value_error("relay message of " + std::to_string(*total) +
                              " slices refused: more than the largest message allowed");
    }
    std::optional<std::string> joined;
    try {
        joined = pending.add(slice->ref, slice->tag, *index, *total, slice->chunk, binary);
    } catch (std::length_error& e) {
        throw py::value_error(e.what());
    }
    for (auto& gone : pending.take_dropped()) {
        notes_.push_back("dropped the unfinished relay message ref '" + shown(gone.ref) + "' tag '" + shown(gone.tag) +
                         "' (" + std::to_string(gone.bytes) + " bytes): unfinished messages of one connection " +
                         "may hold " + std::to_string(limits_->max_partial_bytes) + " bytes (MAX_PARTIAL_BYTES)");
    }
    if (!joined) return {};
    return {FrameEvent::Kind::Message, with_ref(unpack(view_of_bytes(*joined)), slice->ref)};
}

bool native_payload(std::string_view payload, bool binary) {
    if (binary) return true;
    return (payload.empty() || payload.front() != '{') && kx::all_ascii(payload);
}

py::object whole_message(std::string_view frame, bool binary) {
    if (!binary && !frame.empty() && frame.front() == '{') return {};
    auto slice = cut_slice(frame, fixed().sep_text);
    if (!slice) return unpack(view_of_bytes(frame));
    auto index = parse_number(slice->index);
    auto total = parse_number(slice->total);
    if (!index || !total || *total != 1) return {};
    return only_slice(*slice);
}

std::vector<std::string> FrameReader::take_notes() { return std::exchange(notes_, {}); }

py::tuple read_frames(py::iterable frames) {
    FrameReader reader;
    py::list events;
    py::list notes;
    for (auto item : frames) {
        FrameEvent ev = reader.feed(py::reinterpret_borrow<py::object>(item));
        for (auto& note : reader.take_notes()) notes.append(note);
        const char* kind = ev.kind == FrameEvent::Kind::Skip     ? "skip"
                           : ev.kind == FrameEvent::Kind::Notice ? "notice"
                                                                 : "message";
        events.append(py::make_tuple(kind, ev.value ? ev.value : py::none()));
    }
    return py::make_tuple(events, notes);
}

}  // namespace kx::relay
