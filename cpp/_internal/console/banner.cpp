// BannerDisplay: the node's progress line (count left, elapsed time, estimate to zero).
//
// Times come from time.monotonic(), read through the module's `time` name: a
// wall-clock step (NTP, a suspended laptop) must not bend the rate or the
// elapsed time. The estimate is clamped: a negative count shows zero, and an
// estimate beyond ESTIMATE_LIMIT_PERIODS (or not finite, from a tiny rate)
// shows the no-estimate text instead of overflowing timedelta.
#include <cmath>

#include "_internal/console/console.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace {

constexpr double INITIAL_RATE = 0.0;
// Seconds: rates are counts per second and estimates whole seconds (with minutes, every run shorter
// than a minute read "eta 0:00:00" from start to end).
constexpr long RATE_PERIOD = 1;
constexpr double RATE_KEEP = 0.7;
constexpr double RATE_GAIN = 0.3;
constexpr double RATE_MIN = 1e-6;
constexpr double WARMUP_PERIODS = 60;                         // one minute
constexpr double ESTIMATE_LIMIT_PERIODS = 100.0 * 24 * 3600;  // 100 days

constexpr const char* LEAD = "kestrix";
constexpr const char* COUNT_SPEC = ",";
constexpr const char* COUNT_SUFFIX = " left";
constexpr const char* ELAPSED_PREFIX = "elapsed ";
constexpr const char* ESTIMATE_PREFIX = "eta ";
constexpr const char* WAITING = "estimating";
constexpr const char* NO_ESTIMATE = "no estimate";
constexpr const char* NOTE_PREFIX = "note ";
constexpr const char* NOTE_SPEC = ",.2f";
constexpr const char* SEPARATOR = " | ";

py::str formatted(py::handle value, const char* spec) {
    PyObject* f = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(f);
}

py::object now() { return kx::console::g_module("time").attr("monotonic")(); }

py::object duration_seconds(long long seconds) {
    return kx::console::g_module("timedelta")(py::arg("seconds") = seconds);
}

void banner_init(py::object self, py::object caption) {
    py::setattr(self, "caption", caption);
    py::setattr(self, "start_time", py::none());
    py::setattr(self, "last_count", py::none());
    py::setattr(self, "last_time", py::none());
    py::setattr(self, "rate", py::float_(INITIAL_RATE));
    py::setattr(self, "note", py::none());
    py::setattr(self, "total", py::none());
}

void banner_update(py::object self, py::object count, py::object total) {
    py::object t = now();
    if (self.attr("start_time").is_none()) {
        py::setattr(self, "start_time", t);
        py::setattr(self, "last_time", t);
        py::setattr(self, "last_count", count);
        py::setattr(self, "rate", py::float_(INITIAL_RATE));
        py::setattr(self, "total", total);
        return;
    }
    py::object previous_count = self.attr("last_count");
    py::object previous_time = self.attr("last_time");
    if (!previous_count.is_none() && t > previous_time) {
        py::object fall = previous_count - count;  // a count that cannot subtract raises here
        py::object periods = (t - previous_time) / py::float_(static_cast<double>(RATE_PERIOD));
        const double rate = py::float_(self.attr("rate"));
        if (fall > py::int_(0) && periods > py::int_(0)) {
            const double sample = py::float_(fall / periods);
            py::setattr(self, "rate", py::float_(RATE_KEEP * rate + RATE_GAIN * sample));
        } else if (fall < py::int_(0)) {
            py::setattr(self, "rate", py::float_(rate * RATE_KEEP));
        }
    }
    py::setattr(self, "last_count", count);
    py::setattr(self, "last_time", t);
    if (kx::truthy(total)) py::setattr(self, "total", total);
}

py::object estimate_part(double count, double rate, long long elapsed_seconds) {
    if (rate > RATE_MIN) {
        const double periods = count / rate;
        if (!std::isfinite(periods) || periods > ESTIMATE_LIMIT_PERIODS) return py::str(NO_ESTIMATE);
        const long long whole = periods > 0 ? static_cast<long long>(periods) : 0;
        return duration_seconds(whole * RATE_PERIOD);
    }
    return py::str(elapsed_seconds < WARMUP_PERIODS * RATE_PERIOD ? WAITING : NO_ESTIMATE);
}

py::str banner_display(py::object self) {
    py::object t = now();
    py::object count = kx::getattr_or(self, "last_count", py::int_(0));
    py::object rate = kx::getattr_or(self, "rate", py::float_(INITIAL_RATE));
    py::object start = kx::getattr_or(self, "start_time", t);
    py::object note = kx::getattr_or(self, "note", py::none());
    py::object total = kx::getattr_or(self, "total", py::none());

    // int() of a float cuts towards zero; None as start raises the documented TypeError.
    const long long elapsed_seconds = py::int_(t - start).cast<long long>();
    py::object elapsed = duration_seconds(elapsed_seconds);
    py::object estimate =
        estimate_part(py::float_(count).cast<double>(), py::float_(rate).cast<double>(), elapsed_seconds);

    py::object caption = self.attr("caption");
    py::list parts;
    parts.append(py::str(LEAD));
    if (kx::truthy(caption)) parts.append(kx::console::text_form(caption));
    parts.append(formatted(count, COUNT_SPEC) + py::str(COUNT_SUFFIX));
    // The total arrives as a number from the heartbeat: write its text form.
    if (kx::truthy(total)) parts.append(kx::console::text_form(total));
    parts.append(py::str(ELAPSED_PREFIX) + py::str(elapsed));
    parts.append(py::str(ESTIMATE_PREFIX) + py::str(estimate));
    if (kx::truthy(note)) {
        parts.append(py::str(NOTE_PREFIX) + formatted(note, NOTE_SPEC));
    }
    return py::str(SEPARATOR).attr("join")(parts);
}

}  // namespace

namespace kx::console {

void add_banner(py::module_& m) {
    m.attr("time") = py::module_::import("time");
    m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
    py::dict ns;
    ns["__doc__"] = py::none();
    py::object cls = kx::make_class("BannerDisplay", m.attr("__name__"), py::tuple(), ns);
    kx::def_method(cls, "__init__", &banner_init, py::arg("caption"));
    kx::def_method(cls, "update", &banner_update, py::arg("count"), py::arg("total"));
    kx::def_method(cls, "display", &banner_display);
    m.attr("BannerDisplay") = cls;
}

}  // namespace kx::console
