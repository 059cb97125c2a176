// vector_calls.cpp: the batched vector step and reset of a DummyVecEnv whose sub-environments are all gateway proxies.
//
// One vector step: the pre phase groups the sub-environments' actions by (gateway, request target);
// the gateway phase posts one gateway request per group from the training thread, all before the
// first wait, and waits for them together within the gateway's own bound of a request (a lone request goes out on the
// direct exchange, sent and read by the training thread itself with no loop woken; otherwise each gateway loop wakes
// once, then the training thread); the post phase hands each sub-environment its result and fills Stable-Baselines3's
// buffers with its usual step semantics. Environments that end are reset in one more batched round.
//
// Hazard: a result that is missing or failed is never turned into made-up observations (they would
// enter the rollout buffer and monitor.csv as real episodes); the step fails with a clear error
// instead, before any buffer is written, and a call that timed out is cancelled, not left running.
//
// Closing sends one close request per (gateway, request target) the same way, waited for together
// within CLOSE_TIMEOUT: one by one, each close of a sub-environment whose simulator died would wait
// out the server's grace for a lost env runner in turn (seconds per environment).
#include <string>
#include <vector>

#include "_internal/error_names.hpp"
#include "_internal/learner/call_warnings.hpp"
#include "_internal/learner/generator_mirror.hpp"
#include "_internal/learner/thread/gateway_env/env.hpp"
#include "_internal/learner/thread/gateway_loop/link.hpp"
#include "_internal/learner/thread/gateway_loop/record.hpp"
#include "_internal/learner/timed_out.hpp"
#include "_internal/learner/unwrapped_view.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

