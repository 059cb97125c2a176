// address.cpp: the coordination server's address, from three environment settings.
#include "node.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/url.hpp"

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

namespace {

// The address the settings choose, and what chose it.
struct AddressChoice {
    std::string in_force;    // the address dialled
    std::string standard;    // the hosted service's address (of the deployment the settings name)
    std::string deployment;  // DEFAULT_DEPLOYMENT unless the switch chose another
    bool override_set = false;
    bool override_used = false;
};

AddressChoice choose_address() {
    static const char* accepted[] = {"1", "true", "yes", "on"};
    std::string switch_value = setting(ENV_DEPLOYMENT_SWITCH, "");
    bool switched = false;
    for (const char* a : accepted) switched = switched || switch_value == a;
    AddressChoice c;
    c.deployment = switched ? setting(ENV_DEPLOYMENT, DEFAULT_DEPLOYMENT) : DEFAULT_DEPLOYMENT;
    std::string override_url = setting(ENV_OVERRIDE, "");
    std::string part = c.deployment == DEFAULT_DEPLOYMENT ? "" : DEPLOYMENT_SEPARATOR + c.deployment;
    c.standard = std::string(ADDRESS_HEAD) + part + ADDRESS_TAIL;
    c.override_set = !override_url.empty();
    c.override_used = valid(override_url);
    c.in_force = c.override_used ? override_url : c.standard;
    return c;
}

std::string deployment_label(const std::string& deployment) {
    return py::str(py::str(deployment).attr("title")()).cast<std::string>() + " deployment";
}

}  // namespace

std::string get_ws_url() {
    AddressChoice c = choose_address();
    std::string label;
    if (c.in_force != c.standard) {
        label = "address set by " + std::string(ENV_OVERRIDE) + " (" + kx::masked_url(c.in_force) + ")";
    } else if (c.deployment != DEFAULT_DEPLOYMENT) {
        label = deployment_label(c.deployment);
    }
    if (!label.empty()) {
        g_module("good_news")("Using the coordination server's " + label + ".");
    }
    return c.in_force;
}

std::string address_advice(const std::string& url) {
    AddressChoice c = choose_address();
    std::string shown = kx::masked_url(url);
    if (url != c.in_force) return "The address tried was " + shown + ".";
    if (c.override_used) {
        return "The address tried, " + shown + ", is the one " + ENV_OVERRIDE +
               " sets: check it, and that the server runs there.";
    }
    std::string hosted = "the hosted service's ";
    hosted += c.deployment == DEFAULT_DEPLOYMENT ? std::string("address") : deployment_label(c.deployment) + " address";
    std::string why = c.override_set ? std::string(ENV_OVERRIDE) + " is set but not usable (" + OVERRIDE_FORM + ")"
                                     : std::string("No server address is set in ") + ENV_OVERRIDE;
    return why + ", so " + hosted + " was tried: " + shown + ". For a server of your own, set " + ENV_OVERRIDE +
           " to its address (" + OVERRIDE_EXAMPLE + ").";
}

}  // namespace kx::node
