// borrow.cpp: the borrower's calls of borrow.hpp: frames built for writing, whole messages read.
#include "borrow.hpp"

#include "relay.hpp"
#include "ws_fast.hpp"

namespace kx::relay {

namespace {

int frames(PyObject* message, std::vector<py::object>* out) {
    try {
        for (auto piece : slice_frames(message)) {
            py::object frame = frame_of(piece.ptr());
            if (!frame) return 0;
            out->push_back(std::move(frame));
        }
        return 1;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
}

void* open_reader() { return new FrameReader(); }

void close_reader(void* reader) { delete static_cast<FrameReader*>(reader); }

int read(void* reader, std::string_view payload, bool binary, PyObject** message) {
    if (!native_payload(payload, binary)) return -1;
    try {
        // A message on its own is read where it lies; a slice of several is kept by the reader (as
        // is one whose numbers do not read, which it skips as the connection's receive does).
        py::object whole = whole_message(payload, binary);
        if (whole) {
            *message = whole.release().ptr();
            return 1;
        }
        FrameReader& r = *static_cast<FrameReader*>(reader);
        py::object frame =
            binary ? py::object(py::bytes(payload.data(), payload.size())) : py::str(payload.data(), payload.size());
        FrameEvent event = r.feed(frame);
        for (const std::string& note : r.take_notes()) fixed().logger.attr("warning")("%s", note);
        if (event.kind != FrameEvent::Kind::Message) return 0;
        *message = event.value.release().ptr();
        return 1;
    } catch (py::error_already_set& e) {
        e.restore();
        return -2;
    }
    KX_RETHROW_FORCED_UNWIND
    catch (...) {
        // The reassembly's own refusals (an index outside the message, pieces past the limit, text
        // and binary mixed) are C++ exceptions: as the Python errors the connection's receive
        // raises for them, never out of a borrower that only knows Python errors.
        py::detail::try_translate_exceptions();
        return -2;
    }
}

bool unfinished(void* reader) { return static_cast<FrameReader*>(reader)->unfinished(); }

}  // namespace

void publish_borrow(py::module_& m) {
    static Borrow borrow{&lend_socket, &give_socket_back, &frames,           &open_reader,          &close_reader,
                         &read,        &unfinished,       &lend_idle_socket, &give_idle_socket_back};
    m.attr(BORROW_ATTR) = py::capsule(&borrow, BORROW_CAPSULE);
}

}  // namespace kx::relay
