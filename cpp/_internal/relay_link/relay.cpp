// relay.cpp: VorelRelay's send_relay and receive_relay over slice frames.
#include "relay.hpp"

#include "runtime/globals.hpp"
#include "runtime/ws.hpp"
#include "slices.hpp"

#include <cmath>

namespace kx::relay {

Refs& refs() {
    static Refs r{};
    return r;
}

void load_refs() {
    Refs& r = refs();
    if (r.pack_request) return;
    py::module_ codec = py::module_::import("kestrix._internal.codec");
    r.pack_request = py::object(codec.attr("pack_request")).release().ptr();
    r.unpack_response = py::object(codec.attr("unpack_response")).release().ptr();
    r.slice_data = py::object(codec.attr("slice_data")).release().ptr();
    r.json_loads = py::object(py::module_::import("json").attr("loads")).release().ptr();
    r.sep_text = py::str(codec.attr("SLICE_SEPARATOR")).cast<std::string>();
}

namespace {

// Longest packed text the codec would unpack: its size cap after the LZ4 worst
// case and base64. Every slice but a bare notice carries at least one
// character, so this also caps a message's slice count.
size_t max_packed_chars() {
    py::module_ codec = py::module_::import("kestrix._internal.codec");
    double limit = py::float_(codec.attr("MAX_UNPACKED_SIZE")).cast<double>();
    return static_cast<size_t>(std::ceil((limit + limit / 255.0 + 16.0) * 4.0 / 3.0 + 4.0));
}

py::object unpack(py::handle packed) {
    return py::reinterpret_borrow<py::object>(refs().unpack_response)(packed);
}

// Sets `ref` in an unpacked message; a message that is not a mapping fails here.
py::object with_ref(py::object message, const std::string& ref) {
    message[py::str(REF_KEY)] = py::str(ref);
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

py::bytes as_bytes(std::string_view s) { return py::bytes(s.data(), s.size()); }

}  // namespace

Coro<> send_relay(py::object self, py::object data) {
    py::object ref = py::str(DEFAULT_REF);
    py::object tag = py::str(DEFAULT_TAG);
    if (PyDict_Check(data.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(data);
        if (d.contains(REF_KEY)) ref = d[REF_KEY];
        if (d.contains(TAG_KEY)) tag = py::str(d[TAG_KEY]);
    } else {
        ref = data.attr("get")(REF_KEY, DEFAULT_REF);
        tag = py::str(data.attr("get")(TAG_KEY, DEFAULT_TAG));
    }
    py::object packed = py::reinterpret_borrow<py::object>(refs().pack_request)(data);
    py::list pieces = py::reinterpret_borrow<py::object>(refs().slice_data)(packed, ref, tag);
    py::object send = self.attr("ws").attr("send");
    for (auto piece : pieces) co_await send(py::reinterpret_borrow<py::object>(piece));
    co_return py::none();
}

Coro<> receive_relay(py::object self) {
    py::object ws = self.attr("ws");
    if (ws.is_none()) throw py::type_error("receive_relay needs an open connection");
    py::object recv = ws.attr("recv");
    Reassembly table;
    const std::string& sep = refs().sep_text;
    for (;;) {
        py::object frame = co_await kx::next_frame(recv, /*any_close=*/false);
        if (frame.is_none()) co_return py::none();  // slices collected so far are dropped

        bool binary = PyBytes_Check(frame.ptr());
        std::string_view text = view_of(frame, binary);

        if (!binary && !text.empty() && text.front() == '{') {
            // A control frame on the relay connection: only relay notices are read.
            py::object notice;
            try {
                notice = py::reinterpret_borrow<py::object>(refs().json_loads)(frame);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                continue;
            }
            py::object code = notice.attr("get")(NOTICE_CODE_KEY);
            if (!code.equal(py::int_(NOTICE_CODE))) continue;
            py::dict answer;
            answer["received"] = true;
            try {
                co_await self.attr("send_control")(KIND_NOTICE_ANSWER, py::arg("data") = answer);
            } catch (py::error_already_set& e) {
                if (kx::is_cancelled(e)) throw;  // best effort, but a cancellation is not ignored
            }
            co_return notice;
        }

        auto slice = cut_slice(text, sep);
        if (!slice) co_return unpack(binary ? frame : py::object(as_bytes(text)));

        auto index = parse_number(slice->index);
        auto total = parse_number(slice->total);
        if (!index || !total) continue;
        std::string ref(slice->ref), tag(slice->tag);
        if (*total == 1) {
            if (slice->chunk.empty()) {
                py::dict bare;
                bare[REF_KEY] = py::str(ref);
                bare[TAG_KEY] = py::str(tag);
                co_return bare;
            }
            co_return with_ref(unpack(as_bytes(slice->chunk)), ref);
        }
        size_t cap = max_packed_chars();
        if (*total > static_cast<int64_t>(cap)) {
            throw py::value_error("relay message of " + std::to_string(*total) +
                                  " slices refused: more than the largest message allowed");
        }
        std::optional<std::string> joined;
        try {
            joined = table.add(ref, tag, *index, *total, slice->chunk, binary, cap);
        } catch (std::length_error& e) {
            throw py::value_error(e.what());
        }
        if (!joined) continue;
        co_return with_ref(unpack(as_bytes(*joined)), ref);
    }
}

}  // namespace kx::relay