namespace kx::sb3 {

namespace {

enum Route { HANDLER = 0, GATEWAY = 1, TARGET = 2, ENV_KEY = 3 };

// Request map of the sub-environments at `indices`: one entry per (gateway, request target), each
// with the env keys and one value list per field, aligned with the keys.
template <class Fill>
py::dict group_requests(py::handle routes, const std::vector<py::ssize_t>& indices, const char* const* fields,
                        int nfields, Fill&& fill) {
    py::dict requests;
    for (py::ssize_t i : indices) {
        py::tuple route = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(routes.ptr(), i));
        py::tuple key = py::make_tuple(route[GATEWAY], route[TARGET]);
        PyObject* found = PyDict_GetItemWithError(requests.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        py::dict entry;
        if (found) {
            entry = py::reinterpret_borrow<py::dict>(found);
        } else {
            entry[ENTRY_TARGET] = route[TARGET];
            entry[ENTRY_ENV_KEYS] = py::list();
            for (int f = 0; f < nfields; ++f) entry[fields[f]] = py::list();
            requests[key] = entry;
        }
        py::list(entry[ENTRY_ENV_KEYS]).append(route[ENV_KEY]);
        for (int f = 0; f < nfields; ++f) py::list(entry[fields[f]]).append(fill(i, f));
    }
    return requests;
}

std::vector<py::ssize_t> all_indices(py::handle routes) {
    std::vector<py::ssize_t> v(static_cast<size_t>(PyTuple_GET_SIZE(routes.ptr())));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<py::ssize_t>(i);
    return v;
}

py::tuple routes_of(py::handle self) { return self.attr("_kxr_routes"); }

// The gateway proxy of sub-environment route `route` (a made environment's unwrapped is a view of it).
py::object proxy_of(py::handle route) {
    return learner::unwrapped_view::proxy_behind(py::reinterpret_borrow<py::tuple>(route)[HANDLER]);
}

// The call kind (wire::KIND_STEP, wire::KIND_RESET) that a vector call of `error_class` sends.
const char* kind_of(const char* error_class) {
    return std::string(error_class) == err::EnvStepError ? wire::KIND_STEP : wire::KIND_RESET;
}

// A sub-environment whose reset or step got no reply in time takes no step until it is reset, as a
// single environment does (learner/timed_out.hpp): kept on its proxy, which the single-environment
// path reads too.
void mark_timed_out(py::handle route, const char* error_class) {
    py::setattr(proxy_of(route), learner::TIMED_OUT_ATTR, py::str(kind_of(error_class)));
}

// The generator position sub-environment i's request takes along, or None (generator_mirror.hpp).
py::object position_of(py::handle proxies, py::ssize_t i) {
    py::object position = learner::generator_mirror::outgoing(PyTuple_GET_ITEM(proxies.ptr(), i));
    return position ? position : py::object(py::none());
}

// A request's field of positions, when any of its environments sends one.
void copy_positions(py::object entry, py::dict& kw) {
    if (!PyDict_Check(entry.ptr())) return;
    PyObject* positions = PyDict_GetItemWithError(entry.ptr(), KX_NAME(gateway::F_NP_RANDOM).ptr());  // borrowed
    if (!positions) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    for (py::handle p : py::reinterpret_borrow<py::object>(positions)) {
        if (p.is_none()) continue;
        kw[gateway::F_NP_RANDOM] = py::handle(positions);
        return;
    }
}

// What a reply says in place of a missing share: the runner's error or the server notice's reason,
// as a share of its own, so that the environment's post_step raises it with the remote cause
// instead of this file's "no result" text. None when the reply says neither.
py::object in_place_of_share(py::handle get) {
    for (const char* key : {wire::KEY_ERROR, wire::KEY_REASON}) {
        py::object said = get(py::str(key));
        if (said.is_none()) continue;
        py::dict share;
        share[py::str(key)] = said;
        return share;
    }
    return py::none();
}

// The requests posted, one per (gateway, request target), from this thread: their handoffs, and
// the env keys of each, in the same order. A request its gateway refuses (or a gateway that is
// gone) is answered at once in `results`, for each of its env keys.
void post_all(const gateway::Link& link, py::dict requests, py::dict (*build)(py::object), py::dict& results,
              py::list& handoffs, py::list& order) {
    py::handle env_keys_name = KX_NAME(ENTRY_ENV_KEYS);
    Py_ssize_t at = 0;
    PyObject *key_object, *entry_object;
    while (PyDict_Next(requests.ptr(), &at, &key_object, &entry_object)) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(key_object);
        py::object entry = py::reinterpret_borrow<py::object>(entry_object);
        py::object gateway = key[0];
        py::object keys = entry[env_keys_name];
        // A gateway that takes no more requests is posted to all the same: it refuses in its own words,
        // which say why and what to do (a failure that ended its session, its shutdown, the fork
        // refusal of a forked child's inherited one). Only one whose loop is gone unsaid is named here.
        if (link.gone(gateway) && !truthy(getattr_or(gateway, "closing", py::bool_(false)))) {
            for (py::handle k : keys) results[k] = py::handle(PyExc_RuntimeError)(GATEWAY_GONE);
            continue;
        }
        py::object handoff;
        try {
            handoff = link.post(gateway, key[1], keys, build(entry));
        } catch (py::error_already_set& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
            for (py::handle k : keys) results[k] = refused.value();
            continue;
        }
        handoffs.append(handoff);
        order.append(keys);
    }
}

// Each outcome of the wait handed to the env keys of its request: the failure itself, or each
// key's share of the reply (what the reply says in place of a missing share).
void hand_out(py::handle outcomes, py::handle order, py::dict& results) {
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(order.ptr()); ++g) {
        py::handle outcome = PyList_GET_ITEM(outcomes.ptr(), g);
        py::handle keys = PyList_GET_ITEM(order.ptr(), g);
        if (PyExceptionInstance_Check(outcome.ptr())) {
            for (py::handle k : keys) results[k] = outcome;
            continue;
        }
        py::object get = outcome.attr(KX_NAME("get"));
        py::object instead = in_place_of_share(get);
        for (py::handle k : keys) {
            py::object share = get(py::str(k));
            results[k] = share.is_none() ? instead : share;
        }
    }
}

// One gateway request per (gateway, request target), all posted from this thread before the first
// wait, then rung and awaited together without the GIL within the gateway's bound of a request (as long
// as request_process waits, read per call from Timeouts.request_timeout): env key -> reply share,
// or the error that stands for it. No loop of the vector environment's own stands in between.
py::dict run_concurrent(py::handle self, py::dict requests, py::dict (*build)(py::object), const char* error_class,
                        const char* timed_out) {
    py::object loop = getattr_or(self, KX_NAME("_kxr_loop"), py::none());
    if (loop.is_none() || truthy(loop.attr(KX_NAME("is_closed"))()))
        raise(g_module(error_class), "The vector environment is closed.");
    const gateway::Link& link = gateway::link();
    py::dict results;
    py::list handoffs, order;
    post_all(link, requests, build, results, handoffs, order);
    if (PyList_GET_SIZE(handoffs.ptr()) == 0) return results;
    py::object outcomes;
    py::object bound = link.wait_bound();
    try {
        outcomes = link.wait(handoffs, bound);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        py::set asked;
        for (auto entry : requests)
            asked.attr("update")(py::reinterpret_borrow<py::object>(entry.second)[ENTRY_ENV_KEYS]);
        for (py::handle route : routes_of(self))
            if (asked.contains(py::reinterpret_borrow<py::tuple>(route)[ENV_KEY])) mark_timed_out(route, error_class);
        // The wait has cancelled the requests still out. No answer in time is no fault of the step's
        // actions or seeds: it is raised as the time-out it is, not as the call's own error class.
        raise_with_context(g_module(err::WorkerRelayTimeoutError)(py::str(timed_out).format(bound)), e.value());
    }
    hand_out(outcomes, order, results);
    return results;
}

