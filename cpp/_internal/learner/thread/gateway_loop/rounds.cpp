// rounds.cpp: call chains on threads of their own whose gateway requests are held and sent as one round.
//
// The turn (who runs Python now) passes like a baton: the calling thread, then chain 0, 1, ... in
// order; a chain gives it on when it finishes or holds a request; the last gives it back to the
// calling thread, which sends the held requests and hands the turn to the first answered chain.
// Only the holder of the turn takes the GIL, so the chains never contend for it and run in the same
// order, each to the same point, on every call.
//
// Hazards this file guards against:
// - A chain left holding a request never finishes, and its thread and the call with it wait for
//   ever: every held request is answered, by its reply, by the failure of its send, or by what
//   stopped the call (Ctrl-C on the calling thread), and the call returns only once every chain has
//   finished.
// - One environment asked twice in one round (the same sub-environment twice in a vector, or a
//   wrapper's second request coming with another chain's) would be refused as a duplicate at the
//   gateway: a request whose environment is in the round already waits for the next round.
// - The registry of chain threads is read on every request_process: it is only ever touched with
//   the GIL, and is empty (one test) in a process without such vector environments.
// - Chain threads outlive nothing: the owner's collection or end_together ends them; a thread the
//   interpreter ends at exit while it waits is parked for good by restore_thread, never unwound
//   through Python.
#include "rounds.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <string>
#include <unordered_map>

#include "gateway.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kx::gateway {

namespace {

// Chain threads by thread ident. Deliberately leaked: daemon threads may still be in it at exit.
std::unordered_map<unsigned long, Chain*>& chain_threads() {
    static auto* threads = new std::unordered_map<unsigned long, Chain*>();
    return *threads;
}

bool on_main_thread() {
    static const unsigned long main_ident =
        py::cast<unsigned long>(kx::global("threading", "main_thread")().attr("ident"));
    return PyThread_get_thread_ident() == main_ident;
}

void give_turn(Rounds& r, Chain* to) { to ? to->turn.give() : r.caller.give(); }

// Hands the turn to `to` (the caller when null; nobody when `pass` is false) and waits for this
// chain's own turn. The GIL goes before the turn does, so the next holder finds it free when it
// wakes: one wake-up per hand-over, not a second one for the GIL. False when the threads are being
// ended instead.
bool hand_over_and_wait(Rounds& r, Chain* to, Chain& me, bool pass = true) {
    PyThreadState* ts = PyEval_SaveThread();
    if (pass) give_turn(r, to);
    Turn::Got got = me.turn.wait();
    kx::restore_thread(ts);
    return got == Turn::GIVEN;
}

// The turn after chain `from`: the next chain to start or to go on with its reply, or the caller (null).
Chain* next_after(Rounds& r, size_t from) {
    for (size_t j = from + 1; j < r.active; ++j) {
        Chain& c = *r.chains[j];
        if (c.state == Chain::READY) {
            // Chains after one that raised are not started: a loop over them would have stopped there.
            if (r.failed) {
                c.state = Chain::SKIPPED;
                continue;
            }
            return &c;
        }
        if (c.state == Chain::ANSWERED) return &c;
    }
    return nullptr;
}

void run_job(Rounds& r, Chain& me) {
    me.state = Chain::RUNNING;
    try {
        me.outcome = py::make_tuple(true, me.job());
    } catch (py::error_already_set& e) {
        me.outcome = py::make_tuple(false, e.value());
    } catch (const std::exception& e) {
        me.outcome = py::make_tuple(false, py::handle(PyExc_RuntimeError)(e.what()));
    }
    if (!kx::truthy(me.outcome[py::int_(0)])) r.failed = true;
    me.job = py::object();
    me.state = Chain::DONE;
}

void chain_main(std::shared_ptr<Rounds> r, size_t index) {
    Chain& me = *r->chains[index];
    unsigned long ident = PyThread_get_thread_ident();
    chain_threads()[ident] = &me;
    bool turn = hand_over_and_wait(*r, nullptr, me, false);
    while (turn) {
        run_job(*r, me);
        turn = hand_over_and_wait(*r, next_after(*r, me.index), me);
    }
    chain_threads().erase(ident);
}

// The owner's handle on its chain threads: collected with the owner, it ends them.
struct ChainThreads {
    std::shared_ptr<Rounds> rounds;
    explicit ChainThreads(std::shared_ptr<Rounds> r) : rounds(std::move(r)) {}
    ChainThreads(ChainThreads&&) = default;
    ~ChainThreads() {
        if (rounds) rounds->stop();
    }
};

// `owner`'s Rounds with at least `n` chain threads started.
std::shared_ptr<Rounds> rounds_of(py::handle owner, size_t n) {
    py::object kept = kx::getattr_or(owner, CHAINS_ATTR, py::none());
    std::shared_ptr<Rounds> r;
    if (!kept.is_none()) r = kept.cast<ChainThreads&>().rounds;
    // A forked child holds its parent's Rounds, whose threads did not come along: waiting for them
    // would hang. It starts threads of its own (its calls then meet the shut-down gateways at once).
    if (!r || r->pid != static_cast<long>(getpid())) {
        r = std::make_shared<Rounds>();
        r->pid = static_cast<long>(getpid());
        py::setattr(owner, CHAINS_ATTR, py::cast(ChainThreads(r)));
    }
    py::object thread_class = kx::global("threading", "Thread");
    while (r->chains.size() < n) {
        size_t index = r->chains.size();
        auto chain = std::make_unique<Chain>();
        chain->rounds = r.get();
        chain->index = index;
        r->chains.push_back(std::move(chain));
        py::cpp_function target([r, index]() { chain_main(r, index); });
        thread_class(py::arg("target") = target, py::arg("name") = py::str(CHAIN_THREAD_NAME).format(index),
                     py::arg("daemon") = true)
            .attr("start")();
    }
    return r;
}

// Hands the turn to `to` and waits, without the GIL, until the turn is the caller's again. On the main
// thread Ctrl-C is looked for meanwhile: it stops the call (every request held from then on is failed
// with it, and no further chain is started), and is raised once the chains under way have finished.
void hand_over_and_wait_caller(Rounds& r, Chain* to) {
    const bool main = on_main_thread();
    auto poll = std::chrono::duration_cast<Turn::Clock::duration>(std::chrono::duration<double>(SIGNAL_POLL));
    for (bool pass = true;; pass = false) {
        PyThreadState* ts = PyEval_SaveThread();
        if (pass) give_turn(r, to);
        Turn::Got got = r.caller.wait(main ? std::optional(Turn::Clock::now() + poll) : std::nullopt);
        kx::restore_thread(ts);
        if (got != Turn::NONE) return;
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set interrupt;
            if (!r.interrupt) r.interrupt = interrupt.value();
            // The chains not started yet are not started at all (a local loop would stop here too); the
            // one running finishes, as the caller cannot interrupt another thread.
            r.failed = true;
        }
    }
}

