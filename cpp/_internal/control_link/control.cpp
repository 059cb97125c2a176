// control.cpp: writing and reading control frames, connection state and closing.
#include "control.hpp"

#include <cstdint>
#include <string_view>

#include "_internal/error_names.hpp"
#include "_internal/loopback.hpp"
#include "_internal/trainer_secret.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/private_random.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/ws.hpp"

namespace kx::control {

using namespace pybind11::literals;

Refs& refs() {
    static Refs r{};
    return r;
}

namespace {

// websockets follows a 3xx answer to the upgrade by itself and sends the same headers, the key
// among them, to wherever the answer points (plain ws:// included). This connector refuses
// every HTTP redirect: the answer reaches `dial` as the library's InvalidStatus instead.
py::object refuse_redirect(py::object exc) { return exc; }

py::object connector_without_redirects(py::module_& m) {
    py::object base = py::module_::import("websockets.asyncio.client").attr("connect");
    py::object cls = kx::make_class("_ConnectWithoutRedirects", m.attr("__name__"), py::make_tuple(base));
    cls.attr("__doc__") = "websockets' client connect that never follows an HTTP redirect of the upgrade.";
    // Static: kx::def_method cannot override a method that a Python base class defines.
    kx::def_static(cls, "process_redirect", &refuse_redirect, py::arg("exc"),
                   "Refuse every redirect: the 3xx answer is raised as it is.");
    return cls;
}

// A ping that names no payload is sent with four bytes from the package's own generator. The
// library draws that payload from random's module-level generator (its keepalive every interval,
// and the reply check's ping), which moves the user's seeded sequence: a training script that draws
// its exploration from `random` would follow another course remotely than locally. A payload still
// waiting for its pong is not used twice (the library refuses a duplicate).
py::object private_ping(py::object ws, py::object data) {
    if (data.is_none()) {
        py::object pending = kx::getattr_or(ws, "pending_pings", py::dict());
        do {
            uint32_t bits = kx::private_bits32();
            const char payload[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                                     static_cast<char>(bits >> 8), static_cast<char>(bits)};
            data = py::bytes(payload, sizeof payload);
        } while (pending.contains(data));
    }
    return py::reinterpret_borrow<py::object>(refs().library_ping)(ws, data);
}

// The connect's connection factory: the library's own client connection, of its own class (the
// relay's fast path takes that class only), with `private_ping` as its instance's ping. The
// library's keepalive calls `self.ping()`, so its interval, time limit and failure stay its own.
py::object make_connection(py::args args, py::kwargs kwargs) {
    py::object ws = py::reinterpret_borrow<py::object>(refs().client_connection)(*args, **kwargs);
    ws.attr("ping") = kx::global("types", "MethodType")(py::reinterpret_borrow<py::object>(refs().ping_method), ws);
    return ws;
}

// True for a log-record argument that names the key header.
bool names_key_header(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    static py::handle lowered = kx::keep_forever(py::str(KEY_HEADER).attr("lower")());
    return py::reinterpret_borrow<py::str>(value).attr("lower")().equal(lowered);
}

// True for a log-record argument that is a frame whose payload carries the trainer's secret: websockets
// logs every frame at DEBUG as its head and its tail, and the tail of a rejoin or a farewell is the secret.
bool carries_secret(py::handle value) {
    py::object data = kx::getattr_or(value, "data", py::none());
    if (data.is_none() || !py::hasattr(value, "opcode")) return false;
    py::object bytes = py::reinterpret_steal<py::object>(PyBytes_FromObject(data.ptr()));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    std::string_view payload(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    return payload.find(trainer_secret::KEY) != std::string_view::npos;
}

// logging filter of the connections' logger: websockets logs every request header as
// ("> %s: %s", name, value) at DEBUG; the value of the key header is replaced by a mask, and so is
// a frame that carries the trainer's secret, so neither stays in log records whatever levels a user
// sets. Records are kept, never dropped.
bool mask_key_header(py::object record) {
    py::object args = kx::getattr_or(record, "args", py::none());
    if (!PyTuple_Check(args.ptr())) return true;
    py::tuple items = py::reinterpret_borrow<py::tuple>(args);
    bool masked = false;
    py::list out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && names_key_header(items[i - 1])) {
            out.append(py::str(KEY_MASK));
            masked = true;
        } else if (carries_secret(items[i])) {
            out.append(py::str(SECRET_FRAME_MASK));
            masked = true;
        } else {
            out.append(items[i]);
        }
    }
    if (masked) record.attr("args") = py::tuple(out);
    return true;
}

py::object key_header_filter(py::module_& m) {
    py::object base = py::module_::import("logging").attr("Filter");
    py::object cls = kx::make_class("_KeyHeaderMask", m.attr("__name__"), py::make_tuple(base));
    cls.attr("__doc__") = "Masks the account key header's value in the records of the connections' logger.";
    kx::def_static(cls, "filter", &mask_key_header, py::arg("record"));
    return cls;
}

}  // namespace

