// loopback.hpp: whether a server address is this machine: the connection's rule (plain ws:// only to a
// loopback host) and the trainer's texts (a local server's remedies are its own flags, not a plan's) read it.
#pragma once

#include <string>

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::net {

// True for "localhost" and a loopback address (IPv4, IPv6, or IPv4 written as IPv6); a name other
// than localhost is not provably this machine.
inline bool is_loopback_host(py::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    if (py::reinterpret_borrow<py::str>(host).cast<std::string>() == "localhost") return true;
    py::object address;
    try {
        address = kx::global("ipaddress", "ip_address")(host);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    // ::ffff:127.0.0.1 is the IPv4 loopback written as IPv6, which ipaddress does not call loopback.
    py::object mapped = kx::getattr_or(address, "ipv4_mapped", py::none());
    if (!mapped.is_none()) address = mapped;
    return kx::truthy(address.attr("is_loopback"));
}

// The host of `url` is a loopback host (an address that does not parse is not).
inline bool is_loopback_url(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return false;
    try {
        return is_loopback_host(kx::global("urllib.parse", "urlsplit")(url).attr("hostname"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

}  // namespace kx::net