// Each sub-environment's result, checked before anything is written: all present, none failed.
std::vector<py::object> checked_results(py::handle routes, py::handle results, const std::vector<py::ssize_t>& indices,
                                        const char* error_class) {
    std::vector<py::object> out;
    out.reserve(indices.size());
    py::object get = results.attr("get");
    for (py::ssize_t i : indices) {
        py::tuple route = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(routes.ptr(), i));
        py::object r = get(route[ENV_KEY]);
        if (PyExceptionInstance_Check(r.ptr())) {
            if (learner::timed_out(r)) mark_timed_out(route, error_class);
            if (is_instance(r, g_module("VorelException"))) raise_with_context(r, py::none());
            raise_with_context(g_module(error_class)(py::str(FAILED_RESULT).format(i, py::str(r))), r);
        }
        if (r.is_none() || !truthy(r)) raise(g_module(error_class), py::str(NO_RESULT).format(i).cast<std::string>());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

py::dict build_step_kwargs(py::object entry) {
    py::dict kw;
    kw[gateway::F_TYPE] = wire::KIND_STEP;
    kw[gateway::F_ACTION] = entry[py::str(gateway::F_ACTION)];
    copy_positions(entry, kw);
    return kw;
}

py::dict build_close_kwargs(py::object) {
    py::dict kw;
    kw[gateway::F_TYPE] = wire::KIND_CLOSE;
    return kw;
}

py::dict build_reset_kwargs(py::object entry) {
    py::dict kw;
    kw[gateway::F_TYPE] = wire::KIND_RESET;
    kw[gateway::F_SEED] = entry[py::str(gateway::F_SEED)];
    kw[gateway::F_OPTIONS] = entry[py::str(gateway::F_OPTIONS)];
    copy_positions(entry, kw);
    return kw;
}

// --- step ---------------------------------------------------------------------------------------

py::dict custom_pre_step(py::object self) {
    static const char* fields[] = {gateway::F_ACTION, gateway::F_NP_RANDOM};
    py::object actions = self.attr("actions");
    py::tuple routes = routes_of(self);
    // The proxies as the constructor found them, in the routes' order: each step reads them, never through unwrapped.
    py::object proxies = self.attr(PROXIES_ATTR);
    for (py::ssize_t i = 0; i < PyTuple_GET_SIZE(routes.ptr()); ++i) {
        py::object kind = getattr_or(PyTuple_GET_ITEM(proxies.ptr(), i), learner::TIMED_OUT_ATTR, py::none());
        if (!kind.is_none()) learner::refuse_after_time_out(kind, "sub-environment " + std::to_string(i));
    }
    return group_requests(routes, all_indices(routes), fields, 2, [&](py::ssize_t i, int f) {
        if (f == 1) return position_of(proxies, i);
        PyObject* a = PySequence_GetItem(actions.ptr(), i);
        if (!a) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(a);
    });
}

py::object custom_vorel_step(py::object self, py::object requests) {
    return run_concurrent(self, requests, &build_step_kwargs, err::EnvStepError, STEP_TIMED_OUT);
}

namespace {

// Stable-Baselines3's buffers filled from each sub-environment's step, as its own step_wait does;
// the indices of the sub-environments whose episode ended.
std::vector<py::ssize_t> fill_step_buffers(py::object& self, py::tuple& routes, const std::vector<py::ssize_t>& indices,
                                           const std::vector<py::object>& checked, ObsBuffers& buffers) {
    py::object buf_rews = self.attr("buf_rews"), buf_dones = self.attr("buf_dones");
    py::list buf_infos = self.attr("buf_infos");
    std::vector<py::ssize_t> done;
    for (py::ssize_t i : indices) {
        py::tuple route = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(routes.ptr(), i));
        py::tuple out = py::tuple(route[HANDLER].attr("post_step")(checked[static_cast<size_t>(i)]));
        if (py::len(out) != 5) throw py::value_error("post_step returns five values");
        py::object obs = out[0], terminated = out[2], truncated = out[3], info = out[4];
        buf_rews[py::int_(i)] = out[1];
        buf_infos[i] = info;
        py::object is_done = truthy(terminated) ? terminated : truncated;
        buf_dones[py::int_(i)] = is_done;
        info[INFO_TRUNCATED] = truthy(truncated) ? py::object(py::bool_(!truthy(terminated))) : truncated;
        if (truthy(is_done)) {
            info[INFO_TERMINAL_OBS] = obs;
            done.push_back(i);
        } else {
            buffers.save(i, obs);
        }
    }
    return done;
}

// The automatic resets of the sub-environments whose episode ended: one batched round, bounded
// like the step itself.
void reset_ended(py::object& self, py::tuple& routes, const std::vector<py::ssize_t>& done, ObsBuffers& buffers) {
    static const char* fields[] = {gateway::F_SEED, gateway::F_OPTIONS, gateway::F_NP_RANDOM};
    py::object proxies = self.attr(PROXIES_ATTR);
    py::dict requests = group_requests(routes, done, fields, 3, [&](py::ssize_t i, int f) {
        return f == 2 ? position_of(proxies, i) : py::object(py::none());
    });
    py::object reset_results = custom_vorel_reset(self, requests);
    std::vector<py::object> resets = checked_results(routes, reset_results, done, err::EnvResetError);
    py::list reset_infos = self.attr("reset_infos");
    for (size_t d = 0; d < done.size(); ++d) {
        py::ssize_t i = done[d];
        py::tuple route = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(routes.ptr(), i));
        py::tuple out = py::tuple(route[HANDLER].attr("post_reset")(resets[d]));
        reset_infos[i] = out[1];
        buffers.save(i, out[0]);
    }
}

}  // namespace

