// trainer_secret.hpp: the trainer's secret, which the server gives the node's first join and which the node
// presents when it rejoins under its trainer id and in its farewell (end_sessions).
//
// The trainer id is shown on the console; the secret is what makes a rejoin or a farewell the trainer's own.
// Hazards this file guards against:
// - A peer that learnt the secret could take the trainer's id and end its sessions: it is held in a capsule
//   (its repr names the capsule, never the text; it cannot be pickled) on the connection that received it
//   and on the node, and it never enters role_keys (the node's public grants), a report, a log line or an
//   exception text. It is a Python text only inside the frame that presents it, while that frame is sent.
// - A server that gives no secret (an older one) is no error: the node then presents none.
#pragma once

#include <optional>
#include <string>

#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::trainer_secret {

// The entry of the join_trainer answer that carries the secret, and of the frames that present it.
inline constexpr const char* KEY = "trainer_secret";
// The attribute under which the connection that received it, and the node, hold it.
inline constexpr const char* ATTR = "_trainer_secret";
inline constexpr const char* CAPSULE_NAME = "kestrix.trainer_secret";

// A capsule that owns a copy of `text`.
inline py::capsule hold(const std::string& text) {
    return py::capsule(new std::string(text), CAPSULE_NAME, [](void* text) { delete static_cast<std::string*>(text); });
}

// The text a capsule of `hold` keeps; nullopt for anything else (None included).
inline std::optional<std::string> held(py::handle holder) {
    if (!PyCapsule_IsValid(holder.ptr(), CAPSULE_NAME)) return std::nullopt;
    return *static_cast<std::string*>(PyCapsule_GetPointer(holder.ptr(), CAPSULE_NAME));
}

// After a trainer's promotion: the secret of the answer's `granted` data kept on the connection, when the
// answer carries one.
inline void keep(py::handle conn, const py::dict& granted) {
    py::object secret = granted.attr("get")(KEY);
    if (PyUnicode_Check(secret.ptr())) py::setattr(conn, ATTR, hold(secret.cast<std::string>()));
}

// The node takes the secret its new connection was given (a first join); a rejoin given none keeps the one held.
inline void adopt(py::handle conn, py::handle node) {
    py::object secret = kx::getattr_or(conn, ATTR, py::none());
    if (held(secret)) py::setattr(node, ATTR, secret);
}

// Adds the secret `holder` keeps to a frame's `payload`; nothing when it keeps none.
inline void present(py::handle holder, py::dict& payload) {
    if (std::optional<std::string> text = held(kx::getattr_or(holder, ATTR, py::none()))) payload[KEY] = py::str(*text);
}

}  // namespace kx::trainer_secret
