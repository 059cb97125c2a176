// address.cpp: the coordination server's address, from three environment settings.
#include <utility>

#include "node.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"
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
    std::string in_force;        // the address dialled
    std::string standard;        // the hosted service's address (of the deployment the settings name)
    std::string deployment;      // DEFAULT_DEPLOYMENT unless the switch chose another
    std::string override_value;  // the override as read (normalised), empty when not set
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
    c.override_value = override_url;
    c.override_set = !override_url.empty();
    c.override_used = valid(override_url);
    c.in_force = c.override_used ? override_url : c.standard;
    return c;
}

std::string deployment_label(const std::string& deployment) {
    return py::str(py::str(deployment).attr("title")()).cast<std::string>() + " deployment";
}

// The usable address an override most likely meant, for the usual slips: http(s):// for ws(s)://,
// no scheme or no /ws path, plain ws:// to a host off this machine. Empty when no such address
// passes the test.
std::string corrected_override(const std::string& value) {
    static const std::pair<const char*, const char*> schemes[] = {
        {"http", "ws"}, {"https", "wss"}, {"ws", "ws"}, {"wss", "wss"}};
    try {
        std::string given = value.find("://") == std::string::npos ? "ws://" + value : value;
        py::object parts = kx::global("urllib.parse", "urlsplit")(given);
        std::string scheme = kx::text(parts.attr("scheme"));
        std::string netloc = kx::text(parts.attr("netloc"));
        std::string path = kx::text(parts.attr("path"));
        while (!path.empty() && path.back() == '/') path.pop_back();
        // A path of its own may be the server's: only a missing one is guessed.
        if (netloc.empty() || !(path.empty() || ends_with(path, ADDRESS_TAIL))) return {};
        if (path.empty()) path = ADDRESS_TAIL;
        for (const auto& [given, meant] : schemes) {
            if (scheme != given) continue;
            for (std::string tried : {std::string(meant), std::string("wss")}) {
                std::string candidate = tried + "://" + netloc + path;
                if (valid(candidate)) return candidate;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return {};
}

// `value` fit to print: user-info masked, control characters out, bounded. A value that cannot be
// parsed is shown whole only when it holds no "@" (no user-info to mask).
std::string shown_override(const std::string& value) {
    std::string shown = value.find('@') == std::string::npos ? value : kx::USERINFO_MASK;
    try {
        shown = kx::masked_url(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return kx::printable_text(py::str(shown), SHOWN_OVERRIDE_CHARS);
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

std::string override_refusal() {
    AddressChoice c = choose_address();
    if (!c.override_set || c.override_used) return {};
    std::string corrected = corrected_override(c.override_value);
    std::string form =
        corrected.empty() ? std::string(OVERRIDE_FORM_EXAMPLE) + OVERRIDE_EXAMPLE + ")" : kx::masked_url(corrected);
    return py::str(OVERRIDE_REFUSED_TEXT)
        .format(ENV_OVERRIDE, shown_override(c.override_value), OVERRIDE_FORM, form)
        .cast<std::string>();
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