py::tuple custom_post_step(py::object self, py::object results) {
    py::tuple routes = routes_of(self);
    std::vector<py::ssize_t> indices = all_indices(routes);
    std::vector<py::object> checked = checked_results(routes, results, indices, err::EnvStepError);
    ObsBuffers buffers(self);
    std::vector<py::ssize_t> done = fill_step_buffers(self, routes, indices, checked, buffers);
    if (!done.empty()) reset_ended(self, routes, done, buffers);
    py::object copy = g_module("_np_copy");
    return py::make_tuple(buffers.from_buf(), copy(self.attr(KX_NAME("buf_rews"))),
                          copy(self.attr(KX_NAME("buf_dones"))), buffers.copy_infos(self.attr(KX_NAME("buf_infos"))));
}

py::tuple custom_step(py::object self) {
    py::dict requests = custom_pre_step(self);
    return custom_post_step(self, custom_vorel_step(self, requests));
}

// --- reset --------------------------------------------------------------------------------------

namespace {

// The library's DummyVecEnv resets after close (each sub-environment's reset after its close), as
// its environments do: each closed sub-environment of a closed remote one is made again on its env
// runner, and the loop thread started again, before the reset is sent. One whose trainer shut down
// meanwhile has nothing to make again: it stays closed and its reset refuses.
void reopen_if_closed(py::object self) {
    if (!getattr_or(self, "_kxr_loop", py::none()).is_none()) return;
    bool reopened = false;
    for (py::handle route : routes_of(self)) {
        py::object proxy = proxy_of(route);
        py::object reopen = getattr_or(proxy, "_reopen", py::none());
        if (!reopen.is_none()) reopened = truthy(reopen()) || reopened;
    }
    if (reopened) self.attr("_kxr_start_loop")();
}

}  // namespace

py::dict custom_pre_reset(py::object self) {
    static const char* fields[] = {gateway::F_SEED, gateway::F_OPTIONS, gateway::F_NP_RANDOM};
    reopen_if_closed(self);
    // The reset makes every sub-environment's state known again.
    for (py::handle route : routes_of(self)) py::setattr(proxy_of(route), learner::TIMED_OUT_ATTR, py::none());
    py::list seeds = self.attr("_seeds");
    py::list options = self.attr("_options");
    py::tuple routes = routes_of(self);
    py::object proxies = self.attr(PROXIES_ATTR);
    return group_requests(routes, all_indices(routes), fields, 3, [&](py::ssize_t i, int f) {
        if (f == 0) return py::object(seeds[i]);
        if (f == 2) return position_of(proxies, i);
        // As the library's own reset: options travel only when some are set.
        py::object o = options[i];
        return truthy(o) ? o : py::object(py::none());
    });
}

