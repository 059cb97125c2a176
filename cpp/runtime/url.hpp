// url.hpp: server addresses fit to print: the user-info (user:password) of an address is a credential.
#pragma once

#include <string>

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx {

// Stands in for the user-info of a printed address.
inline constexpr const char* USERINFO_MASK = "***";

// `url` with any user-info replaced by USERINFO_MASK.
inline std::string masked_url(const std::string& url) {
    py::object parts = global("urllib.parse", "urlsplit")(url);
    py::str netloc = parts.attr("netloc");
    // The user-info ends at the last "@" of the authority (a password may hold "@" itself).
    py::ssize_t at = py::int_(netloc.attr("rfind")("@")).cast<py::ssize_t>();
    if (at < 0) return url;
    py::str host = netloc[py::slice(at + 1, py::len(netloc), 1)];
    py::object masked = parts.attr("_replace")(py::arg("netloc") = py::str(USERINFO_MASK) + py::str("@") + host);
    return py::str(masked.attr("geturl")()).cast<std::string>();
}

// `text` with every occurrence of `url` replaced by its masked form: an error text that quotes
// the address it failed on would otherwise print the credential.
inline std::string without_userinfo(std::string text, const std::string& url) {
    std::string masked = masked_url(url);
    if (masked == url || url.empty()) return text;
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + masked.size()))
        text.replace(at, url.size(), masked);
    return text;
}

}  // namespace kx
