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

PyObject* whole(std::string_view payload, bool binary) {
    // Relay texts are ASCII: a text frame that is not is the library's to refuse (its UTF-8 check).
    if (!binary) {
        for (char c : payload)
            if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    }
    try {
        py::object message = whole_message(payload, binary);
        return message ? message.release().ptr() : nullptr;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

}  // namespace

void publish_borrow(py::module_& m) {
    static Borrow borrow{&lend_socket, &give_socket_back, &frames, &whole};
    m.attr(BORROW_ATTR) = py::capsule(&borrow, BORROW_CAPSULE);
}

}  // namespace kx::relay