py::object custom_vorel_reset(py::object self, py::object requests) {
    return run_concurrent(self, requests, &build_reset_kwargs, err::EnvResetError, RESET_TIMED_OUT);
}

py::object custom_post_reset(py::object self, py::object results) {
    py::tuple routes = routes_of(self);
    std::vector<py::ssize_t> indices = all_indices(routes);
    std::vector<py::object> checked = checked_results(routes, results, indices, err::EnvResetError);
    py::list reset_infos = self.attr("reset_infos");
    ObsBuffers buffers(self);
    for (py::ssize_t i : indices) {
        py::tuple route = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(routes.ptr(), i));
        py::tuple out = py::tuple(route[HANDLER].attr("post_reset")(checked[static_cast<size_t>(i)]));
        reset_infos[i] = out[1];
        buffers.save(i, out[0]);
    }
    self.attr("_reset_seeds")();
    self.attr("_reset_options")();
    return buffers.from_buf();
}

py::object custom_reset(py::object self) {
    return custom_post_reset(self, custom_vorel_reset(self, custom_pre_reset(self)));
}

// --- close --------------------------------------------------------------------------------------

void custom_close(py::object self) {
    py::tuple routes = routes_of(self);
    std::vector<py::object> proxies;
    std::vector<py::ssize_t> open;
    for (py::ssize_t i = 0; i < PyTuple_GET_SIZE(routes.ptr()); ++i) {
        py::tuple route = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(routes.ptr(), i));
        proxies.push_back(proxy_of(route));
        // A lost sub-environment has nothing left to close.
        if (!truthy(getattr_or(proxies.back(), "aborted", py::bool_(false)))) open.push_back(i);
    }
    py::list answers;
    if (!open.empty()) {
        py::dict requests = group_requests(routes, open, nullptr, 0, [](py::ssize_t, int) { return py::object(); });
        const gateway::Link& link = gateway::link();
        py::dict refused;
        py::list handoffs, order;
        post_all(link, requests, &build_close_kwargs, refused, handoffs, order);
        // What the runners answer is read only for the warnings of the close, as a single environment's
        // close reads it: a refusal, a lost runner or a wait past the limit (which cancels what is still
        // out) means there is nothing left that the session's end would not close.
        if (PyList_GET_SIZE(handoffs.ptr()) > 0) {
            try {
                answers = link.wait(handoffs, g_module("CLOSE_TIMEOUT"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
            }
        }
    }
    // Closed: each refuses to step until its own reset makes it again.
    for (py::object& proxy : proxies) {
        py::setattr(proxy, gateway_env::CLOSED_REMOTELY_ATTR, py::bool_(true));
        py::setattr(proxy, "aborted", py::bool_(true));
    }
    // What the environments warned of as they closed, runner by runner, as their local close warns it.
    for (py::handle answer : answers) learner::call_warnings::issue(answer);
}

void define_vector_calls(py::module_& m) {
    m.def("_build_step_kwargs", &build_step_kwargs, py::arg("entry"));
    m.def("_build_reset_kwargs", &build_reset_kwargs, py::arg("entry"));
    m.def("custom_pre_step", &custom_pre_step, py::arg("self"));
    m.def("custom_vorel_step", &custom_vorel_step, py::arg("self"), py::arg("requests"));
    m.def("custom_post_step", &custom_post_step, py::arg("self"), py::arg("results"));
    m.def("custom_step", &custom_step, py::arg("self"), "The batched step_wait of a remote DummyVecEnv.");
    m.def("custom_pre_reset", &custom_pre_reset, py::arg("self"));
    m.def("custom_vorel_reset", &custom_vorel_reset, py::arg("self"), py::arg("requests"));
    m.def("custom_post_reset", &custom_post_reset, py::arg("self"), py::arg("results"));
    m.def("custom_reset", &custom_reset, py::arg("self"), "The batched reset of a remote DummyVecEnv.");
    // The batched calls of a remote DummyVecEnv: a failure becomes the step's or the reset's error.
    m.def("_remote_step_wait", &custom_step, py::arg("self"));
    kx::wear_handler(m, "_remote_step_wait", kx::err::EnvStepError, nullptr, /*announce=*/true);
    m.def("_remote_reset", &custom_reset, py::arg("self"));
    kx::wear_handler(m, "_remote_reset", kx::err::EnvResetError, nullptr, /*announce=*/true);
}

}  // namespace kx::sb3
