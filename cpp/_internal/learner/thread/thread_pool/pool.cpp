// pool.cpp: ThreadWorkerPool: one gateway per worker, env runners spread over them, round-robin assignment, one
// shutdown.
#include "pool.hpp"

#include "_internal/error_names.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/singletons.hpp"
#include "runtime/errors.hpp"
#include "runtime/forked.hpp"
#include "runtime/held.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::pool {

// The module's globals; collaborators such as EnvGateway and GroupedGymEnvWrapper are looked up
// through it by name.
kx::ModuleGlobals g_module;

namespace {

// Reads `key` from the config, or uses `fallback`, and converts the value through Python's int().
// A negative count raises ValueError naming the key, while zero is accepted.
long count_of(py::handle cfg, const char* key, long fallback) {
    py::object value = cfg.attr("get")(key, fallback);
    long n = py::int_(value).cast<long>();
    if (n < 0) kx::raise(PyExc_ValueError, std::string(NEGATIVE_COUNT) + key);
    return n;
}

py::list zeros(long n) {
    py::list out;
    for (long i = 0; i < n; ++i) out.append(0);
    return out;
}

}  // namespace

void init(py::object self, py::object cfg) {
    kx::inherited_at_fork(g_module, self);
    self.attr("cfg") = cfg;
    self.attr("num_env_runners") = count_of(cfg, learner::keys::NUM_ENV_RUNNERS, DEFAULT_NUM_ENV_RUNNERS);
    self.attr("num_workers") = count_of(cfg, learner::keys::NUM_WORKERS, DEFAULT_NUM_WORKERS);
    self.attr("lock") = kx::global("threading", "Lock")();
    self.attr("gateways") = py::list();
    self.attr("worker_runners") = py::list();
    self.attr("runner_to_worker") = py::dict();
    // One assignment count per env runner, indexed by runner index.
    self.attr("assign_counts") = zeros(self.attr("num_env_runners").cast<long>());
    self.attr("cursor") = 0;
    self.attr("closed") = false;
    self.attr("stop_event") = kx::global("threading", "Event")();
    // Registered before the runners are built, so shutdown also runs at exit after a partial
    // start. Once shutdown has run, the closed flag makes that later call return at once.
    kx::global("atexit", "register")(self.attr("shutdown"));
    try {
        self.attr("_init_runners")();
    } catch (py::error_already_set& e) {
        // The gateways built so far serve nobody: stop them now rather than at exit.
        if (e.matches(PyExc_Exception)) {
            try {
                self.attr("shutdown")();
            } catch (py::error_already_set& again) {
                if (!again.matches(PyExc_Exception)) throw;
            }
        }
        throw;
    }
    // The pool becomes _instance only after a full start. A manager built later sets env_manager
    // to itself.
    self.attr("env_manager") = py::none();
    py::setattr(py::type::of(self), "_instance", self);
}

void init_runners(py::object self) {
    long runners = self.attr("num_env_runners").cast<long>();
    py::object workers = self.attr("num_workers");
    py::list gateways = self.attr("gateways");
    py::list worker_runners = self.attr("worker_runners");
    py::dict runner_to_worker = self.attr("runner_to_worker");
    // Runner i goes to worker i mod num_workers. With 5 runners and 2 workers, runners 0, 2 and 4
    // share gateway 0 and runners 1 and 3 share gateway 1. Each worker index first appears as
    // exactly len(gateways), so a gateway's list position equals its worker index. With fewer
    // runners than workers, only as many gateways as runners are built.
    for (long i = 0; i < runners; ++i) {
        py::int_ index(i);
        // A num_workers of zero raises ZeroDivisionError as soon as there is any runner.
        py::object w = index.attr("__mod__")(workers);  // ZeroDivisionError for no worker
        long wi = w.cast<long>();
        py::object gateway;
        if (wi >= static_cast<long>(py::len(gateways))) {
            gateway = g_module("EnvGateway")(py::arg("worker_index") = w, py::arg("cfg") = self.attr("cfg"));
            gateways.append(gateway);
            worker_runners.append(py::set());
        } else {
            gateway = gateways[static_cast<size_t>(wi)];
        }
        gateway.attr("register_runner")(index);
        worker_runners[static_cast<size_t>(wi)].attr("add")(index);
        runner_to_worker[index] = w;
    }
}

