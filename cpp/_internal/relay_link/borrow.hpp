// borrow.hpp: a relay connection's socket lent to another thread for one exchange at a time (the
// trainer's gateway drives its own request and reply on the training thread). Published by
// relay_link as a capsule.
//
// While a connection is lent, its loop neither reads it (reading is paused) nor writes to it (its
// owner sends nothing through it until it has the socket back); the borrower writes whole frames
// and reads the server's frames from a duplicate of the socket's descriptor. Whatever the borrower
// read past the last frame it took goes back to the connection with the socket, as if the loop had
// read it just then: the library sees one unbroken byte stream.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "runtime/pybind.hpp"

namespace kx::relay {

// The capsule's name, and the module attribute that holds it.
inline constexpr const char* BORROW_CAPSULE = "kestrix._internal.relay_link.borrow";
inline constexpr const char* BORROW_ATTR = "borrow";

struct Borrow {
    // On the connection's loop: lends ws's socket when its frames are read natively and it stands
    // plainly open between two frames, with nothing buffered, queued or being written, and reading
    // not paused. Reading is paused then, and a duplicate of the socket's descriptor is returned (the
    // borrower closes it); *payload_limit is the longest frame payload the library would take.
    // -1 (nothing changed) otherwise. Never raises.
    int (*lend)(PyObject* ws, size_t* payload_limit);
    // On the connection's loop: the socket back. `rest` (bytes from a frame boundary on) goes to the
    // connection as just read, then reading resumes. Never raises (a failure is reported as unraisable).
    void (*give_back)(PyObject* ws, std::string_view rest);
    // With the GIL: the masked frames `message` is sent as, each a bytes object ready to write.
    // 1 when built, 0 when the message is the library's to send, -1 with a Python error set when it
    // cannot be packed.
    int (*frames)(PyObject* message, std::vector<py::object>* out);
    // A reader of the relay frames of one exchange (whole messages, and messages of several slices
    // put together as the connection's own receive would): made, and deleted, with the GIL.
    void* (*open_reader)();
    void (*close_reader)(void* reader);
    // With the GIL: one complete frame payload read. 1 with *message set (a new reference) when it
    // completes a message; 0 when it was taken without completing one (a slice of a message of
    // several, or a slice whose numbers do not read, which the connection's receive skips too);
    // -1 when it is not the borrower's to read (a control text, a text frame that is not ASCII);
    // -2 with a Python error set when it does not read (what the connection's receive would raise).
    int (*read)(void* reader, std::string_view payload, bool binary, PyObject** message);
    // True while the reader holds slices of a message not complete yet.
    bool (*unfinished)(void* reader);
    // On the thread that owns ws's loop, while that loop is not running and is run by nobody until
    // the socket is back: lends the socket as `lend` does, but neither pauses reading (nothing reads
    // while the loop stands) nor duplicates the descriptor: the socket's own is returned, and the
    // borrower must not close it. -1 (nothing changed) otherwise. Never raises.
    int (*lend_idle)(PyObject* ws, size_t* payload_limit);
    // The socket of lend_idle back: `rest` goes to the connection as just read. Never raises.
    void (*give_back_idle)(PyObject* ws, std::string_view rest);
};

// Sets the module's capsule of the borrow calls.
void publish_borrow(py::module_& m);
// tap_lend.cpp: the loop-side halves.
int lend_socket(PyObject* ws, size_t* payload_limit);
void give_socket_back(PyObject* ws, std::string_view rest);
int lend_idle_socket(PyObject* ws, size_t* payload_limit);
void give_idle_socket_back(PyObject* ws, std::string_view rest);

}  // namespace kx::relay