void answer(Chain& c, py::object reply, bool failed) {
    c.reply = std::move(reply);
    c.failed = failed;
    c.state = Chain::ANSWERED;
}

// The held requests of one gateway, slot and kind, as one request: each field a list aligned with
// the environment numbers. None for a request that is sent as it was held.
py::object merged_fields(const std::vector<Chain*>& members) {
    if (members.size() < 2) return py::none();
    py::dict first = py::reinterpret_borrow<py::dict>(members[0]->fields);
    py::dict merged;
    for (auto item : first) {
        if (py::str(item.first).equal(py::str(F_TYPE))) {
            merged[item.first] = item.second;
            continue;
        }
        py::list column;
        for (Chain* c : members) column.append(py::reinterpret_borrow<py::dict>(c->fields)[item.first]);
        merged[item.first] = column;
    }
    return merged;
}

// A wave is the part of a round that goes out at once: groups of held requests (one group per
// gateway, slot, kind and field names) of which no two use the same gateway, because a worker
// connection carries one request at a time; a round whose gateway has two groups (a reset beside a
// step) sends them in successive waves (see send_round).
// Posts one request per group (the group's requests merged), waits for them together, and answers
// each chain of each group from its request's outcome.
void send_wave(Rounds& r, const std::vector<std::vector<Chain*>*>& groups) {
    if (r.interrupt) {
        for (auto* group : groups)
            for (Chain* c : *group) answer(*c, r.interrupt, true);
        return;
    }
    py::list handoffs;
    std::vector<std::vector<Chain*>*> posted;
    for (auto* group : groups) {
        Chain* lead = group->front();
        py::object merged = merged_fields(*group);
        py::object number = lead->env_number;
        if (!merged.is_none()) {
            py::list numbers;
            for (Chain* c : *group) numbers.append(c->env_number);
            number = numbers;
        }
        py::kwargs fields = py::reinterpret_borrow<py::kwargs>(merged.is_none() ? lead->fields : merged);
        try {
            handoffs.append(post_request(lead->gateway, lead->runner_index, number, fields));
            posted.push_back(group);
        } catch (py::error_already_set& refused) {
            for (Chain* c : *group) answer(*c, refused.value(), true);
        }
    }
    if (posted.empty()) return;
    // Bounded as request_process's own wait: a reply that never comes fails its chains' requests.
    std::optional<double> bound = request_wait_bound();
    py::list outcomes;
    try {
        outcomes = wait_requests(handoffs, bound ? py::object(py::float_(*bound)) : py::object(py::none()));
    } catch (py::error_already_set& e) {
        if (bound && e.matches(PyExc_TimeoutError)) {
            for (auto* group : posted) {
                Chain* lead = group->front();
                py::object error = unanswered(lead->gateway, lead->runner_index, lead->fields, *bound);
                for (Chain* c : *group) answer(*c, error, true);
            }
            return;
        }
        // Ctrl-C while waiting: the requests are given up; so is the call.
        r.interrupt = e.value();
        for (auto* group : posted)
            for (Chain* c : *group) answer(*c, r.interrupt, true);
        return;
    }
    for (size_t g = 0; g < posted.size(); ++g) {
        py::object outcome = outcomes[g];
        bool failed = PyExceptionInstance_Check(outcome.ptr());
        for (Chain* c : *posted[g]) answer(*c, outcome, failed);
    }
}