void load_refs(py::module_& m) {
    Refs& r = refs();
    py::module_ json = py::module_::import("json");
    r.json_dumps = kx::keep_forever(json.attr("dumps")).ptr();
    r.json_loads = kx::keep_forever(json.attr("loads")).ptr();
    py::object connect = connector_without_redirects(m);
    m.attr("_ConnectWithoutRedirects") = connect;
    r.ws_connect = kx::keep_forever(connect).ptr();
    r.client_connection =
        kx::keep_forever(py::module_::import("websockets.asyncio.client").attr("ClientConnection")).ptr();
    r.library_ping = kx::keep_forever(py::reinterpret_borrow<py::object>(r.client_connection).attr("ping")).ptr();
    r.ping_method =
        kx::keep_forever(py::cpp_function(&private_ping, py::arg("ws"), py::arg("data") = py::none())).ptr();
    py::object factory = py::cpp_function(&make_connection);
    m.attr("_make_connection") = factory;
    r.make_connection = kx::keep_forever(factory).ptr();
    r.invalid_status = kx::keep_forever(py::module_::import("websockets.exceptions").attr("InvalidStatus")).ptr();
    r.invalid_state = kx::keep_forever(py::module_::import("asyncio").attr("InvalidStateError")).ptr();
    r.pending = kx::keep_forever(py::set()).ptr();
    // The client's connections log through this logger: INFO unless a user lowers it, and the
    // key header masked in its records either way.
    py::object logging = py::module_::import("logging");
    py::object logger = logging.attr("getLogger")(WS_LOGGER_NAME);
    logger.attr("setLevel")(logging.attr("INFO"));
    py::object filter = key_header_filter(m);
    m.attr("_KeyHeaderMask") = filter;
    logger.attr("addFilter")(filter());
    r.ws_logger = kx::keep_forever(logger).ptr();
}

kx::ModuleGlobals g_module;

py::object error_class(const char* name) { return g_module(name); }

void init(py::object self, py::object api_key, py::kwargs options) {
    self.attr("api_key") = api_key;
    self.attr("role") = py::none();
    self.attr("ws") = py::none();
    self.attr("options") = py::dict(options);
    self.attr("url") = py::none();
    self.attr("role_keys") = py::dict();
}

namespace {

bool is_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    static py::handle mapping = kx::keep_forever(py::module_::import("collections.abc").attr("Mapping"));
    return kx::is_instance(obj, mapping);
}

}  // namespace

Coro<> send_control(py::object self, py::object kind, py::object payload, py::object data, py::object extra,
                    py::object target, py::object message) {
    py::dict frame;
    frame["type"] = kind;
    if (kx::truthy(payload)) {
        if (!is_mapping(payload)) {
            throw py::type_error("control payload must be a mapping, not " +
                                 py::str(py::type::handle_of(payload).attr("__name__")).cast<std::string>());
        }
        for (auto item : payload.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            frame[kv[0]] = kv[1];
        }
    }
    if (!data.is_none()) frame["data"] = data;
    if (!extra.is_none()) frame["extra"] = extra;
    if (!target.is_none()) frame["target"] = target;
    if (!message.is_none()) frame["message"] = message;
    py::object text = py::reinterpret_borrow<py::object>(refs().json_dumps)(frame);
    // No connection: `None.send` fails with AttributeError before anything is written.
    py::object send = self.attr("ws").attr("send");
    co_await send(text);
    co_return py::none();
}

