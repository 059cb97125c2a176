// requests.cpp: one runner request -> one call plan, and the reply maps around a result; no I/O, no environment call.
#include <cstring>
#include <string>

#include "_internal/environment/env_calls.hpp"
#include "_internal/environment/runner_link/runner.hpp"
#include "_internal/relay_link/relay.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::runner {

namespace {

// Request keys as interned texts: every request is taken apart with them.
struct Keys {
    py::handle relay_ref, ref, rid, type, env_ids, num_envs, seeds, options, actions, keys, notice_code;
};

const Keys& keys() {
    static const Keys k{kx::env::interned(RELAY_REF_KEY),
                        kx::env::interned(REF_KEY),
                        kx::env::interned(RID_KEY),
                        kx::env::interned(TYPE_KEY),
                        kx::env::interned(ENV_IDS_KEY),
                        kx::env::interned(NUM_ENVS_KEY),
                        kx::env::interned(SEEDS_KEY),
                        kx::env::interned(OPTIONS_KEY),
                        kx::env::interned(ACTIONS_KEY),
                        kx::env::interned(KEYS_KEY),
                        kx::env::interned(kx::relay::NOTICE_CODE_KEY)};
    return k;
}

py::object get(const py::dict& d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object pop(const py::dict& d, py::handle key) {
    py::object value = get(d, key);
    if (!value.is_none() || PyDict_Contains(d.ptr(), key.ptr()) == 1) {
        if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    return value;
}

Kind kind_of(py::handle kind_text) {
    if (!PyUnicode_Check(kind_text.ptr())) return Kind::Unknown;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(kind_text.ptr(), &size);
    if (!s) throw py::error_already_set();
    for (int i = 0; i < 9; ++i) {
        if (std::strlen(KIND_NAMES[i]) == static_cast<size_t>(size) && std::memcmp(KIND_NAMES[i], s, size) == 0)
            return static_cast<Kind>(i);
    }
    return Kind::Unknown;
}

// The failure a VorelException was converted from (its context), else the failure itself.
py::object original_failure(py::handle exc) {
    py::object vorel = kx::global("kestrix._internal.error_model", "VorelException");
    py::object e = py::reinterpret_borrow<py::object>(exc);
    if (kx::is_instance(e, vorel)) {
        py::object context = kx::getattr_or(e, "__context__", py::none());
        if (!context.is_none()) return context;
    }
    return e;
}

std::string tail(std::string s, size_t limit) { return s.size() <= limit ? s : "..." + s.substr(s.size() - limit); }
std::string head(std::string s, size_t limit) { return s.size() <= limit ? s : s.substr(0, limit) + "..."; }

}  // namespace

bool is_relay_notice(py::handle message) {
    if (!PyDict_Check(message.ptr())) return false;
    PyObject* code = PyDict_GetItemWithError(message.ptr(), keys().notice_code.ptr());  // borrowed
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    static py::handle notice_code = kx::keep_forever(py::int_(kx::relay::NOTICE_CODE));
    int same = PyObject_RichCompareBool(code, notice_code.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

const char* method_name(Kind kind) {
    int i = static_cast<int>(kind);
    return i < 9 ? KIND_NAMES[i] : nullptr;
}

Plan plan_request(py::handle request) {
    Plan plan;
    plan.kind_text = py::none();
    plan.rid = py::none();
    if (!PyDict_Check(request.ptr())) {
        plan.refusal = std::string("a runner request must be a map, got ") + Py_TYPE(request.ptr())->tp_name;
        return plan;
    }
    py::dict d = py::reinterpret_borrow<py::dict>(request);
    if (is_relay_notice(d)) {
        plan.kind = Kind::Notice;
        return plan;
    }
    const Keys& k = keys();
    pop(d, k.relay_ref);
    pop(d, k.ref);
    plan.rid = pop(d, k.rid);
    plan.kind_text = pop(d, k.type);
    plan.kind = kind_of(plan.kind_text);
    switch (plan.kind) {
        case Kind::Make:
        case Kind::MakeVec: {
            const bool vec = plan.kind == Kind::MakeVec;
            if (!d.contains(k.env_ids) || (vec && !d.contains(k.num_envs))) {
                plan.refusal = std::string("a ") + method_name(plan.kind) + " request needs " +
                               (vec ? "env_ids and num_envs" : "env_ids");
                return plan;
            }
            py::object env_ids = pop(d, k.env_ids);
            plan.args =
                vec ? py::tuple(py::make_tuple(env_ids, pop(d, k.num_envs))) : py::tuple(py::make_tuple(env_ids));
            // Every entry left is a keyword argument of the group's make.
            for (auto item : d) {
                if (!PyUnicode_Check(item.first.ptr())) {
                    plan.refusal =
                        "a make request entry must have a text key, got " + py::repr(item.first).cast<std::string>();
                    return plan;
                }
            }
            plan.kwargs = py::dict(d);
            return plan;
        }
        case Kind::Reset:
            plan.args = py::make_tuple(get(d, k.seeds), get(d, k.options));
            return plan;
        case Kind::Step:
            plan.args = py::make_tuple(get(d, k.actions));
            return plan;
        case Kind::Close:
            plan.args = py::make_tuple(get(d, k.keys));
            return plan;
        case Kind::Unknown:
            plan.refusal = "no env runner operation is called " + py::repr(plan.kind_text).cast<std::string>();
            return plan;
        default:
            plan.args = py::tuple();
            return plan;
    }
}

bool finish_reply(py::handle result, const Plan& plan, py::handle runner_id) {
    if (!PyDict_Check(result.ptr())) return false;
    static py::handle k_type = kx::env::interned(TYPE_KEY);
    static py::handle k_runner = kx::env::interned(RUNNER_ID_KEY);
    static py::handle k_rid = kx::env::interned(RID_KEY);
    if (PyDict_SetItem(result.ptr(), k_type.ptr(), plan.kind_text.ptr()) < 0 ||
        PyDict_SetItem(result.ptr(), k_runner.ptr(), runner_id.ptr()) < 0)
        throw py::error_already_set();
    if (!plan.rid.is_none() && PyDict_SetItem(result.ptr(), k_rid.ptr(), plan.rid.ptr()) < 0)
        throw py::error_already_set();
    return true;
}

py::dict describe_failure(py::handle kind_text, py::handle exc) {
    py::object original = original_failure(exc);
    py::dict error;
    error[ERROR_KIND_KEY] = kind_text;
    error[ERROR_EXCEPTION_KEY] = py::type::handle_of(original).attr("__name__");
    std::string message = safe_text(original);
    // What the failure was raised from (a creation error wraps gymnasium's own), when it says more.
    py::object inner = kx::getattr_or(original, "__cause__", py::none());
    if (inner.is_none() && !kx::truthy(kx::getattr_or(original, "__suppress_context__", py::bool_(false))))
        inner = kx::getattr_or(original, "__context__", py::none());
    if (!inner.is_none()) {
        message += " (from " + py::type::handle_of(inner).attr("__name__").cast<std::string>() + ": " +
                   safe_text(inner) + ")";
    }
    error[ERROR_MESSAGE_KEY] = head(message, ERROR_TEXT_LIMIT);
    std::string trace;
    try {
        py::object lines = kx::global("traceback", "format_exception")(
            original, py::arg("limit") = -ERROR_TRACEBACK_FRAMES, py::arg("chain") = false);
        trace = py::str("").attr("join")(lines).cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    error[ERROR_TRACEBACK_KEY] = tail(trace, ERROR_TEXT_LIMIT);
    return error;
}

py::dict error_reply(const Plan& plan, py::handle runner_id, py::dict error) {
    py::dict reply;
    reply[ERROR_KEY] = error;
    finish_reply(reply, plan, runner_id);
    return reply;
}

py::dict plan_as_dict(py::object request) {
    Plan plan = plan_request(request);
    py::dict d;
    const char* name = method_name(plan.kind);
    d["kind"] = plan.kind == Kind::Notice ? py::object(py::str("notice"))
                                          : (name ? py::object(py::str(name)) : py::object(py::none()));
    d["type"] = plan.kind_text;
    d["rid"] = plan.rid;
    d["args"] = plan.args;
    d["kwargs"] = plan.kwargs;
    d["refusal"] = plan.refusal.empty() ? py::object(py::none()) : py::object(py::str(plan.refusal));
    return d;
}

}  // namespace kx::runner