// Sends the held requests of every chain (one per environment; a second one waits for the next round)
// and answers each from its outcome.
void send_round(Rounds& r) {
    std::vector<Chain*> held;
    for (size_t i = 0; i < r.active; ++i)
        if (r.chains[i]->state == Chain::PARKED) held.push_back(r.chains[i].get());
    if (r.interrupt) {
        for (Chain* c : held) answer(*c, r.interrupt, true);
        return;
    }
    // Groups by (gateway, slot, kind, field names); only single-environment requests of the same
    // fields merge. Order of first occurrence, as the chains' order.
    py::dict groups;
    py::set in_round;
    std::vector<std::vector<Chain*>> members;
    for (Chain* c : held) {
        py::tuple env = py::make_tuple(c->gateway, c->runner_index, py::str(c->env_number));
        if (in_round.contains(env)) continue;
        in_round.add(env);
        py::dict fields = py::reinterpret_borrow<py::dict>(c->fields);
        bool single = !PyList_Check(c->env_number.ptr()) && !PyTuple_Check(c->env_number.ptr());
        py::object kind = fields.attr("get")(F_TYPE);
        py::tuple key =
            single ? py::tuple(py::make_tuple(c->gateway, c->runner_index, kind, py::frozenset(fields.attr("keys")())))
                   : py::tuple(py::make_tuple(py::int_(reinterpret_cast<uintptr_t>(c))));
        PyObject* at = PyDict_GetItemWithError(groups.ptr(), key.ptr());  // borrowed
        if (!at && PyErr_Occurred()) throw py::error_already_set();
        if (at) {
            members[py::handle(at).cast<size_t>()].push_back(c);
        } else {
            groups[key] = py::int_(members.size());
            members.push_back({c});
        }
    }
    // A worker connection carries one request at a time: a gateway's second group (a reset beside a
    // step, when some sub-environments autoreset) goes in the next wave, so that each wave holds one
    // request per gateway, which the calling thread can carry out itself on the lent connection.
    std::vector<size_t> wave_of(members.size(), 0);
    size_t waves = members.empty() ? 0 : 1;
    for (size_t g = 0; g < members.size(); ++g) {
        for (size_t e = 0; e < g; ++e)
            if (members[e].front()->gateway.is(members[g].front()->gateway)) wave_of[g] = wave_of[e] + 1;
        waves = std::max(waves, wave_of[g] + 1);
    }
    for (size_t wave = 0; wave < waves; ++wave) {
        std::vector<std::vector<Chain*>*> in_wave;
        for (size_t g = 0; g < members.size(); ++g)
            if (wave_of[g] == wave) in_wave.push_back(&members[g]);
        send_wave(r, in_wave);
    }
}

Chain* first_answered(Rounds& r) {
    for (size_t i = 0; i < r.active; ++i)
        if (r.chains[i]->state == Chain::ANSWERED) return r.chains[i].get();
    return nullptr;
}

bool any_held(Rounds& r) {
    for (size_t i = 0; i < r.active; ++i)
        if (r.chains[i]->state == Chain::PARKED) return true;
    return false;
}

}  // namespace

void Turn::give() {
    uint32_t none = NONE;
    // A stopped turn stays stopped.
    if (!word_.compare_exchange_strong(none, GIVEN, std::memory_order_acq_rel)) return;
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_one();
#endif
}

void Turn::stop() {
    word_.store(STOPPED, std::memory_order_release);
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
#endif
}