std::optional<double> wait_limit(py::handle timeout, const char* what) {
    // These waits take 0 for "no limit" as well as None (their callers pass either).
    if (!timeout.is_none() && PyNumber_Check(timeout.ptr()) && !kx::truthy(timeout)) return std::nullopt;
    return kx::seconds_or_none(timeout, what);
}

namespace {

// Reads frames until one of `kinds` (any kind when falsy) arrives; None at a normal close.
Coro<> receive_loop(py::object self, py::object kinds) {
    py::object ws = self.attr("ws");
    if (ws.is_none()) throw py::type_error("receive_control needs an open connection");
    py::object recv = ws.attr("recv");
    bool filter = kx::truthy(kinds);
    for (;;) {
        py::object frame = co_await kx::next_frame(recv, /*any_close=*/false);
        if (frame.is_none()) co_return py::none();
        if (!kx::truthy(frame)) continue;
        py::object obj = py::reinterpret_borrow<py::object>(refs().json_loads)(frame);
        py::object kind = obj.attr("get")("type");  // a non-object frame fails here (AttributeError)
        if (filter && !kinds.contains(kind)) continue;
        co_return py::make_tuple(kind, obj.attr("get")("data"));
    }
}

}  // namespace

Coro<> receive_control(py::object self, py::object kinds, py::object timeout) {
    co_return co_await kx::within(receive_loop(self, kinds), wait_limit(timeout, "timeout"));
}

bool closed(py::object self) {
    py::object ws = kx::getattr_or(self, "ws", py::none());
    // A connection still opening is not closed (nor open: see `opened` and VorelLogger.connected).
    return !kx::truthy(ws) || kx::ws_closed(ws);
}