py::tuple assign_gym_worker(py::object self) {
    kx::Held held(self.attr("lock"));
    long runners = self.attr("num_env_runners").cast<long>();
    py::dict runner_to_worker = self.attr("runner_to_worker");
    if (runners <= 0 || py::len(runner_to_worker) == 0) kx::raise(PyExc_RuntimeError, NO_RUNNER);
    // The cursor cycles over the runners under the lock, so concurrent callers never receive the
    // same slot.
    long idx = self.attr("cursor").cast<long>() % runners;
    py::object w = runner_to_worker[py::int_(idx)];
    py::object gateway = py::list(self.attr("gateways"))[w.cast<size_t>()];
    py::list counts = self.attr("assign_counts");
    long env_number = 0;
    // The env number is the total of all assignments made so far, taken before this one is
    // counted, so numbers run 0, 1, 2 across the whole pool. With 2 runners, three calls give
    // (runner 0, 0), (runner 1, 1) and (runner 0, 2).
    for (auto c : counts) env_number += c.cast<long>();
    counts[static_cast<size_t>(idx)] = py::int_(counts[static_cast<size_t>(idx)].cast<long>() + 1);
    self.attr("cursor") = (idx + 1) % runners;
    return py::make_tuple(gateway, idx, env_number);
}

void shutdown(py::object self, py::object timeout, bool escalate) {
    {
        kx::Held held(self.attr("lock"));
        // The closed test and set share the lock, so only the first call shuts down; every later
        // call returns here.
        if (kx::truthy(self.attr("closed"))) return;
        self.attr("closed") = true;
    }
    self.attr("stop_event").attr("set")();
    py::list gateways(self.attr("gateways"));
    // Gateways are never told to escalate; escalation happens at most once, at the end of this
    // method.
    for (auto gateway : gateways) gateway.attr("shutdown")(py::arg("timeout") = timeout, py::arg("escalate") = false);
    self.attr("gateways").attr("clear")();
    self.attr("worker_runners").attr("clear")();
    // With runner_to_worker emptied, assign_gym_worker raises NO_RUNNER from now on.
    self.attr("runner_to_worker").attr("clear")();
    self.attr("assign_counts") = zeros(self.attr("num_env_runners").cast<long>());
    self.attr("cursor") = 0;
    py::object manager = kx::getattr_or(self, "env_manager", py::none());
    if (!manager.is_none()) manager.attr("shutdown_wrappers")();
    // Only this pool is forgotten: a newer pool stays the current one.
    py::object cls = py::type::of(self);
    // The pool is forgotten only if it is still the current one.
    if (kx::getattr_or(cls, "_instance", py::none()).is(self)) py::setattr(cls, "_instance", py::none());
    if (escalate) learner::shutdown_kestrix();
}

void give_up_after_fork(py::handle pool) {
    // A thread of the parent may have held the lock at the fork: shutdown takes it first, and
    // nothing here would ever release it.
    py::setattr(pool, "lock", kx::global("threading", "Lock")());
    // Marked closed, so a shutdown in the child returns at once and leaves the gateways it
    // inherited untouched.
    py::setattr(pool, "closed", py::bool_(true));
    py::handle cls = py::type::handle_of(pool);
    if (kx::getattr_or(cls, "_instance", py::none()).is(pool)) py::setattr(cls, "_instance", py::none());
}

py::object enter(py::object self) { return self; }

// Returns None, so an exception raised inside the with-block still propagates after the shutdown.
void exit(py::object self, py::args) { self.attr("shutdown")(); }

namespace {

// None when the class is not yet published or when no pool is current.
py::object current_pool() {
    py::object cls = g_module.get("ThreadWorkerPool", py::none());
    return kx::truthy(cls) ? kx::getattr_or(cls, "_instance", py::none()) : py::object(py::none());
}

}  // namespace

void shutdown_leftover_pool() {
    py::object pool = current_pool();
    if (!kx::truthy(pool)) return;
    pool.attr("shutdown")();
}

void publish_current_pool(py::module_& m) {
    static CurrentPool current{&current_pool};
    kx::publish_current(m, current, CURRENT_POOL_CAPSULE);
}

void define_pool(py::module_& m) {
    py::object pool = kx::make_class("ThreadWorkerPool", m.attr("__name__"));
    pool.attr("__doc__") = "The trainer process's env gateways: one per worker, env runners spread over them.";
    kx::def_method(pool, "__init__", &init, py::arg("cfg"));
    kx::def_method(pool, "_init_runners", &init_runners, "Build the gateways and register every env runner.");
    kx::def_method(pool, "assign_gym_worker", &assign_gym_worker,
                   "The next (gateway, env-runner index, env number), round robin over the env runners.");
    kx::def_method(pool, "shutdown", &shutdown, py::arg("timeout") = SHUTDOWN_TIMEOUT, py::arg("escalate") = false,
                   "Shut every gateway down and disable the latest manager's environments; once.");
    kx::def_method(pool, "__enter__", &enter);
    kx::def_method(pool, "__exit__", &kx::pool::exit);
    kx::wear_handler(pool, "__init__", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(pool, "_init_runners", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(pool, "assign_gym_worker", kx::err::GymWorkerStartupError, nullptr);
    kx::wear_handler(pool, "shutdown", kx::err::ShutdownCrashedError, nullptr);
    m.attr("ThreadWorkerPool") = pool;
}

}  // namespace kx::pool