Turn::Got Turn::wait(std::optional<Clock::time_point> until) {
    for (;;) {
        uint32_t w = word_.load(std::memory_order_acquire);
        if (w == STOPPED) return STOPPED;
        if (w == GIVEN) {
            if (word_.compare_exchange_strong(w, NONE, std::memory_order_acq_rel)) return GIVEN;
            continue;  // stopped meanwhile
        }
        if (until && Clock::now() >= *until) return NONE;
#if defined(__linux__)
        timespec left{};
        if (until) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now()).count();
            if (ns < 0) ns = 0;
            left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, NONE, until ? &left : nullptr,
                  nullptr, 0);
#else
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [&] { return word_.load(std::memory_order_acquire) != NONE; };
        if (until) {
            cv_.wait_until(lock, *until, ready);
        } else {
            cv_.wait(lock, ready);
        }
#endif
    }
}

void Rounds::stop() {
    for (auto& c : chains) c->turn.stop();
}

py::list run_together(py::handle owner, py::list jobs) {
    size_t n = py::len(jobs);
    py::list outcomes;
    if (n == 0) return outcomes;
    std::shared_ptr<Rounds> keep = rounds_of(owner, n);
    Rounds& r = *keep;
    if (r.in_call) kx::raise(PyExc_RuntimeError, ROUND_REENTERED);
    r.in_call = true;
    r.failed = false;
    r.interrupt = py::object();
    r.active = n;
    for (size_t i = 0; i < n; ++i) {
        Chain& c = *r.chains[i];
        c.state = Chain::READY;
        c.job = jobs[i];
        c.outcome = py::none();
    }
    Chain* next = r.chains[0].get();
    for (;;) {
        hand_over_and_wait_caller(r, next);
        if (!any_held(r)) break;
        try {
            send_round(r);
        } catch (py::error_already_set& e) {
            // A request that could not even be built: its chains get the error, as request_process would raise it.
            for (size_t i = 0; i < r.active; ++i)
                if (r.chains[i]->state == Chain::PARKED) answer(*r.chains[i], e.value(), true);
        }
        next = first_answered(r);
    }
    for (size_t i = 0; i < n; ++i) {
        Chain& c = *r.chains[i];
        outcomes.append(c.state == Chain::DONE ? c.outcome : py::none());
        c.outcome = py::object();
        c.state = Chain::IDLE;
    }
    r.in_call = false;
    r.active = 0;
    if (r.interrupt) {
        py::object interrupt = std::move(r.interrupt);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.ptr())), interrupt.ptr());
        throw py::error_already_set();
    }
    return outcomes;
}

void end_together(py::handle owner) {
    py::object kept = kx::getattr_or(owner, CHAINS_ATTR, py::none());
    if (kept.is_none()) return;
    Rounds& r = *kept.cast<ChainThreads&>().rounds;
    // Its chains wait for turns that only the call under way gives: they are ended after it.
    if (r.in_call) kx::raise(PyExc_RuntimeError, ROUND_REENTERED);
    r.stop();
    py::delattr(owner, CHAINS_ATTR);
}

std::optional<py::object> hold_for_round(py::handle gateway, py::handle runner_index, py::handle env_number,
                                         py::handle fields) {
    auto& threads = chain_threads();
    if (threads.empty()) return std::nullopt;
    auto found = threads.find(PyThread_get_thread_ident());
    if (found == threads.end()) return std::nullopt;
    Chain& me = *found->second;
    Rounds& r = *me.rounds;
    if (!r.in_call || me.state != Chain::RUNNING) return std::nullopt;
    me.gateway = py::reinterpret_borrow<py::object>(gateway);
    me.runner_index = py::reinterpret_borrow<py::object>(runner_index);
    me.env_number = py::reinterpret_borrow<py::object>(env_number);
    me.fields = py::reinterpret_borrow<py::object>(fields);
    me.state = Chain::PARKED;
    bool turn = hand_over_and_wait(r, next_after(r, me.index), me);
    me.state = Chain::RUNNING;
    me.gateway = me.runner_index = me.env_number = me.fields = py::object();
    py::object reply = std::move(me.reply);
    if (!turn) kx::raise(PyExc_RuntimeError, CHAINS_ENDED);
    if (me.failed) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(reply.ptr())), reply.ptr());
        throw py::error_already_set();
    }
    return reply;
}

void def_rounds(py::module_& m) {
    py::class_<ChainThreads>(m, "_ChainThreads", "A vector environment's chain threads; ends them when collected.");
}

}  // namespace kx::gateway
