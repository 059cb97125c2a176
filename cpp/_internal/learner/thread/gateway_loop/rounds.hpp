// rounds.hpp: the gateway requests of several call chains sent as one round: a vector environment whose
// sub-environments run wrappers of the user's own around each proxy steps them all with one request.
//
// Each chain (one sub-environment's step or reset, its wrappers included) runs on a chain thread of
// the vector environment's own, one chain at a time and in sub-environment order, as the vector
// environment's own loop would call them. A gateway request a chain makes is held where it is made
// (request_process on a chain thread) and the next chain runs; once every chain has made its request
// or finished, the calling thread sends the held requests together (those of one gateway, env-runner
// slot and kind as one vector request) and the chains go on, in order, with their replies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/pybind.hpp"

namespace kx::gateway {

// The attribute of a vector environment that holds its chain threads.
inline constexpr const char* CHAINS_ATTR = "_kx_chain_threads";
inline constexpr const char* CHAIN_THREAD_NAME = "kestrix-chain-{}";
inline constexpr const char* ROUND_REENTERED = "a vector call of this environment is already under way on it";
inline constexpr const char* CHAINS_ENDED = "the vector environment's chain threads were ended during its call";

struct Rounds;

// A thread's turn to run: given by another thread, waited for without the GIL. On Linux a futex
// word, so that a hand-over is one store and one wake-up, with no mutex for the two threads to pass
// back and forth (a condition variable's waker still holds its mutex when the woken thread wants it).
class Turn {
public:
    enum Got { NONE, GIVEN, STOPPED };
    using Clock = std::chrono::steady_clock;
    void give();
    // From now on every wait returns STOPPED.
    void stop();
    // Until given (the turn is taken) or stopped; NONE when `until` passes first.
    Got wait(std::optional<Clock::time_point> until = std::nullopt);

private:
    std::atomic<uint32_t> word_{NONE};
#if !defined(__linux__)
    std::mutex mutex_;
    std::condition_variable cv_;
#endif
};

// One call chain and its thread. Fields are read and written by the holder of the turn, with the GIL.
struct Chain {
    enum State { IDLE, READY, RUNNING, PARKED, ANSWERED, DONE, SKIPPED };
    Rounds* rounds = nullptr;
    size_t index = 0;
    State state = IDLE;
    Turn turn;
    py::object job, outcome;
    // The held request, and what answers it (a reply, or the failure request_process would raise).
    py::object gateway, runner_index, env_number, fields, reply;
    bool failed = false;
};

// A vector environment's chain threads and the state of its call.
struct Rounds {
    // The process whose chain threads these are: a child made with os.fork() inherits the object but
    // not the threads, and makes its own.
    long pid = 0;
    Turn caller;
    // With the GIL:
    std::vector<std::unique_ptr<Chain>> chains;
    size_t active = 0;     // chains of the call under way
    bool in_call = false;  // a call is under way
    bool failed = false;   // a chain of this call ended with an error: chains not started yet are skipped
    py::object interrupt;  // what stopped the call (Ctrl-C): every request still held is failed with it

    void stop();
};

// Runs `jobs` (callables without arguments) on `owner`'s chain threads (made on first use and kept on
// `owner` until end_together or until `owner` is collected), and sends their gateway requests in
// rounds as above. One outcome per job, in order: (True, value), (False, exception), or None for a
// job not started because an earlier one raised first (as a loop over them would not have reached it).
py::list run_together(py::handle owner, py::list jobs);
// Ends `owner`'s chain threads (none: nothing happens).
void end_together(py::handle owner);
// request_process on a chain thread during its call: the request held for the round, then its reply
// (or its failure raised). Empty on any other thread.
std::optional<py::object> hold_for_round(py::handle gateway, py::handle runner_index, py::handle env_number,
                                         py::handle fields);
// The module's class that owns a vector environment's chain threads.
void def_rounds(py::module_& m);

}  // namespace kx::gateway