bool opened(py::object self) {
    try {
        return !closed(self);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

namespace {

// Forgets the connection when close() ends, however it ends (a destroyed frame included).
struct ForgetWs {
    py::object self;
    ~ForgetWs() {
        if (PyObject_SetAttrString(self.ptr(), "ws", Py_None) < 0) PyErr_WriteUnraisable(self.ptr());
    }
};

// The closing handshake, then the wait for full closure.
Coro<> close_and_wait(py::object ws, py::dict how) {
    co_await ws.attr("close")(**how);
    co_await ws.attr("wait_closed")();
    co_return py::none();
}

Coro<> close_only(py::object ws, py::dict how) {
    co_await ws.attr("close")(**how);
    co_return py::none();
}

}  // namespace

Coro<> close(py::object self, py::object code, py::object reason) {
    py::object ws = kx::getattr_or(self, "ws", py::none());
    if (!kx::truthy(ws)) co_return py::none();
    ForgetWs forget{self};
    if (kx::ws_closed(ws)) co_return py::none();  // nothing left to shake hands with
    py::dict how("code"_a = code, "reason"_a = reason);
    kx::Outcome<py::object> shut = co_await kx::settle(close_and_wait(ws, how));
    if (shut.failed_with(PyExc_AttributeError)) {
        // A connection object without the wait for closure (or without the usual close): one
        // more plain close instead. Best effort: only a cancellation leaves.
        kx::Outcome<py::object> again = co_await kx::settle(close_only(ws, how));
        if (again.cancelled()) again.rethrow();
        co_return py::none();
    }
    shut.rethrow();
    co_return py::none();
}

Coro<> aenter(py::object self) { co_return self; }

Coro<> aexit(py::object self, py::object, py::object, py::object) {
    co_await self.attr("close")();
    co_return py::none();
}

void check_url(py::handle url) {
    py::object parts = kx::global("urllib.parse", "urlsplit")(url);
    std::string scheme = py::str(parts.attr("scheme")).cast<std::string>();
    if (scheme == "wss") return;
    if (scheme == "ws") {
        if (kx::net::is_loopback_host(parts.attr("hostname"))) return;
        kx::raise(error_class(kx::err::KestrixAuthError),
                  "Refusing to send the API key over plain ws:// to a non-loopback address; use wss://.");
    }
    kx::raise(error_class(kx::err::KestrixAuthError),
              "Unsupported server address scheme '" + shown(py::str(scheme)) + "'; use wss://.");
}

std::string shown(py::handle text) { return kx::printable(text, SHOWN_CHARS).cast<std::string>(); }

void check_key(py::handle key) {
    // Visible ASCII only: what an HTTP header carries unchanged. A stray newline, a space or a
    // non-ASCII character would otherwise surface in the WebSocket library's error text, key included.
    bool fits = PyUnicode_Check(key.ptr());
    if (fits) {
        Py_ssize_t n = PyUnicode_GetLength(key.ptr());
        int kind = PyUnicode_KIND(key.ptr());
        const void* data = PyUnicode_DATA(key.ptr());
        for (Py_ssize_t i = 0; i < n && fits; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            fits = c >= 0x21 && c <= 0x7e;
        }
    }
    if (!fits) {
        kx::raise(error_class(kx::err::InvalidApiKeyError),
                  "The API key must be text of visible ASCII characters only (no spaces, line breaks or "
                  "other characters); check it for a stray newline or space.");
    }
}

void define_control(py::module_& m) {
    py::object timeouts = m.attr("Timeouts");
    py::object none = py::none();

    py::object cls = kx::make_class("VorelControl", m.attr("__name__"));
    cls.attr("__doc__") = "Client end of one WebSocket connection carrying JSON control frames.";
    kx::def_method(cls, "__init__", &init, py::arg("api_key"));
    kx::def_coro_method(cls, "dial", &dial, py::arg("url"), py::arg("role"), py::arg("client_tag") = none,
                        py::kw_only(), py::arg("timeout") = timeouts.attr("handshake_timeout"),
                        "Open the connection with the identity headers and follow redirects; returns the admitted "
                        "address. timeout: seconds, None or 0 for no limit.");
    kx::def_coro_method(cls, "promote", &promote, py::arg("role"), py::kw_only(), py::arg("payload") = none,
                        py::arg("wanted") = none, py::arg("timeout") = timeouts.attr("request_timeout"),
                        "Take `role` on this connection and keep the wanted grants in role_keys. "
                        "timeout: seconds, None or 0 for no limit.");
    kx::def_coro_method(cls, "send_control", &send_control, py::arg("kind"), py::pos_only(), py::kw_only(),
                        py::arg("payload") = none, py::arg("data") = none, py::arg("extra") = none,
                        py::arg("target") = none, py::arg("message") = none, "Write one control frame.");
    kx::def_coro_method(cls, "push_update_async", &push_update_async, py::kw_only(), py::arg("update"),
                        "Send one var_update frame from the connection's loop.");
    kx::def_method(cls, "push_update", &push_update, py::kw_only(), py::arg("update"),
                   "Hand a var_update to the connection's loop from any thread, without waiting.");
    kx::def_coro_method(cls, "receive_control", &receive_control, py::arg("kinds") = none, py::arg("timeout") = none,
                        "Wait for a control frame of one of `kinds`; returns (kind, data), or None at a normal "
                        "close. timeout: seconds, None or 0 for no limit.");
    kx::def_property(cls, "closed", &closed,
                     "True when no open connection is held (a connection still opening "
                     "is neither closed nor open).");
    kx::def_property(cls, "opened", &opened, "True while the connection is open.");
    kx::def_coro_method(cls, "close", &kx::control::close, py::arg("code") = NORMAL_CLOSE_CODE, py::arg("reason") = "",
                        "Close the connection (closing handshake, then wait for closure).");
    kx::def_coro_method(cls, "__aenter__", &aenter);
    kx::def_coro_method(cls, "__aexit__", &aexit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));

    kx::wear_handler(cls, "dial", err::ServerUnreachableError, "Could not connect to the coordination server.");
    kx::wear_handler(cls, "promote", err::ServerReachFailedError,
                     "The coordination server did not grant the connection's role.");
    kx::wear_handler(cls, "push_update", err::ServerReachFailedError, "Could not send the shared-variable update.");
    m.attr("VorelControl") = cls;
    m.attr("_start_push") = py::cpp_function(&start_push, py::name("_start_push"));
}

}  // namespace kx::control
