// address.cpp: the coordination server's address, from three environment settings.
#include "node.hpp"

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"

namespace kx::node {

namespace {

// The two normalisations every setting passes through: surrounding white space off, lower case.
std::string setting(const char* name, const char* fallback) {
    py::object value = kx::global("os", "environ").attr("get")(name, fallback);
    return py::str(value.attr("strip")().attr("lower")()).cast<std::string>();
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether an override can be used: an accepted scheme prefix, the address tail,
// and an address that parses to that scheme with a host (plain ws:// only to a
// loopback host, so the account key never travels in the clear off this machine).
bool valid(const std::string& candidate) {
    if (!(starts_with(candidate, "wss://") || starts_with(candidate, "ws://"))) return false;
    if (!ends_with(candidate, ADDRESS_TAIL)) return false;
    try {
        py::object parts = kx::global("urllib.parse", "urlsplit")(candidate);
        if (parts.attr("hostname").is_none()) return false;
        parts.attr("port");  // raises ValueError for a port that is not a number
        g_module("control_link").attr("check_url")(candidate);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

}  // namespace

std::string masked_url(const std::string& url) {
    py::object parts = kx::global("urllib.parse", "urlsplit")(url);
    py::str netloc = parts.attr("netloc");
    // The user-info ends at the last "@" of the authority (a password may hold "@" itself).
    py::ssize_t at = py::int_(netloc.attr("rfind")("@")).cast<py::ssize_t>();
    if (at < 0) return url;
    py::str host = netloc[py::slice(at + 1, py::len(netloc), 1)];
    py::object masked = parts.attr("_replace")(py::arg("netloc") = py::str(USERINFO_MASK) + py::str("@") + host);
    return py::str(masked.attr("geturl")()).cast<std::string>();
}

std::string get_ws_url() {
    static const char* accepted[] = {"1", "true", "yes", "on"};
    std::string switch_value = setting(ENV_DEPLOYMENT_SWITCH, "");
    bool switched = false;
    for (const char* a : accepted) switched = switched || switch_value == a;
    std::string deployment = switched ? setting(ENV_DEPLOYMENT, DEFAULT_DEPLOYMENT) : DEFAULT_DEPLOYMENT;
    std::string override_url = setting(ENV_OVERRIDE, "");
    std::string part = deployment == DEFAULT_DEPLOYMENT ? "" : DEPLOYMENT_SEPARATOR + deployment;
    std::string standard = std::string(ADDRESS_HEAD) + part + ADDRESS_TAIL;
    std::string in_force = valid(override_url) ? override_url : standard;

    std::string label;
    if (in_force != standard) {
        label = "address set by " + std::string(ENV_OVERRIDE) + " (" + masked_url(in_force) + ")";
    } else if (deployment != DEFAULT_DEPLOYMENT) {
        label = py::str(py::str(deployment).attr("title")()).cast<std::string>() + " deployment";
    }
    if (!label.empty()) {
        g_module("good_news")("Using the coordination server's " + label + ".");
    }
    return in_force;
}

}  // namespace kx::node
