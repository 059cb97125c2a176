// control.cpp: writing and reading control frames, connection state and closing.
#include "control.hpp"

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/ws.hpp"

namespace kx::control {

Refs& refs() {
    static Refs r{};
    return r;
}

void load_refs() {
    Refs& r = refs();
    if (r.json_dumps) return;
    py::module_ json = py::module_::import("json");
    r.json_dumps = py::object(json.attr("dumps")).release().ptr();
    r.json_loads = py::object(json.attr("loads")).release().ptr();
    r.ws_connect = py::object(py::module_::import("websockets.asyncio.client").attr("connect")).release().ptr();
    py::module_ exc = py::module_::import("websockets.exceptions");
    r.closed_any = py::object(exc.attr("ConnectionClosed")).release().ptr();
    r.invalid_status = py::object(exc.attr("InvalidStatus")).release().ptr();
    r.pending = py::set().release().ptr();
    // websockets logs request headers, the account key among them, at DEBUG.
    // The client's connections log through this logger, which never goes below INFO.
    py::object logging = py::module_::import("logging");
    py::object logger = logging.attr("getLogger")("kestrix.websockets");
    logger.attr("setLevel")(logging.attr("INFO"));
    r.logger = logger.release().ptr();
}

py::object error_class(const char* name) { return kx::global("kestrix._internal.error_model", name); }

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
    static PyObject* mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    return PyObject_IsInstance(obj.ptr(), mapping) == 1;
}

}  // namespace

Coro<> send_control(py::object self, py::object kind, py::object payload, py::object data, py::object extra,
                    py::object target, py::object message) {
    py::dict frame;
    frame["type"] = kind;
    if (py::bool_(payload)) {
        if (!is_mapping(payload)) {
            throw py::type_error("control payload must be a mapping, not " +
                                 py::str(py::type::handle_of(payload).attr("__name__")).cast<std::string>());
        }
        for (auto item : py::reinterpret_borrow<py::object>(payload).attr("items")()) {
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

namespace {

// Reads frames until one of `kinds` (any kind when falsy) arrives; None at a normal close.
Coro<> receive_loop(py::object self, py::object kinds) {
    py::object ws = self.attr("ws");
    if (ws.is_none()) throw py::type_error("receive_control needs an open connection");
    py::object recv = ws.attr("recv");
    bool filter = py::bool_(kinds);
    for (;;) {
        py::object frame = co_await kx::next_frame(recv, /*any_close=*/false);
        if (frame.is_none()) co_return py::none();
        if (!py::bool_(frame)) continue;
        py::object obj = py::reinterpret_borrow<py::object>(refs().json_loads)(frame);
        py::object kind = obj.attr("get")("type");  // a non-object frame fails here (AttributeError)
        if (filter && !kinds.contains(kind)) continue;
        co_return py::make_tuple(kind, obj.attr("get")("data"));
    }
}

}  // namespace

Coro<> receive_control(py::object self, py::object kinds, py::object timeout) {
    if (py::bool_(timeout)) {
        co_return co_await kx::within(receive_loop(self, kinds), timeout.cast<double>());
    }
    co_return co_await receive_loop(self, kinds);
}

bool closed(py::object self) {
    py::object ws = py::getattr(self, "ws", py::none());
    if (!py::bool_(ws)) return true;
    return kx::ws_closed(ws);
}

bool opened(py::object self) {
    try {
        return !closed(self);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

Coro<> close(py::object self, py::object code, py::object reason) {
    py::object ws = py::getattr(self, "ws", py::none());
    if (!py::bool_(ws)) co_return py::none();
    std::exception_ptr failure;
    try {
        if (!kx::ws_closed(ws)) {
            py::dict kw;
            kw["code"] = code;
            kw["reason"] = reason;
            co_await ws.attr("close")(**kw);
            co_await ws.attr("wait_closed")();
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The connection is gone for this object whatever the closing handshake did.
    self.attr("ws") = py::none();
    if (failure) std::rethrow_exception(failure);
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
        py::object host = parts.attr("hostname");
        if (!host.is_none()) {
            std::string h = host.cast<std::string>();
            if (h == "localhost") return;
            try {
                if (py::bool_(kx::global("ipaddress", "ip_address")(host).attr("is_loopback"))) return;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
        kx::raise(error_class("KestrixAuthError"),
                  "Refusing to send the API key over plain ws:// to a non-loopback address; use wss://.");
    }
    kx::raise(error_class("KestrixAuthError"), "Unsupported server address scheme '" + scheme + "'; use wss://.");
}

std::string printable(py::handle text) {
    std::string s = py::str(text).cast<std::string>();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls (U+0080..U+009F) are 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace kx::control
