// names.hpp: the env gateway's floor: its limits, fixed texts and the module's globals (the request
// record's fields are in record.hpp, which callers outside the module include alone).
//
// Every part of the module includes this header for its names; gateway.hpp, on top, declares the
// method bodies and is included only by the bodies and the binding table.
#pragma once

#include <string>

#include "_internal/learner/request_bound.hpp"
#include "_internal/relay_link/borrowed_io.hpp"
#include "record.hpp"
#include "runtime/forked.hpp"
#include "runtime/globals.hpp"

namespace kx::gateway {

// --- limits -------------------------------------------------------------------------------------
// Default bound of each wait of a shutdown.
inline constexpr double SHUTDOWN_TIMEOUT = 5.0;
// Bound of the farewell and of the close when the batching loop shuts its worker down on leaving.
inline constexpr double EXIT_WORKER_TIMEOUT = 5.0;
// How often a main thread blocked in request_process looks for Ctrl-C.
inline constexpr double SIGNAL_POLL = 0.05;
// request_process waits for its reply at most every send its time limit allows (the Communicator's
// time-out re-sends), and REQUEST_WAIT_SLACK seconds more, for its turn in the queue and a reconnect;
// past that it ends as a time-out naming the request. A module setting, read on every request (None:
// no bound); the same bound as every other path's (learner/request_bound.hpp).
using learner::REQUEST_WAIT_SLACK;
using learner::REQUEST_WAIT_SLACK_NAME;
inline constexpr const char* THREAD_NAME = "kestrix-gateway";
// The setting that turns off training threads carrying out their own exchanges (drive.cpp), which stand
// in for the loop's own exchange (the request handed to the loop thread, its reply handed back): the
// borrowed socket's setting, shared with the process workers (relay_link/borrowed_io.hpp).
inline constexpr const char* DIRECT_EXCHANGE_VAR = relay::DIRECT_EXCHANGE_VAR;

// --- fixed messages -----------------------------------------------------------------------------
inline constexpr const char* START_FAILED = "The env gateway could not start.";
inline constexpr const char* REGISTER_FAILED = "The env gateway could not register an env runner.";
inline constexpr const char* REQUEST_FAILED = "The env gateway could not carry out the request.";
inline constexpr const char* SHUTDOWN_FAILED = "The env gateway did not shut down cleanly.";
inline constexpr const char* REFUSED = "the env gateway is shut down and takes no more requests";
// Its hint: a gateway is shut down with its session (given up after a fault, or at kestrix's shutdown).
inline constexpr const char* REFUSED_HINT =
    "The environment's gateway was shut down with its session (given up after a fault, or at kestrix's "
    "shutdown): make the environment again (gym.make, or a new vector environment).";
// The reason every waiting request is failed with when the loop ended on a failure: the failure.
inline constexpr const char* STOPPED_TEXT = "the env gateway stopped after a failed request: {}";
// Its hint, in place of the class's "restart training": the failure ended the session of every
// environment made on the gateway, and the next make in this process opens a new one.
inline constexpr const char* STOPPED_HINT =
    "The session of this environment ended with that failure, and so did every environment made on it: make the "
    "environment again (gym.make, or a new vector environment); the make opens a new session.";
// The hint of a reply that could not be read, which ends the gateway: the remedy that works, and the
// report a reader's failure deserves.
inline constexpr const char* UNREADABLE_HINT =
    "The session of this environment ended with it, and so did every environment made on it: make the environment "
    "again (gym.make, or a new vector environment); if it persists, report the details below.";
// A failed exchange, naming the kind, the env-runner slot and the worker.
inline constexpr const char* EXCHANGE_FAILED = "the {} request to env runner slot {} of worker {} failed";
inline constexpr const char* DUPLICATE = "a request for this environment is already waiting at the gateway";
inline constexpr const char* EMPTY_VECTOR = "a vector request names no environment";
inline constexpr const char* NOT_STARTED = "the env gateway's thread could not start its event loop";
inline constexpr const char* WAIT_TIMED_OUT = "the env gateway did not answer in time; the requests were cancelled";
// A request_process past the bound of its wait: the kind, the env-runner slot, the worker and the bound.
inline constexpr const char* WAIT_EXPIRED =
    "the {} request to env runner slot {} of worker {} got no reply within {:g} s, the longest its exchange may "
    "take; it was given up, and the env gateway takes the next request";
inline constexpr const char* DOORBELL_FAILED = "the env gateway could not take the requests posted to it";
inline constexpr const char* LOST_AT_SHUTDOWN = "the env gateway shut down before the request was served";
inline constexpr const char* ON_OWN_THREAD =
    "request_process was called on the env gateway's own thread, which it would block for good; "
    "code on the gateway loop awaits async_request_process instead";
// A gateway a forked child inherited (marked FORKED_AWAY_ATTR by the give-up at fork): its connection is
// the parent's, and every request of the child is refused at once with the fork refusal, in the worker
// relay's own words (runtime/forked.hpp).
inline const std::string FORKED_AWAY = kx::forked_away("env gateway");
// A request made while another of the same thread waits for its reply (nested.hpp).
inline constexpr const char* NESTED =
    "a remote environment call was made while another call on the same thread was still waiting for its reply "
    "(from a finalizer the garbage collector ran, a signal handler or a weakref callback); it was refused, since it "
    "would have waited for ever for the reply that thread is reading. Make the call once the first one has "
    "returned";
// Report of a request kind the gateway cannot build: category, event, and its text (of the kind).
inline constexpr const char* REPORT_CATEGORY = "gateway";
inline constexpr const char* REPORT_EVENT = "unknown_request_kind";
inline constexpr const char* UNKNOWN_KIND = "the env gateway has no worker request for the kind '{}'";

extern kx::ModuleGlobals g_module;

}  // namespace kx::gateway
