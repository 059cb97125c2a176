// policy.cpp: ConnectionPolicy, the retry numbers of a Communicator, and its record decorator.
//
// The delay after failed attempt n is min(base_delay * F**(n-1), max_delay), F a whole number,
// spread by +/- jitter (drawn from the package's own generator). The growth is exact integer
// arithmetic, but the power is never built past the cap: once base_delay * F**k reaches max_delay
// the answer is max_delay, so attempt numbers in the millions neither overflow a float nor build a
// million-bit integer.
#include <string>

#include "_internal/transport/transport.hpp"
#include "runtime/globals.hpp"
#include "runtime/private_random.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::transport {

namespace {

using namespace pybind11::literals;

// Growth factor F of the un-jittered delay.
constexpr long GROWTH = 2;

// Default fields: attempts 1..5 pause 0.5, 1, 2, 4 s between them (total_timeout 15.5 s).
constexpr long DEFAULT_MAX_ATTEMPTS = 5;
constexpr double DEFAULT_BASE_DELAY = 0.5;
constexpr double DEFAULT_MAX_DELAY = 8.0;
constexpr double DEFAULT_JITTER = 0.1;

// Past this many doublings every float has been passed: a cap that is still not reached is not
// a finite number (inf or NaN), and the exact formula takes over.
constexpr long MAX_CAPPED_STEPS = 4096;

// The record options that dataclass_py310 always applies.
py::dict fixed_record_options() { return py::dict("slots"_a = true); }

// Python's min(raw, cap): raw unless cap is smaller.
py::object py_min(py::object raw, py::object cap) { return cap < raw ? cap : raw; }

// base * F**k capped at cap, for a whole number k >= 0 and base > 0, without building F**k past
// the point where the product reaches the cap.
py::object capped_growth(py::object base, py::object cap, py::object k) {
    py::int_ growth(GROWTH);
    py::object power = py::int_(1);
    py::object step = py::int_(0);
    for (long i = 0; i < MAX_CAPPED_STEPS; ++i) {
        py::object raw;
        try {
            raw = base * power;
        } catch (py::error_already_set& e) {
            // base * F**k is beyond every float: the cap, which is a float here, is smaller.
            if (!e.matches(PyExc_OverflowError)) throw;
            return cap;
        }
        if (raw >= cap) return cap;
        if (step >= k) return py_min(raw, cap);
        power = power * growth;
        step = step + py::int_(1);
    }
    return py_min(base * growth.attr("__pow__")(k), cap);
}

}  // namespace

py::object dataclass_py310(py::args args, py::kwargs kwargs) {
    py::dict options = fixed_record_options();
    for (auto item : kwargs) {
        if (options.contains(item.first)) {
            std::string key = py::str(item.first);
            throw py::type_error("dataclasses.dataclass() got multiple values for keyword argument '" + key + "'");
        }
        options[item.first] = item.second;
    }
    return py::module_::import("dataclasses").attr("dataclass")(*args, **options);
}

namespace connection_policy {

py::object expected_delay(py::object self, py::object attempt) {
    py::object base = self.attr("base_delay");
    py::object cap = self.attr("max_delay");
    py::int_ growth(GROWTH);
    if (PyLong_Check(attempt.ptr())) {
        py::object k = attempt - py::int_(1);
        if (k >= py::int_(0)) {
            if (base > py::int_(0)) return capped_growth(base, cap, k);
            if (base.equal(py::int_(0))) return py_min(base * py::int_(1), cap);
        }
    }
    return py_min(base * growth.attr("__pow__")(attempt - py::int_(1)), cap);
}

py::object compute_delay(py::object self, py::object attempt) {
    py::object d = expected_delay(self, attempt);
    py::object j = d * self.attr("jitter");
    // The package's own generator, never random's module-level one: a reconnection would otherwise
    // move the user's seeded sequence.
    return kx::private_random().attr("uniform")(d - j, d + j);
}

py::object total_timeout(py::object self) {
    py::object total = py::int_(0);
    py::object n = self.attr("max_attempts");
    py::object range = py::module_::import("builtins").attr("range")(1, n + py::int_(1));
    for (auto i : range) total = total + expected_delay(self, py::reinterpret_borrow<py::object>(i));
    return total;
}

}  // namespace connection_policy

void define_connection_policy(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object float_type = builtins.attr("float");
    py::dict annotations;
    annotations["max_attempts"] = builtins.attr("int");
    annotations["base_delay"] = float_type;
    annotations["max_delay"] = float_type;
    annotations["jitter"] = float_type;
    annotations["timeout"] = float_type | py::none();
    py::dict ns;
    ns["__doc__"] = py::str(
        "Retry numbers of a Communicator: attempts before giving up, the growing pause between two "
        "attempts (base_delay * 2**(n-1) capped at max_delay, spread by +/- jitter), and an optional "
        "per-operation time limit (timeout) for the worker side.");
    ns["__annotations__"] = annotations;
    ns["max_attempts"] = py::int_(DEFAULT_MAX_ATTEMPTS);
    ns["base_delay"] = py::float_(DEFAULT_BASE_DELAY);
    ns["max_delay"] = py::float_(DEFAULT_MAX_DELAY);
    ns["jitter"] = py::float_(DEFAULT_JITTER);
    ns["timeout"] = py::none();
    py::object draft = kx::make_class("ConnectionPolicy", m.attr("__name__"), py::tuple(), ns);
    py::object cls = dataclass_py310(py::make_tuple(draft), py::kwargs());

    kx::def_method(cls, "compute_delay", &connection_policy::compute_delay, py::arg("attempt"),
                   "Seconds to pause after failed attempt `attempt` (from 1), with jitter.");
    kx::def_method(cls, "expected_delay", &connection_policy::expected_delay, py::arg("attempt"),
                   "Seconds to pause after failed attempt `attempt` (from 1), without jitter.");
    kx::def_property(cls, "total_timeout", &connection_policy::total_timeout,
                     "Sum of the un-jittered pauses over max_attempts.");
    m.attr("ConnectionPolicy") = cls;
}

}  // namespace kx::transport
