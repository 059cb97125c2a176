// requests.cpp: one runner request -> one call plan, and the reply maps around a result; no I/O, no environment call.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "_internal/environment/env_calls.hpp"
#include "_internal/environment/runner_link/runner.hpp"
#include "_internal/relay_link/relay.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::runner {

namespace {

// The interned texts of each kind's method and argument keys, in RUNNER_KINDS order: every
// request is taken apart with them, so no key text is built per request.
struct RowTexts {
    py::handle method;
    py::handle keys[MAX_ARGS];
};

py::handle intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;  // kept for the life of the process
}

const RowTexts& texts_of(const KindRow& row) {
    static const auto all = [] {
        std::array<RowTexts, std::size(RUNNER_KINDS)> t{};
        for (size_t i = 0; i < t.size(); ++i) {
            t[i].method = intern(wire::text_of(RUNNER_KINDS[i].kind));
            for (size_t k = 0; k < std::size(t[i].keys); ++k)
                if (const char* key = RUNNER_KINDS[i].args.keys[k]) t[i].keys[k] = intern(key);
        }
        return t;
    }();
    return all[wire::index_of(row.kind)];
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

// The row of the kind a request's `type` names; null for any other value.
const KindRow* row_named(py::handle kind_text) {
    if (!PyUnicode_Check(kind_text.ptr())) return nullptr;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(kind_text.ptr(), &size);
    if (!s) throw py::error_already_set();
    std::optional<wire::Kind> kind = wire::kind_named(std::string_view(s, static_cast<size_t>(size)));
    return kind ? &row_of(*kind) : nullptr;
}

// Reads a request's entries into the arguments of its kind's method, as the row's plan says;
// the refusal when the request cannot be served as sent.
void plan_arguments(Plan& plan, const py::dict& d) {
    const ArgPlan& args = plan.row->args;
    const RowTexts& texts = texts_of(*plan.row);
    const char* kind = wire::text_of(plan.row->kind);
    if (args.required) {
        std::string needed;
        bool missing = false;
        for (size_t k = 0; k < std::size(args.keys) && args.keys[k]; ++k) {
            needed += (needed.empty() ? "" : " and ") + std::string(args.keys[k]);
            if (!d.contains(texts.keys[k])) missing = true;
        }
        if (missing) {
            plan.refusal = std::string("a ") + kind + " request needs " + needed;
            return;
        }
    }
    py::list values;
    for (size_t k = 0; k < std::size(args.keys) && args.keys[k]; ++k)
        values.append(args.rest_as_keywords ? pop(d, texts.keys[k]) : get(d, texts.keys[k]));
    plan.args = py::tuple(values);
    if (!args.rest_as_keywords) return;
    for (auto item : d) {
        if (!PyUnicode_Check(item.first.ptr())) {
            plan.refusal = "a make request entry must have a text key, got " + py::repr(item.first).cast<std::string>();
            return;
        }
    }
    plan.kwargs = py::dict(d);
}

// The failure a VorelException was converted from (its context), else the failure itself.
py::object original_failure(py::handle exc) {
    py::object vorel = g_module("VorelException");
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
    PyObject* code = PyDict_GetItemWithError(message.ptr(), KX_NAME(kx::relay::NOTICE_CODE_KEY).ptr());  // borrowed
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    static py::handle notice_code = kx::keep_forever(py::int_(kx::relay::NOTICE_CODE));
    int same = PyObject_RichCompareBool(code, notice_code.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

py::handle method_name(const KindRow& row) { return texts_of(row).method; }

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
        plan.notice = true;
        return plan;
    }
    pop(d, KX_NAME(wire::KEY_RELAY_REF));
    pop(d, KX_NAME(wire::KEY_REF));
    plan.rid = pop(d, KX_NAME(wire::KEY_RID));
    plan.kind_text = pop(d, KX_NAME(wire::KEY_TYPE));
    plan.row = row_named(plan.kind_text);
    if (!plan.row) {
        plan.refusal = "no env runner operation is called " + py::repr(plan.kind_text).cast<std::string>();
        return plan;
    }
    plan_arguments(plan, d);
    return plan;
}

bool finish_reply(py::handle result, const Plan& plan, py::handle runner_id) {
    if (!PyDict_Check(result.ptr())) return false;
    if (PyDict_SetItem(result.ptr(), KX_NAME(wire::KEY_TYPE).ptr(), plan.kind_text.ptr()) < 0 ||
        PyDict_SetItem(result.ptr(), KX_NAME(wire::KEY_RUNNER_ID).ptr(), runner_id.ptr()) < 0)
        throw py::error_already_set();
    if (!plan.rid.is_none() && PyDict_SetItem(result.ptr(), KX_NAME(wire::KEY_RID).ptr(), plan.rid.ptr()) < 0)
        throw py::error_already_set();
    return true;
}

py::dict describe_failure(py::handle kind_text, py::handle exc) {
    py::object original = original_failure(exc);
    py::dict error;
    error[wire::KEY_ERROR_KIND] = kind_text;
    error[wire::KEY_ERROR_EXCEPTION] = py::type::handle_of(original).attr("__name__");
    std::string message = safe_text(original);
    // What the failure was raised from (a creation error wraps gymnasium's own), when it says more.
    py::object inner = kx::next_link(original, kx::Chain::Shown);
    if (!inner.is_none()) {
        message += py::str(FROM_CAUSE)
                       .format(py::type::handle_of(inner).attr("__name__"), safe_text(inner))
                       .cast<std::string>();
    }
    error[wire::KEY_ERROR_MESSAGE] = head(message, ERROR_TEXT_LIMIT);
    std::string trace;
    try {
        py::object lines = kx::global("traceback", "format_exception")(
            original, py::arg("limit") = -ERROR_TRACEBACK_FRAMES, py::arg("chain") = false);
        // Each frame and the closing message cut on its own: a long message leaves the frames in.
        py::list pieces;
        for (py::handle line : lines) {
            py::str piece(line);
            if (PyUnicode_GET_LENGTH(piece.ptr()) > static_cast<Py_ssize_t>(TRACEBACK_PIECE_LIMIT))
                piece = py::str(piece[py::slice(0, TRACEBACK_PIECE_LIMIT, 1)]) + py::str("...\n");
            pieces.append(piece);
        }
        trace = py::str("").attr("join")(pieces).cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    error[wire::KEY_ERROR_TRACEBACK] = tail(trace, ERROR_TEXT_LIMIT);
    // A failed make's: the releases of the code it failed in, for the trainer to hold against its own.
    py::object releases = kx::getattr_or(original, env::RELEASES_ATTR, py::none());
    if (PyDict_Check(releases.ptr()) && py::len(releases) > 0) error[wire::KEY_RELEASES] = releases;
    return error;
}

py::dict error_reply(const Plan& plan, py::handle runner_id, py::dict error) {
    py::dict reply;
    reply[wire::KEY_ERROR] = error;
    finish_reply(reply, plan, runner_id);
    return reply;
}

py::dict cleared_reply(const Plan& plan, py::handle runner_id) {
    py::dict reply;
    reply[wire::KEY_REASON] = CLEARED_REASON;
    finish_reply(reply, plan, runner_id);
    return reply;
}

namespace {

// The codec's verdict on `value`: nullopt when it packs, else why not ("" when the refusal only
// names the type, as MessagePack's refusal of an unknown type does).
std::optional<std::string> pack_failure(py::handle value) {
    try {
        g_module("pack_request")(value);
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object args = kx::getattr_or(e.value(), "args", py::none());
        if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
            PyType_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
            return std::string();
        return safe_text(e.value());
    }
}

// Whether `value` is a NumPy array of Python objects (what the codec refuses to pack as an array).
bool holds_objects(py::handle value) {
    py::object dtype = kx::getattr_or(value, "dtype", py::none());
    return !dtype.is_none() && py::hasattr(value, "ravel") &&
           kx::truthy(kx::getattr_or(dtype, "hasobject", py::none()));
}

std::string shown(py::handle value) { return kx::printable_text(py::repr(value), UNSENDABLE_SHOWN_LIMIT); }

std::string type_of(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Where a reply's key leads: `env '<key>'` at the top (a reply maps env keys to results), the
// entry's name below it (`info`), then `[<key>]` as Python writes it.
std::string path_to(const std::string& path, int depth, py::handle key) {
    if (depth == 0) return "env " + shown(key);
    if (depth == 1 && PyUnicode_Check(key.ptr())) return path + ": " + kx::printable_text(key, UNSENDABLE_SHOWN_LIMIT);
    return path + "[" + shown(key) + "]";
}

// The first place in `value` the codec refuses, named by its path; nullopt when it packs. Each level
// packs its parts once more: slow, and only ever run on a reply that already failed to pack.
std::optional<std::string> locate_unsendable(py::handle value, const std::string& path, int depth) {
    std::optional<std::string> why = pack_failure(value);
    if (!why) return std::nullopt;
    const std::string where = path.empty() ? std::string("the result") : path;
    // Deeper than this (a cycle, a very deep value) the failure is named where the search stopped.
    if (depth < UNSENDABLE_SEARCH_DEPTH) {
        if (PyDict_Check(value.ptr())) {
            py::list items = py::reinterpret_borrow<py::dict>(value).attr("items")();
            for (py::handle item : items) {
                py::object key = item[py::int_(0)];
                py::dict alone;
                alone[key] = py::none();
                if (std::optional<std::string> key_why = pack_failure(alone))
                    return where + " has the key " + shown(key) + " of type " + type_of(key) +
                           (key_why->empty() ? ", which the wire codec cannot carry" : ": " + *key_why);
                if (auto found = locate_unsendable(item[py::int_(1)], path_to(path, depth, key), depth + 1))
                    return found;
            }
        } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            py::list items = py::reinterpret_borrow<py::object>(value);
            for (size_t i = 0; i < items.size(); ++i)
                if (auto found = locate_unsendable(items[i], where + "[" + std::to_string(i) + "]", depth + 1))
                    return found;
        } else if (holds_objects(value)) {
            // A vector env batches an info value of a type it does not know into an object array, one
            // item per sub-environment: the refusal names that value under the info's own key, as a
            // single environment's refusal does, not the array that only the batching made.
            for (py::handle item : value.attr("ravel")().attr("tolist")())
                if (auto found = locate_unsendable(item, where, depth + 1)) return found;
        }
    }
    return where + " holds a value of type " + type_of(value) + " that the wire codec cannot carry" +
           (why->empty() ? "" : ": " + *why);
}

}  // namespace

std::string unsendable(py::handle reply) {
    std::optional<std::string> found = locate_unsendable(reply, "", 0);
    return found ? head(*found, ERROR_TEXT_LIMIT) : std::string();
}

py::dict plan_as_dict(py::object request) {
    Plan plan = plan_request(request);
    py::dict d;
    d["kind"] = plan.notice ? py::object(py::str("notice"))
                : plan.row  ? py::object(py::str(wire::text_of(plan.row->kind)))
                            : py::object(py::none());
    d["type"] = plan.kind_text;
    d["rid"] = plan.rid;
    d["args"] = plan.args;
    d["kwargs"] = plan.kwargs;
    d["refusal"] = plan.refusal.empty() ? py::object(py::none()) : py::object(py::str(plan.refusal));
    return d;
}

}  // namespace kx::runner
