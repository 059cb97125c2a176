// dial.cpp: the dial handshake, promotion and shared-variable updates of a control connection.
#include "control.hpp"

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"

#include <string>

namespace kx::control {

namespace {

bool in_hello_set(const py::object& role) {
    if (!py::isinstance<py::str>(role)) return false;
    std::string r = role.cast<std::string>();
    return r == TRAINER_ROLE || r == SIMULATOR_ROLE;
}

bool is_trainer(const py::object& role) {
    return py::isinstance<py::str>(role) && role.cast<std::string>() == TRAINER_ROLE;
}

// Closes whatever connection the object still holds; errors of that close are dropped.
Coro<> drop_connection(py::object self) {
    if (py::getattr(self, "ws", py::none()).is_none()) co_return py::none();
    try {
        co_await self.attr("close")();
    } catch (py::error_already_set& e) {
        if (kx::is_cancelled(e)) throw;
    }
    self.attr("ws") = py::none();
    co_return py::none();
}

py::object content_get(const py::object& content, const char* key) {
    // Missing `data` or a missing key fails the dial (TypeError / KeyError).
    return content[py::str(key)];
}

// `role_keys[name] = int(content[name])`: texts must spell a whole number, numbers are cut toward zero.
void store_grant(py::object self, const py::object& content, const char* name) {
    py::object value = content_get(content, name);
    self.attr("role_keys")[py::str(name)] = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyLong_Type))(value);
}

// One connect attempt; `refused` is set when the server refused the opening
// handshake with 401 or 403 (a refused key). Any other failure propagates.
Coro<> connect_once(py::object url, py::list headers, py::object open_timeout, std::shared_ptr<bool> refused) {
    py::dict kw;
    kw["additional_headers"] = headers;
    kw["open_timeout"] = open_timeout;
    kw["max_size"] = py::int_(MAX_FRAME_SIZE);
    // Packed messages are LZ4 output in base64: deflating them again costs time and saves little.
    kw["compression"] = py::none();
    kw["logger"] = py::handle(refs().logger);
    try {
        co_return co_await py::reinterpret_borrow<py::object>(refs().ws_connect)(url, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(refs().invalid_status)) throw;
        long status = py::int_(e.value().attr("response").attr("status_code")).cast<long>();
        if (status != 401 && status != 403) throw;
        *refused = true;
    }
    co_return py::none();
}

Coro<> dial_attempts(py::object self, py::object url, py::object role, py::object client_tag, py::object timeout) {
    self.attr("url") = url;
    long attempts = 0, redirects = 0, refusals = 0, rejects = 0;
    py::object last_detail = py::none();
    std::string tag = py::bool_(client_tag) ? py::str(client_tag).cast<std::string>() : DEFAULT_CLIENT_TAG;
    py::list headers;
    headers.append(py::make_tuple(KEY_HEADER, self.attr("api_key")));
    headers.append(py::make_tuple(ROLE_HEADER, role));
    headers.append(py::make_tuple(CLIENT_TAG_HEADER, tag));
    // A falsy time limit (None or 0) means no limit, for the connect as for the first-reply wait.
    py::object limit = py::bool_(timeout) ? timeout : py::none();
    py::list kinds;
    kinds.append(KIND_ACCEPT);
    kinds.append(KIND_REDIRECT);
    kinds.append(KIND_REJECT);

    for (int attempt = 0; attempt < DIAL_ATTEMPTS; ++attempt) {
        ++attempts;
        check_url(self.attr("url"));
        // A rejected attempt's connection is still open: close it before the next connect.
        co_await drop_connection(self);
        auto refused = std::make_shared<bool>(false);
        py::object ws = co_await connect_once(self.attr("url"), headers, limit, refused);
        if (*refused) {
            ++refusals;
            continue;
        }
        self.attr("ws") = ws;
        if (attempt == 0 && in_hello_set(role)) {
            co_await send_control(self, py::str(KIND_HELLO), py::none(), py::none(), py::none(), py::none(),
                                  py::none());
        }
        py::object reply = co_await receive_control(self, kinds, limit);
        if (reply.is_none()) throw py::value_error("the server closed the connection before its first reply");
        py::tuple pair = py::reinterpret_borrow<py::tuple>(reply);
        std::string kind = py::str(pair[0]).cast<std::string>();
        py::object content = pair[1];
        if (kind == KIND_REDIRECT) {
            py::object next = content_get(content, "url");
            co_await close(self, py::int_(REDIRECT_CLOSE_CODE), py::str(REDIRECT_CLOSE_REASON));
            self.attr("url") = next;
            ++redirects;
            continue;
        }
        if (kind == KIND_ACCEPT) {
            py::object admitted = content_get(content, "url");
            check_url(admitted);
            self.attr("url") = admitted;
            if (is_trainer(role)) {
                store_grant(self, content, GRANT_MAX_WORKERS);
                store_grant(self, content, GRANT_MAX_ENV_RUNNERS);
            }
            self.attr("accept_reply") = py::make_tuple(pair[0], content);
            co_return self.attr("url");
        }
        ++rejects;
        py::object detail = py::str(DEFAULT_REJECT_DETAIL);
        if (!content.is_none()) detail = content.attr("get")("detail", DEFAULT_REJECT_DETAIL);
        if (py::bool_(detail)) last_detail = detail;
        kx::global("kestrix._internal.console", "bad_news")("The server rejected the connection: " +
                                                            printable(detail));
    }

    co_await drop_connection(self);
    if (redirects > 0) {
        kx::raise(error_class("GlobalRedirectionError"),
                  "The server redirected the connection " + std::to_string(redirects) +
                      " times without admitting it.");
    }
    if (refusals > 0) {
        kx::raise(error_class("InvalidApiKeyError"), "The server refused the opening handshake " +
                                                         std::to_string(refusals) +
                                                         " times; check that the API key is valid.");
    }
    if (rejects > 0) {
        std::string why = last_detail.is_none() ? std::string(DEFAULT_CLIENT_TAG) : printable(last_detail);
        kx::raise(error_class("KestrixAuthError"), "The server rejected the connection " + std::to_string(rejects) +
                                                       " times; last reason: " + why + ".");
    }
    kx::raise(error_class("ServerReachFailedError"),
              "No connection was admitted after " + std::to_string(attempts) + " attempts.");
    co_return py::none();
}

}  // namespace

