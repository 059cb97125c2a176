// dial.cpp: the dial handshake, promotion and shared-variable updates of a control connection.
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/roles.hpp"
#include "_internal/trainer_secret.hpp"
#include "control.hpp"
#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/settle.hpp"
#include "runtime/text.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/url.hpp"
#include "runtime/ws.hpp"

namespace kx::control {

using namespace pybind11::literals;

// --- the tally ---------------------------------------------------------------------------------

void DialTally::rejected(std::string detail) {
    ++rejects_;
    if (!detail.empty()) last_detail_ = std::move(detail);
}

void DialTally::refused(std::string detail) {
    ++refusals_;
    if (!detail.empty()) last_refusal_ = std::move(detail);
}

DialTally::Verdict DialTally::verdict() const {
    if (redirects_ > 0) {
        return {kx::err::GlobalRedirectionError,
                "The server redirected the connection " + std::to_string(redirects_) + " times without admitting it."};
    }
    if (refusals_ > 0) {
        // The server's own words follow the fixed text: only it knows the remedy (a local server
        // admits the one key it was started with, not a new one from the dashboard).
        std::string said = last_refusal_ ? " The server said: " + *last_refusal_ : std::string();
        return {kx::err::InvalidApiKeyError, "The server refused the opening handshake " + std::to_string(refusals_) +
                                                 " times; check that the API key is valid." + said};
    }
    if (rejects_ > 0) {
        return {kx::err::KestrixAuthError, "The server rejected the connection " + std::to_string(rejects_) +
                                               " times; last reason: " + last_detail_.value_or(DEFAULT_CLIENT_TAG) +
                                               "."};
    }
    return {kx::err::ServerReachFailedError,
            "No connection was admitted after " + std::to_string(attempts_) + " attempts."};
}

py::tuple dial_verdict(py::iterable outcomes) {
    DialTally tally;
    for (auto outcome : outcomes) {
        tally.attempt();
        if (py::isinstance<py::str>(outcome)) {
            std::string what = outcome.cast<std::string>();
            if (what != "redirect" && what != "refused") throw py::value_error("unknown dial outcome '" + what + "'");
            what == "redirect" ? tally.redirected() : tally.refused();
        } else {
            py::tuple event = py::reinterpret_borrow<py::tuple>(outcome);
            if (py::str(event[0]).cast<std::string>() == "refused") {
                tally.refused(kx::printable_text(event[1], REFUSAL_CHARS));
            } else {
                tally.rejected(shown(event[1]));
            }
        }
    }
    DialTally::Verdict v = tally.verdict();
    return py::make_tuple(v.error_class, v.message);
}

namespace {

bool in_hello_set(const py::object& role) {
    if (!py::isinstance<py::str>(role)) return false;
    std::string r = role.cast<std::string>();
    return r == wire::TRAINER_ROLE || r == wire::SIMULATOR_ROLE;
}

bool is_trainer(const py::object& role) {
    return py::isinstance<py::str>(role) && role.cast<std::string>() == wire::TRAINER_ROLE;
}

// Closes whatever connection the object still holds; a failure of that close is dropped (a
// cancellation is not): the connection is being given up either way.
Coro<> drop_connection(py::object self) {
    if (kx::getattr_or(self, "ws", py::none()).is_none()) co_return py::none();
    kx::Outcome<py::object> closed = co_await kx::settle(self.attr("close")());
    self.attr("ws") = py::none();
    if (closed.cancelled()) closed.rethrow();
    co_return py::none();
}

py::object content_get(const py::object& content, const char* key) {
    // Missing `data` or a missing key fails the dial (TypeError / KeyError).
    return content[py::str(key)];
}

// `role_keys[name] = int(content[name])`: texts must spell a whole number, numbers are cut toward zero.
void store_grant(py::object self, const py::object& content, const char* name) {
    py::object value = content_get(content, name);
    self.attr("role_keys")[py::str(name)] =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(value);
}

// The body of a refused opening handshake, fit for the dial's error: the server's remedy. It is
// the server's text, so it is treated as any text from the network: undecodable bytes replaced,
// control characters dropped, the length cut (the library has bounded what it read to 1 MiB). A
// server may quote the key it refused; the key never reaches an error text, so it is masked.
py::str refusal_text(py::handle response, py::handle key) {
    py::object body = kx::getattr_or(response, "body", py::none());
    if (!PyBytes_Check(body.ptr()) && !PyByteArray_Check(body.ptr())) return py::str("");
    py::object text = body.attr("decode")("utf-8", "replace");
    if (kx::truthy(key)) text = text.attr("replace")(key, KEY_MASK);
    return kx::printable(text.attr("strip")(), REFUSAL_CHARS);
}

// One connect attempt: the open connection; or, when the server refused the opening handshake
// with a status that means "key not admitted", the text of its refusal (a str, perhaps empty).
// Any other failure propagates.
Coro<> connect_once(py::object url, py::list headers, py::object open_timeout, py::object key) {
    py::dict kw("additional_headers"_a = headers, "open_timeout"_a = open_timeout,
                "max_size"_a = py::int_(MAX_FRAME_SIZE),
                // Read now, so that a changed setting applies to the next connection.
                "ping_interval"_a = g_module(KEEPALIVE_INTERVAL_NAME),
                "ping_timeout"_a = g_module(KEEPALIVE_TIMEOUT_NAME), "close_timeout"_a = g_module(CLOSE_TIMEOUT_NAME),
                // Pings whose payload is not drawn from random's module-level generator.
                "create_connection"_a = py::handle(refs().make_connection),
                // Packed messages are LZ4 output in base64: deflating them again costs time and saves little.
                "compression"_a = py::none(), "logger"_a = py::handle(refs().ws_logger));
    kx::Outcome<py::object> got = co_await kx::settle(py::reinterpret_borrow<py::object>(refs().ws_connect)(url, **kw));
    if (got.ok() || !got.failed_with(refs().invalid_status)) co_return got.take();
    py::object error = kx::exception_of(got);
    long status = py::int_(error.attr("response").attr("status_code")).cast<long>();
    if (status == STATUS_UNKNOWN_KEY || status == STATUS_NO_ROLE) co_return refusal_text(error.attr("response"), key);
    if (status >= 300 && status < 400) {
        py::object refused = py::reinterpret_borrow<py::object>(PyExc_ConnectionError)(
            "the server answered the opening handshake with HTTP " + std::to_string(status) +
            " (a redirect); redirects are not followed, so the API key goes only to the address dialled");
        kx::raise_with_context(refused, error);
    }
    got.rethrow();
    co_return py::none();
}

py::list identity_headers(py::object self, py::object role, py::object client_tag) {
    py::object key = self.attr("api_key");
    check_key(key);
    py::list headers;
    headers.append(py::make_tuple(KEY_HEADER, key));
    headers.append(py::make_tuple(ROLE_HEADER, role));
    headers.append(
        py::make_tuple(CLIENT_TAG_HEADER, kx::truthy(client_tag) ? client_tag : py::str(DEFAULT_CLIENT_TAG)));
    return headers;
}

// An accept: the admitted address checked and kept, with a trainer's grants and the reply itself.
py::object take_admission(py::object self, py::object role, py::tuple pair) {
    py::object content = pair[1];
    py::object admitted = content_get(content, "url");
    check_url(admitted);
    self.attr("url") = admitted;
    if (is_trainer(role)) {
        store_grant(self, content, wire::GRANT_MAX_WORKERS);
        store_grant(self, content, wire::GRANT_MAX_ENV_RUNNERS);
    }
    self.attr("accept_reply") = py::make_tuple(pair[0], content);
    return self.attr("url");
}

// A reject: its reason shown on the console and counted.
void note_rejection(DialTally& tally, py::object content) {
    py::object detail = py::str(DEFAULT_REJECT_DETAIL);
    if (!content.is_none()) detail = content.attr("get")("detail", DEFAULT_REJECT_DETAIL);
    std::string why = shown(detail);
    g_module("bad_news")("The server rejected the connection: " + why);
    tally.rejected(kx::truthy(detail) ? why : std::string());
}

Coro<> dial_attempts(py::object self, py::object url, py::object role, py::object client_tag, py::object timeout) {
    self.attr("url") = url;
    DialTally tally;
    py::list headers = identity_headers(self, role, client_tag);
    py::object key = self.attr("api_key");
    // 0 means no limit here, for the connect (whose own 0 would be an expired limit) as for the first reply.
    std::optional<double> limit = wait_limit(timeout, "timeout");
    py::object open_timeout = limit ? py::object(py::float_(*limit)) : py::object(py::none());
    py::list kinds;
    kinds.append(KIND_ACCEPT);
    kinds.append(KIND_REDIRECT);
    kinds.append(KIND_REJECT);

    for (int attempt = 0; attempt < DIAL_ATTEMPTS; ++attempt) {
        tally.attempt();
        check_url(self.attr("url"));
        // A rejected attempt's connection is still open: close it before the next connect.
        co_await drop_connection(self);
        py::object ws = co_await connect_once(self.attr("url"), headers, open_timeout, key);
        if (PyUnicode_Check(ws.ptr())) {
            tally.refused(ws.cast<std::string>());
            continue;
        }
        self.attr("ws") = ws;
        if (attempt == 0 && in_hello_set(role)) {
            co_await send_control(self, py::str(KIND_HELLO), py::none(), py::none(), py::none(), py::none(),
                                  py::none());
        }
        py::object reply = co_await receive_control(self, kinds, timeout);
        if (reply.is_none()) throw py::value_error("the server closed the connection before its first reply");
        py::tuple pair = py::reinterpret_borrow<py::tuple>(reply);
        std::string kind = py::str(pair[0]).cast<std::string>();
        py::object content = pair[1];
        if (kind == KIND_REDIRECT) {
            py::object next = content_get(content, "url");
            co_await close(self, py::int_(REDIRECT_CLOSE_CODE), py::str(REDIRECT_CLOSE_REASON));
            self.attr("url") = next;
            tally.redirected();
            continue;
        }
        if (kind == KIND_ACCEPT) co_return take_admission(self, role, pair);
        note_rejection(tally, content);
    }

    co_await drop_connection(self);
    DialTally::Verdict verdict = tally.verdict();
    kx::raise(error_class(verdict.error_class), verdict.message);
    co_return py::none();
}

// Runs `body`; when it fails, closes the object's connection before the error leaves: a
// connection whose dial or promotion failed is of no use to anyone, and dropping it unclosed
// leaves the server holding it until a garbage collection.
Coro<> closing_on_failure(py::object self, Coro<> body) {
    kx::Outcome<py::object> done = co_await kx::settle(std::move(body));
    if (!done.ok()) co_await drop_connection(self);
    co_return done.take();
}

// A dial that failed before any server admitted or refused it (unresolvable, refused, silent, not
// speaking the protocol): the unreachable-server error naming what failed, the address tried and
// where that address came from. The wrapper's fixed text alone would leave a user without a server
// address set guessing which address was tried and which setting changes it.
[[noreturn]] void raise_unreachable(py::object self, py::object url, py::object cause) {
    py::object tried = kx::getattr_or(self, "url", url);
    std::string what = kx::safe_text(cause);
    if (what.empty()) what = py::str(py::type::handle_of(cause).attr("__name__")).cast<std::string>();
    // A failure text may quote the address (websockets' invalid-URI error does).
    if (PyUnicode_Check(tried.ptr())) what = kx::without_userinfo(what, tried.cast<std::string>());
    py::str text = py::str(UNREACHABLE_TEXT).format(shown(py::str(what)), g_module("address_advice")(tried));
    kx::raise_with_context(error_class(kx::err::ServerUnreachableError)(text), cause);
}

}  // namespace

Coro<> dial(py::object self, py::object url, py::object role, py::object client_tag, py::object timeout) {
    kx::Outcome<py::object> done =
        co_await kx::settle(closing_on_failure(self, dial_attempts(self, url, role, client_tag, timeout)));
    // The dial's own verdicts (redirects, refusals, rejects, an address refused) already say what happened.
    if (done.ok() || done.cancelled() || !done.failed_with(PyExc_Exception) ||
        done.failed_with(error_class(kx::err::KestrixError)))
        co_return done.take();
    raise_unreachable(self, url, kx::exception_of(done));
}

namespace {

Coro<> send_status(py::object self, const char* phase, const char* cause, std::string message) {
    py::dict payload("phase"_a = phase, "cause"_a = cause, "message"_a = message);
    co_await send_control(self, py::str(KIND_STATUS), payload, py::none(), py::none(), py::none(), py::none());
    co_return py::none();
}

Coro<> promote_steps(py::object self, py::object role, py::object payload, py::object wanted, py::object timeout) {
    co_await send_control(self, role, payload, py::none(), py::none(), py::none(), py::none());
    if (!kx::truthy(wanted)) co_return py::none();
    py::list kinds;
    kinds.append(role);
    kx::Outcome<py::object> reply = co_await kx::settle(receive_control(self, kinds, timeout));
    if (reply.failed_with(PyExc_TimeoutError)) {
        co_await send_status(
            self, STATUS_PHASE_WAIT, STATUS_CAUSE_TIMEOUT,
            "Promotion to " + kx::text(role) + " got no reply within " + kx::text(timeout) + " seconds.");
        if (is_trainer(role)) {
            kx::raise(error_class(kx::err::TrainerSessionOpenError),
                      "The server did not answer the trainer's join request in time.");
        }
        kx::raise(error_class(kx::err::ServerReachFailedError), kx::text(role) + ": the server did not answer the " +
                                                                    kx::text(role) + " promotion within " +
                                                                    kx::text(timeout) + " seconds.");
    }
    py::object got = reply.take();
    if (got.is_none()) throw py::value_error("the server closed the connection before answering the promotion");
    py::object content = py::reinterpret_borrow<py::tuple>(got)[1];
    if (!PyDict_Check(content.ptr())) throw py::type_error("the promotion reply carries no data mapping");
    py::dict granted = py::reinterpret_borrow<py::dict>(content);
    py::list missing;
    for (auto key : wanted) {
        if (!granted.contains(key)) missing.append(key);
    }
    if (py::len(missing) > 0) {
        co_await send_status(self, STATUS_PHASE_CHECK, STATUS_CAUSE_MISSING_KEYS,
                             "Promotion to " + kx::text(role) + " lacks the keys " + kx::text(py::repr(missing)));
        throw std::runtime_error("Promotion to " + kx::text(role) + " failed: the reply lacks " +
                                 kx::text(py::repr(missing)));
    }
    py::object role_keys = self.attr("role_keys");
    for (auto key : wanted) role_keys[key] = granted[key];
    // Beside role_keys, never in them: the grants are public, the secret makes a rejoin the trainer's own.
    if (is_trainer(role)) trainer_secret::keep(self, granted);
    co_return py::none();
}

}  // namespace

Coro<> promote(py::object self, py::object role, py::object payload, py::object wanted, py::object timeout) {
    self.attr("role") = role;
    co_return co_await closing_on_failure(self, promote_steps(self, role, payload, wanted, timeout));
}

Coro<> push_update_async(py::object self, py::object update) {
    py::dict data;
    data[VAR_UPDATE_KEY] = update;
    try {
        co_await send_control(self, py::str(KIND_VAR_UPDATE), py::none(), data, py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
        // A lost connection drops the update quietly; so does a loop-side invalid state.
        if (!kx::is_connection_lost(e) && !e.matches(refs().invalid_state)) throw;
    }
    co_return py::none();
}

// Starts the update as a task of the running loop, kept referenced until it is done, so it cannot be
// collected before it sends.
void start_push(py::object self, py::object update) {
    py::object coro = self.attr("push_update_async")("update"_a = update);
    py::object job;
    try {
        job = kx::global("asyncio", "get_running_loop")().attr("create_task")(coro);
    } catch (py::error_already_set&) {
        coro.attr("close")();  // never scheduled: no "never awaited" warning on top of the error
        throw;
    }
    py::set pending = py::reinterpret_borrow<py::set>(refs().pending);
    pending.add(job);
    job.attr("add_done_callback")(pending.attr("discard"));
}

void push_update(py::object self, py::object update) {
    if (!kx::truthy(kx::getattr_or(self, "ws", py::none()))) {
        throw std::runtime_error("push_update needs an open connection");
    }
    py::object running = kx::global("asyncio", "_get_running_loop")();
    py::object target = kx::getattr_or(self, "loop", py::none());
    if (!kx::truthy(target)) target = running;
    if (!running.is_none() && running.is(target)) return start_push(self, update);
    // From another thread the coroutine is made by the loop, in the callback that starts it: made here and handed
    // over, a loop that stopped before its turn came freed it unstarted ("never awaited"; a crash where warnings are
    // errors).
    target.attr("call_soon_threadsafe")(g_module("_start_push"), self, update);
}

void publish_texts(py::module_& m) {
    m.attr("DIAL_ATTEMPTS") = DIAL_ATTEMPTS;
    m.attr(KEEPALIVE_INTERVAL_NAME) = KEEPALIVE_INTERVAL;
    m.attr(KEEPALIVE_TIMEOUT_NAME) = KEEPALIVE_TIMEOUT;
    m.attr(CLOSE_TIMEOUT_NAME) = CLOSE_TIMEOUT;
    // The fixed wire texts, under the names the server's constants module compares them with.
    kx::export_texts(
        m, {
               {"KEY_HEADER", KEY_HEADER},
               {"ROLE_HEADER", ROLE_HEADER},
               {"CLIENT_TAG_HEADER", CLIENT_TAG_HEADER},
               {"DEFAULT_CLIENT_TAG", DEFAULT_CLIENT_TAG},
               {"TRAINER_ROLE", kx::wire::TRAINER_ROLE},
               {"SIMULATOR_ROLE", kx::wire::SIMULATOR_ROLE},
               {"HELLO_ROLES", py::frozenset(py::make_tuple(kx::wire::TRAINER_ROLE, kx::wire::SIMULATOR_ROLE))},
               {"GRANT_MAX_WORKERS", kx::wire::GRANT_MAX_WORKERS},
               {"GRANT_MAX_ENV_RUNNERS", kx::wire::GRANT_MAX_ENV_RUNNERS},
               {"GRANT_TRAINER_ID", kx::wire::GRANT_TRAINER_ID},
               {"GRANT_WORKER_LIMIT", kx::wire::GRANT_WORKER_LIMIT},
               {"GRANT_ENV_RUNNER_LIMIT", kx::wire::GRANT_ENV_RUNNER_LIMIT},
               {"GRANT_SIMULATOR_ID", kx::wire::GRANT_SIMULATOR_ID},
               {"GRANT_RUNNER_LIMIT", kx::wire::GRANT_RUNNER_LIMIT},
               {"GRANT_RUNNER_ID", kx::wire::GRANT_RUNNER_ID},
               {"GRANT_LINK_ID", kx::wire::GRANT_LINK_ID},
               {"KIND_HELLO", KIND_HELLO},
               {"KIND_ACCEPT", KIND_ACCEPT},
               {"KIND_REDIRECT", KIND_REDIRECT},
               {"KIND_REJECT", KIND_REJECT},
               {"KIND_STATUS", KIND_STATUS},
               {"KIND_VAR_UPDATE", KIND_VAR_UPDATE},
               {"VAR_UPDATE_KEY", VAR_UPDATE_KEY},
               {"REDIRECT_CLOSE_CODE", REDIRECT_CLOSE_CODE},
               {"REDIRECT_CLOSE_REASON", REDIRECT_CLOSE_REASON},
               {"STATUS_UNKNOWN_KEY", STATUS_UNKNOWN_KEY},
               {"STATUS_NO_ROLE", STATUS_NO_ROLE},
               {"STATUS_PHASE_WAIT", STATUS_PHASE_WAIT},
               {"STATUS_CAUSE_TIMEOUT", STATUS_CAUSE_TIMEOUT},
               {"STATUS_PHASE_CHECK", STATUS_PHASE_CHECK},
               {"STATUS_CAUSE_MISSING_KEYS", STATUS_CAUSE_MISSING_KEYS},
           });
}

}  // namespace kx::control