// Runs `body`; when it fails, closes the object's connection before the error
// leaves: a connection whose dial or promotion failed is of no use to anyone,
// and dropping it unclosed leaves the server holding it.
Coro<> closing_on_failure(py::object self, Coro<> body) {
    py::object result;
    std::exception_ptr failure;
    try {
        result = co_await std::move(body);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await drop_connection(self);
        std::rethrow_exception(failure);
    }
    co_return result;
}

Coro<> dial(py::object self, py::object url, py::object role, py::object client_tag, py::object timeout) {
    co_return co_await closing_on_failure(self, dial_attempts(self, url, role, client_tag, timeout));
}

namespace {

Coro<> send_status(py::object self, const char* phase, const char* cause, std::string message) {
    py::dict payload;
    payload["phase"] = phase;
    payload["cause"] = cause;
    payload["message"] = message;
    co_await send_control(self, py::str(KIND_STATUS), payload, py::none(), py::none(), py::none(), py::none());
    co_return py::none();
}

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

Coro<> promote_steps(py::object self, py::object role, py::object payload, py::object wanted, py::object timeout) {
    co_await send_control(self, role, payload, py::none(), py::none(), py::none(), py::none());
    if (!py::bool_(wanted)) co_return py::none();
    py::list kinds;
    kinds.append(role);
    py::object reply;
    bool timed_out = false;
    try {
        reply = co_await receive_control(self, kinds, timeout);
    } catch (py::error_already_set& e) {
        if (!kx::is_timeout(e)) throw;
        timed_out = true;
    }
    if (timed_out) {
        co_await send_status(self, "promotion", "timeout",
                             "Promotion to " + text(role) + " got no reply within " + text(timeout) + " seconds.");
        if (is_trainer(role)) {
            kx::raise(error_class("TrainerSessionOpenError"),
                      "The server did not answer the trainer's join request in time.");
        }
        kx::raise(error_class("ServerReachFailedError"), text(role) + ": the server did not answer the " + text(role) +
                                                             " promotion within " + text(timeout) + " seconds.");
    }
    if (reply.is_none()) throw py::value_error("the server closed the connection before answering the promotion");
    py::object content = py::reinterpret_borrow<py::tuple>(reply)[1];
    if (!PyDict_Check(content.ptr())) throw py::type_error("the promotion reply carries no data mapping");
    py::dict granted = py::reinterpret_borrow<py::dict>(content);
    py::list missing;
    for (auto key : wanted) {
        if (!granted.contains(key)) missing.append(key);
    }
    if (py::len(missing) > 0) {
        co_await send_status(self, "promotion", "missing_keys",
                             "Promotion to " + text(role) + " lacks the keys " + text(py::repr(missing)));
        throw std::runtime_error("Promotion to " + text(role) + " failed: the reply lacks " + text(py::repr(missing)));
    }
    py::object role_keys = self.attr("role_keys");
    for (auto key : wanted) role_keys[key] = granted[key];
    co_return py::none();
}

}  // namespace

Coro<> promote(py::object self, py::object role, py::object payload, py::object wanted, py::object timeout) {
    self.attr("role") = role;
    co_return co_await closing_on_failure(self, promote_steps(self, role, payload, wanted, timeout));
}

Coro<> push_update_async(py::object self, py::object update) {
    py::dict data;
    data[VARIABLES_KEY] = update;
    try {
        co_await send_control(self, py::str(KIND_VAR_UPDATE), py::none(), data, py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
        // A closed connection drops the update quietly; so does a loop-side invalid state.
        static PyObject* invalid_state =
            py::object(py::module_::import("asyncio").attr("InvalidStateError")).release().ptr();
        if (!e.matches(refs().closed_any) && !e.matches(invalid_state)) throw;
    }
    co_return py::none();
}

void push_update(py::object self, py::object update) {
    if (!py::bool_(py::getattr(self, "ws", py::none()))) {
        throw std::runtime_error("push_update needs an open connection");
    }
    py::object coro = self.attr("push_update_async")(py::arg("update") = update);
    py::object running = kx::global("asyncio", "_get_running_loop")();
    py::object target = py::getattr(self, "loop", py::none());
    if (!py::bool_(target)) target = running;
    py::object job;
    try {
        if (!running.is_none() && running.is(target)) {
            job = running.attr("create_task")(coro);
        } else {
            job = kx::global("asyncio", "run_coroutine_threadsafe")(coro, target);
        }
    } catch (py::error_already_set&) {
        coro.attr("close")();  // never scheduled: no "never awaited" warning on top of the error
        throw;
    }
    // Keep the task or future referenced until it is done, so it cannot be collected before it sends.
    py::set pending = py::reinterpret_borrow<py::set>(refs().pending);
    pending.add(job);
    job.attr("add_done_callback")(pending.attr("discard"));
}

}  // namespace kx::control
