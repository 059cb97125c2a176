// subproc.cpp: the SubprocVecEnv patch: every child steps a GymWorker that talks to one env runner of a session of its
// own.
//
// The factories that make_vec_env hands SubprocVecEnv are replaced by picklable ones (a module
// function of gym_worker bound to a plain configuration): Stable-Baselines3 still wraps each in its
// CloudpickleWrapper and starts its children as it always does, and each child builds its worker
// environment itself. Nothing holding a loop or a socket ever crosses a process boundary; the session
// is opened here, in the constructing process, and ended here when the vector environment closes.
//
// The caller's own factories (Stable-Baselines3's multiprocessing example: a closure over env_id,
// not made by make_vec_env) are not rebuilt: each child runs its factory as written, with every
// name of gym.make standing for a GymWorker on the child's env runner while it runs. Their
// wrappers, seeding and EnvSpec are then what a local child would have; a Monitor the factory
// never asked for would add an episode info the local run lacks.
//
// A child whose command fails must not die (the parent would read only an EOFError, and the other
// children's answers would be read by the next call): the children run gym_worker's loop, which
// answers a failed command with its failure, and the parent's pipe ends are child links that raise
// it on that call after reading what the other children owe.
#include <algorithm>
#include <vector>

#include "_internal/learner/gym_patch/gym_patch.hpp"
#include "_internal/learner/makes_swapped.hpp"
#include "_internal/learner/proc/gym_worker/gym_worker.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/text.hpp"
#include "sb3_patch.hpp"

namespace kx::sb3 {

namespace keys = kx::learner::keys;
// The children's side: the finish of a child environment and the commands a child serves.
namespace child = kx::gym_worker;

namespace {

// The free variables of a factory's closure, by name (empty cells left out).
py::dict closure_of(py::handle factory) {
    py::dict values;
    py::object cells = getattr_or(factory, "__closure__", py::none());
    py::object code = getattr_or(factory, "__code__", py::none());
    if (cells.is_none() || code.is_none()) return values;
    py::tuple names = code.attr("co_freevars");
    py::tuple tuple_cells = cells;
    for (size_t i = 0; i < std::min(py::len(names), py::len(tuple_cells)); ++i) {
        PyObject* content = PyCell_Get(tuple_cells[i].ptr());
        if (!content) {
            PyErr_Clear();  // an empty cell: the name has no value yet
            continue;
        }
        values[names[i]] = py::reinterpret_steal<py::object>(content);
    }
    return values;
}

// The gym patch's own rules for an id (what a remote make of it sends, whether it is made locally),
// read at call time: a SubprocVecEnv makes an id exactly as gym.make does.
py::object gym_rule(const char* name) { return kx::global("kestrix._internal.learner.gym_patch", name); }

py::object or_empty_dict(py::object value) { return value.is_none() ? py::object(py::dict()) : value; }

bool is_child_failure(py::handle message) {
    if (!PyTuple_Check(message.ptr()) || PyTuple_GET_SIZE(message.ptr()) != 2) return false;
    py::handle tag = PyTuple_GET_ITEM(message.ptr(), 0);
    if (!PyUnicode_Check(tag.ptr())) return false;
    int same = PyObject_RichCompareBool(tag.ptr(), g_module("_CHILD_FAILURE").ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// Reads and drops what a link's child still owes (the answers of the other children to a call that
// failed), so that the next call reads its own answers.
void drain(py::handle link) {
    while (py::int_(link.attr("owed")).cast<long>() > 0) {
        link.attr("owed") = py::int_(link.attr("owed")).cast<long>() - 1;
        try {
            link.attr("conn").attr("recv")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_OSError)) throw;
            link.attr("owed") = 0;  // the child is gone: it owes nothing more
        }
    }
}

// The child's failure as the parent raises it: the first exception of its chain, each one caused by the next.
[[noreturn]] void raise_child_failure(py::handle message) {
    py::list chain = py::reinterpret_borrow<py::tuple>(message)[1];
    if (py::len(chain) == 0) raise(PyExc_RuntimeError, "a SubprocVecEnv child failed without saying why");
    for (size_t i = 0; i + 1 < py::len(chain); ++i) py::setattr(chain[i], "__cause__", chain[i + 1]);
    raise_with_context(chain[static_cast<size_t>(0)], py::none());
}

// Closes the children of a construction that failed half-way, each within CHILD_JOIN_TIMEOUT, and
// ends what a child that never answers holds: nothing is left running for a vector environment the
// caller never got.
void stop_children(py::handle self) {
    py::object dict = self.attr("__dict__");
    py::object links = dict.attr("get")("remotes", py::tuple());
    for (py::handle link : links) {
        try {
            link.attr("conn").attr("send")(py::make_tuple(child::CLOSE_COMMAND, py::none()));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    for (py::handle process : dict.attr("get")("processes", py::list())) {
        process.attr("join")(CHILD_JOIN_TIMEOUT);
        if (truthy(process.attr("is_alive")())) {
            process.attr("terminate")();
            process.attr("join")(CHILD_JOIN_TIMEOUT);
        }
    }
    for (py::handle link : links) link.attr("conn").attr("close")();
}

}  // namespace

// --- the parent's ends of the children's pipes ----------------------------------------------------

void define_child_link(py::module_& m) {
    py::object link = kx::make_class("_ChildLink", m.attr("__name__"));
    link.attr("__doc__") = "The parent's end of a remote SubprocVecEnv child's pipe: raises the child's failures.";
    kx::def_method(link, "__init__", &child_link_init, py::arg("conn"), py::arg("group"), py::arg("owner"),
                   py::arg("index"));
    kx::def_method(link, "send", &child_link_send, py::arg("message"), "Send a command; the child owes one answer.");
    kx::def_method(link, "recv", &child_link_recv, "The child's answer; its failure raised, the others' answers read.");
    kx::def_method(link, "close", &child_link_close, "Close the pipe.");
    kx::def_method(link, "__reduce__", &child_link_reduce, "Pickled as the bare pipe end.");
    m.attr("_ChildLink") = link;
}

void child_link_init(py::object self, py::object conn, py::object group, py::object owner, py::object index) {
    self.attr("conn") = conn;
    self.attr("group") = group;
    self.attr("owed") = 0;
    self.attr("owner") = owner;  // a weak reference to the vector environment, for its child processes
    self.attr("index") = index;
}

namespace {

// Why a child's pipe ended: its process's exit code (a negative one is the signal that ended it),
// when the process can be found and has ended within CHILD_EXIT_WAIT.
std::string child_gone_text(py::handle link) {
    std::string text = std::string(CHILD_GONE) + " " + py::str(link.attr("index")).cast<std::string>() + " is gone";
    try {
        py::object owner = link.attr("owner")();
        py::object processes = owner.is_none() ? py::list() : getattr_or(owner, "processes", py::list());
        long index = link.attr("index").cast<long>();
        if (index < static_cast<long>(py::len(processes))) {
            py::object process = py::list(processes)[static_cast<size_t>(index)];
            process.attr("join")(CHILD_EXIT_WAIT);
            py::object code = process.attr("exitcode");
            if (!code.is_none()) return text + " (exit code " + py::str(code).cast<std::string>() + ")";
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return text;
}

}  // namespace

void child_link_send(py::object self, py::object message) {
    try {
        self.attr("conn").attr("send")(message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // A child that is gone has nothing left to close: closing the vector environment goes on.
        bool closing = PyTuple_Check(message.ptr()) && PyTuple_GET_SIZE(message.ptr()) > 0 &&
                       PyObject_RichCompareBool(PyTuple_GET_ITEM(message.ptr(), 0), py::str(child::CLOSE_COMMAND).ptr(),
                                                Py_EQ) == 1;
        if (closing) return;
        // Any other command fails, and the children it was sent to before this one answer a call that
        // ends here: their answers are read now, so that the next call reads its own.
        py::object cause = e.value();
        for (py::handle sibling : self.attr("group")) drain(sibling);
        raise_with_context(py::handle(PyExc_BrokenPipeError)(child_gone_text(self)), cause);
    }
    self.attr("owed") = py::int_(self.attr("owed")).cast<long>() + 1;
}

py::object child_link_recv(py::object self) {
    long owed = py::int_(self.attr("owed")).cast<long>();
    // Nothing owed: the answers of a call that failed were read already (Stable-Baselines3's close
    // reads them once more when the failed call was a step); waiting here would never end.
    if (owed <= 0) return py::none();
    py::object message;
    try {
        message = self.attr("conn").attr("recv")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError)) throw;
        self.attr("owed") = 0;
        py::object cause = e.value();
        raise_with_context(py::handle(PyExc_EOFError)(child_gone_text(self)), cause);
    }
    self.attr("owed") = owed - 1;
    if (!is_child_failure(message)) return message;
    for (py::handle sibling : self.attr("group")) drain(sibling);
    raise_child_failure(message);
}

void child_link_close(py::object self) { self.attr("conn").attr("close")(); }

py::tuple child_link_reduce(py::object self) {
    // The library hands each child the parent's end of its own pipe (which the child closes): it
    // travels as that bare pipe end, never with the other children's ends or the vector environment.
    return py::make_tuple(kx::global("operator", "getitem"), py::make_tuple(py::make_tuple(self.attr("conn")), 0));
}

// SubprocVecEnv.remotes: the pipes of a remote SubprocVecEnv are wrapped in child links as the
// library's constructor stores them (it reads child 0's spaces before it returns, and a failed
// make must be raised there already); other instances keep their pipes as they are. The value
// lives in the instance's own `remotes` entry, so that an instance outlives a detach that takes
// the property away.
py::object subproc_remotes_get(py::object self) {
    py::dict dict = self.attr("__dict__");
    if (dict.contains("remotes")) return dict["remotes"];
    raise(PyExc_AttributeError, "'SubprocVecEnv' object has no attribute 'remotes'");
}

void subproc_remotes_set(py::object self, py::object value) {
    py::dict dict = self.attr("__dict__");
    if (truthy(dict.attr("get")("_kxr_child_links", false))) {
        py::list group;
        py::object link_cls = g_module("_ChildLink");
        py::object owner = kx::global("weakref", "ref")(self);
        long index = 0;
        for (py::handle conn : value) group.append(link_cls(conn, group, owner, index++));
        value = py::tuple(group);
    }
    dict["remotes"] = value;
}

py::tuple extract_env_meta(py::object factory) {
    py::object env_id = closure_of(factory).attr("get")(CLOSURE_ENV_ID);
    if (!PyUnicode_Check(env_id.ptr()) || !truthy(env_id)) return py::make_tuple(py::none(), py::none());
    // The id gym.make sends, as gymnasium's lookup here resolves it, and the entry point gym.make
    // sends with it (none for gymnasium's own ids, which the simulator has).
    env_id = gym_rule("_make_id")(env_id);
    return py::make_tuple(env_id, gym_rule("_registered_entry_point")(env_id));
}

py::dict set_sb3_subproc_config(py::object config, py::object worker_index, py::object env_id, py::object entry_point,
                                py::object make_options) {
    py::dict worker = learner::new_dict(config);
    worker[keys::WORKER_INDEX] = worker_index;
    worker[keys::VECTOR_INDEX] = 0;
    if (!env_id.is_none()) worker[keys::ENV_ID] = env_id;
    if (!entry_point.is_none()) worker[keys::ENTRY_POINT] = entry_point;
    worker[keys::NUM_ENVS] = 1;
    worker[keys::OBSERVATION_SPACE] = py::none();
    worker[keys::ACTION_SPACE] = py::none();
    worker[keys::IS_VEC] = false;
    if (!make_options.is_none()) worker[keys::MAKE_OPTIONS] = make_options;
    return worker;
}

namespace {

// create_gym_env's keywords for the make options and the entry point of a remote make (the gym patch's).
using kx::gym_patch::ENTRY_POINT_KEYWORD;
using kx::gym_patch::MAKE_OPTION_KEYWORD;

bool is_make_vec_env_factory(py::handle factory) {
    py::object module = getattr_or(factory, "__module__", py::none());
    py::object name = getattr_or(factory, "__qualname__", py::none());
    return PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr()) &&
           module.cast<std::string>() == MAKE_VEC_ENV_MODULE && name.cast<std::string>() == MAKE_VEC_ENV_FACTORY;
}

// The closures of factories that name one id (make_vec_env's, or the caller's own that close over
// an env_id); nothing when any factory does not (a lambda around a local class, a mix of ids):
// those are served locally, as Stable-Baselines3 would serve them.
std::vector<py::dict> remote_closures(const py::list& factories) {
    std::vector<py::dict> closures;
    py::object env_id = py::none();
    for (py::handle factory : factories) {
        py::dict c = closure_of(factory);
        py::object id = c.attr("get")(CLOSURE_ENV_ID);
        if (!PyUnicode_Check(id.ptr()) || (!env_id.is_none() && !truthy(id.attr("__eq__")(env_id)))) return {};
        env_id = id;
        closures.push_back(c);
    }
    return closures;
}

// Opens this construction's session, one env runner per child (the gym patch's own sessions of vector
// environments). A session granted fewer runners than children is ended again and refused.
py::dict open_subproc_session(size_t children) {
    py::dict session = gym_rule("_open_own_session")(g_module("_global_subproc_config"), children,
                                                     wire::SB3_SUBPROC_FRAMEWORK, SUBPROC_WORKER_SEP);
    py::object granted = session[py::str(keys::NUM_ENV_RUNNERS)];
    if (!granted.is_none() && granted.cast<long>() < static_cast<long>(children)) {
        end_subproc_session(session);  // nothing will step on it: its runners are free again at once
        throw py::value_error(py::str(SUBPROC_TOO_FEW_RUNNERS).format(children, granted).cast<std::string>());
    }
    return session;
}

// What a child finishes its worker environment with, as make_vec_env's factory would: the action
// space's seed, its Monitor file, the wrapper class.
py::dict child_finish(const py::dict& closure, size_t i) {
    py::object get = closure.attr("get");
    py::object rank = get(CLOSURE_RANK, py::int_(static_cast<long>(i)));
    py::object seed = get(CLOSURE_SEED);
    py::object monitor_dir = get(CLOSURE_MONITOR_DIR);
    py::dict finish;
    finish[child::FINISH_ACTION_SEED] = seed.is_none() ? py::object(py::none()) : py::object(seed + rank);
    finish[child::FINISH_MONITOR_DIR] = monitor_dir;
    finish[child::FINISH_MONITOR_PATH] =
        monitor_dir.is_none() ? py::object(py::none()) : kx::global("os.path", "join")(monitor_dir, py::str(rank));
    finish[child::FINISH_MONITOR_KWARGS] = or_empty_dict(get(CLOSURE_MONITOR_KWARGS));
    finish[child::FINISH_WRAPPER_CLASS] = get(CLOSURE_WRAPPER_CLASS);
    finish[child::FINISH_WRAPPER_KWARGS] = or_empty_dict(get(CLOSURE_WRAPPER_KWARGS));
    return finish;
}

// The picklable factories of the children: the gym worker's child environment bound to one worker
// configuration each (runner i of the session) and its finish. Each child's make is the one gym.make
// sends for the id and the factory's env_kwargs: for an id registered here, its entry point, its
// EnvSpec's kwargs and max_episode_steps.
py::list child_factories(const py::dict& session, const std::vector<py::dict>& closures, py::object env_id,
                         py::object entry_point) {
    py::object partial = kx::global("functools", "partial");
    py::object child_env = g_module("_subproc_env");
    py::object make_keywords = gym_rule("_remote_make_keywords");
    // The EnvSpec's own wrappers, which gym.make applies around what it made: applied in each child
    // around its remote environment (a child's registry need not hold the id).
    py::object env_spec = kx::global("gymnasium.envs.registration", "registry").attr("get")(env_id);
    py::object spec_wrappers = getattr_or(env_spec, wire::SPEC_ADDITIONAL_WRAPPERS, py::tuple());
    py::list workers;
    for (size_t i = 0; i < closures.size(); ++i) {
        py::dict env_kwargs = learner::new_dict(or_empty_dict(closures[i].attr("get")(CLOSURE_ENV_KWARGS)));
        // make_vec_env's own default for an id, which the child drops again if the constructor refuses it.
        bool default_render_mode = !env_kwargs.contains(child::RENDER_MODE);
        if (default_render_mode) env_kwargs[child::RENDER_MODE] = MAKE_VEC_ENV_RENDER_MODE;
        py::dict kw = make_keywords(env_id, **env_kwargs);
        py::object make_options = kw.attr("get")(MAKE_OPTION_KEYWORD);
        py::object entry = kw.attr("get")(ENTRY_POINT_KEYWORD, entry_point);
        py::dict worker_config =
            set_sb3_subproc_config(session, py::int_(static_cast<long>(i)), env_id, entry, make_options);
        if (default_render_mode) worker_config[child::DEFAULT_RENDER_MODE_KEY] = true;
        py::dict finish = child_finish(closures[i], i);
        finish[child::FINISH_SPEC_WRAPPERS] = spec_wrappers;
        workers.append(partial(child_env, worker_config, finish));
    }
    return workers;
}

// The factories of children that run the caller's own factories, each on its env runner.
py::list own_factory_children(const py::dict& session, const py::list& factories) {
    py::object partial = kx::global("functools", "partial");
    py::list workers;
    for (size_t i = 0; i < py::len(factories); ++i)
        workers.append(partial(g_module("_factory_child_env"), session, py::int_(static_cast<long>(i)), factories[i]));
    return workers;
}

// Keys of a factory child's state.
constexpr const char* STATE_SESSION = "session";
constexpr const char* STATE_INDEX = "index";
constexpr const char* STATE_MADE = "made";
constexpr const char* STATE_LOCAL = "local";

// Runs the library's constructor on the children's factories. The children run our loop (each
// failed command answered with its failure) and the parent's pipe ends become child links that
// raise it; the library's own loop is put back afterwards. A construction that fails leaves no
// child running and no session open.
void start_children(py::object self, py::list workers, const py::dict& session, py::args args, py::kwargs kwargs) {
    py::object module = g_module("_sb3_subproc_module");
    py::object kept_name = g_module("_KEPT_SB3_WORKER");
    py::object sb3_worker = module.attr("_worker");
    self.attr("__dict__")["_kxr_child_links"] = true;
    py::setattr(module, kept_name, sb3_worker);
    module.attr("_worker") = g_module("_subproc_worker");
    try {
        g_module("_kept_subproc_init")(self, workers, *args, **kwargs);
    } catch (py::error_already_set&) {
        module.attr("_worker") = sb3_worker;
        py::delattr(module, kept_name);
        stop_children(self);
        end_subproc_session(session);
        throw;
    }
    module.attr("_worker") = sb3_worker;
    py::delattr(module, kept_name);
}

// True when some child steps a remote environment (the library's has_attr asks whether all do).
bool any_child_served(py::handle self) {
    py::tuple links = self.attr("remotes");
    for (py::handle link : links) link.attr("send")(py::make_tuple(HAS_ATTR_COMMAND, SERVED_MARK));
    bool any = false;
    for (py::handle link : links) any = truthy(link.attr("recv")()) || any;
    return any;
}

// What a failure says, fit for one console line: a kestrix error's title and hint (its str() is the
// same sentence for every error), anything else's str(); cut, without control characters.
py::str failure_text(py::handle exc) {
    // A simulator's refusal (code its operator does not admit, a space it cannot write) in its own words:
    // they name the module or space refused and the setting.
    py::str refusal = gym_rule("_operator_refusal")(exc);
    if (truthy(refusal)) return kx::printable(refusal, SUBPROC_WHY_LIMIT);
    py::object title = getattr_or(exc, "title", py::none());
    py::object hint = getattr_or(exc, "hint", py::none());
    py::str text =
        truthy(title) ? py::str(truthy(hint) ? py::str("{}: {}").format(title, hint) : py::str(title)) : py::str(exc);
    return kx::printable(text, SUBPROC_WHY_LIMIT);
}

// Says that a construction's environments are made locally, and why.
void say_made_locally(size_t count, py::handle why) {
    g_module("warn_news")(py::str(SUBPROC_MADE_LOCALLY).format(count, why));
}

// Factories that name no one environment id (a callable of the caller's, as RL Baselines3 Zoo hands
// make_vec_env; a mix of ids): each child runs its factory with gym.make standing for a GymWorker on
// its own runner, as for the caller's own factories. Whether a factory makes a remote environment
// shows only once it ran, in its child, so the session is opened for all of them; when none did (a
// local class), the session is ended again. A construction that is not served remotely (no remote
// make, a session the server does not grant, the operator's allow-list) runs the library's own
// children and says so once: its environments never train locally without a word.
// The library's own children on the caller's factories, said once with why they are not served.
void serve_locally(py::handle self, const py::list& factories, py::handle why, py::args args, py::kwargs kwargs) {
    say_made_locally(py::len(factories), py::str(SUBPROC_NOT_SERVED).format(why));
    self.attr("__dict__")["_kxr_child_links"] = false;
    g_module("_kept_subproc_init")(self, factories, *args, **kwargs);
}

void serve_unnamed_factories(py::object self, const py::list& factories, py::args args, py::kwargs kwargs) {
    size_t count = py::len(factories);
    py::dict session;
    try {
        session = open_subproc_session(count);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return serve_locally(self, factories, failure_text(e.value()), args, kwargs);
    } catch (py::builtin_exception& e) {  // a session granted fewer runners than children
        return serve_locally(self, factories, kx::printable(py::str(e.what()), SUBPROC_WHY_LIMIT), args, kwargs);
    }
    try {
        start_children(self, own_factory_children(session, factories), session, args, kwargs);
    } catch (py::error_already_set& e) {
        // A factory's own failure in its child is the caller's, raised as the library raises it; the
        // children and the session are gone already (start_children).
        if (!e.matches(PyExc_Exception) || !truthy(gym_rule("_refused_by_operator")(e.value()))) throw;
        return serve_locally(self, factories, failure_text(e.value()), args, kwargs);
    }
    if (any_child_served(self)) {
        self.attr("__dict__")["_kxr_session"] = session;
        return;
    }
    end_subproc_session(session);
    say_made_locally(count, py::str(SUBPROC_NO_REMOTE_MAKE));
}

}  // namespace

void patched_subproc_init(py::object self, py::object env_fns, py::args args, py::kwargs kwargs) {
    py::list factories(env_fns);
    std::vector<py::dict> closures = remote_closures(factories);
    if (closures.empty()) {
        if (py::len(factories) == 0) {
            g_module("_kept_subproc_init")(self, env_fns, *args, **kwargs);  // the library's own refusal
            return;
        }
        serve_unnamed_factories(self, factories, args, kwargs);
        return;
    }
    py::object env_id = closures[0].attr("get")(CLOSURE_ENV_ID);
    // make_vec_env's factories are rebuilt in the children (a GymWorker, then make_vec_env's
    // finishing steps); the caller's own factories run as written, gym.make standing for a GymWorker.
    bool make_vec_env_own = true;
    for (py::handle factory : factories) make_vec_env_own = make_vec_env_own && is_make_vec_env_factory(factory);
    py::object entry_point = py::none();
    if (make_vec_env_own) {
        py::tuple meta = extract_env_meta(factories[0]);
        env_id = meta[0];
        entry_point = meta[1];
    }
    // Arguments no simulator can be sent: made locally, this once, as by gym.make_vec.
    if (make_vec_env_own) {
        for (const py::dict& closure : closures) {
            py::object why = gym_rule("_unsendable_argument")(or_empty_dict(closure.attr("get")(CLOSURE_ENV_KWARGS)));
            if (why.is_none()) continue;
            gym_rule("_say_unsendable")(env_id, why, py::arg("vector") = true);
            g_module("_kept_subproc_init")(self, env_fns, *args, **kwargs);
            return;
        }
    }
    // An id whose code the simulator's operator does not admit is made locally, as by gym.make.
    if (truthy(gym_rule("_made_here")(env_id))) {
        g_module("_kept_subproc_init")(self, env_fns, *args, **kwargs);
        return;
    }
    py::dict session = open_subproc_session(closures.size());
    try {
        py::list workers = make_vec_env_own ? child_factories(session, closures, env_id, entry_point)
                                            : own_factory_children(session, factories);
        start_children(self, workers, session, args, kwargs);
    } catch (py::error_already_set& e) {
        // The children and the session are gone already (start_children). The gym patch's verdict on a
        // failed remote make raises (gymnasium's lookup error, as gym.make), or makes this id local from
        // now on, and this vector environment the library's own.
        if (!e.matches(PyExc_Exception)) throw;
        gym_rule("_after_failed_make")(env_id, e.value(), py::arg("vector") = true);
        self.attr("__dict__")["_kxr_child_links"] = false;
        g_module("_kept_subproc_init")(self, env_fns, *args, **kwargs);
        return;
    }
    self.attr("__dict__")["_kxr_session"] = session;
}

py::object factory_child_env(py::object session, py::object index, py::object factory) {
    // Every name of gym.make (a spawned child's gymnasium is unpatched, a forked one's patched) is
    // this child's for the factory's run, and put back afterwards; gymnasium's own make is taken
    // before, for what the factory makes locally.
    py::dict state;
    state[STATE_SESSION] = session;
    state[STATE_INDEX] = index;
    state[STATE_MADE] = false;
    state[STATE_LOCAL] = gym_rule("_gymnasium_make")();
    py::object maker = kx::global("functools", "partial")(g_module("_factory_child_make"), state);
    learner::MakesSwapped swapped(py::module_::import(GYMNASIUM_MODULE), maker);
    return factory();
}

py::object factory_child_make(py::object state, py::object id, py::kwargs kwargs) {
    py::object plan = gym_rule("_remote_make_plan")(id, **kwargs);
    if (plan.is_none()) return state[STATE_LOCAL](id, **kwargs);
    if (truthy(state[STATE_MADE])) raise(PyExc_RuntimeError, FACTORY_SECOND_MAKE);
    py::tuple parts = plan;
    py::dict keywords = parts[2];
    py::dict config =
        set_sb3_subproc_config(state[STATE_SESSION], state[STATE_INDEX], parts[0],
                               keywords.attr("get")(ENTRY_POINT_KEYWORD), keywords.attr("get")(MAKE_OPTION_KEYWORD));
    py::object env = g_module("GymWorker")(config);
    state[STATE_MADE] = true;
    // Its EnvSpec and render_mode as gymnasium's make would give them (get_attr("spec") reads it).
    gym_rule("_describe")(env, parts[1], **kwargs);
    return gym_rule("_wrap_as_spec")(env, parts[3]);
}

void patched_subproc_close(py::object self) {
    // The session ends also when closing the children failed: its runners serve nobody any more.
    py::object session = py::object(self.attr("__dict__")).attr("pop")("_kxr_session", py::none());
    try {
        g_module("_kept_subproc_close")(self);
    } catch (py::error_already_set&) {
        if (!session.is_none()) end_subproc_session(session);
        throw;
    }
    if (!session.is_none()) end_subproc_session(session);
}

void end_subproc_session(py::object session) { gym_rule("_end_own_session")(session, SESSION_NOT_ENDED); }

void patch_subproc_vec_env(py::object config) {
    if (truthy(g_module("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED"))) return;
    py::object cls = g_module("_sb3_subproc_module").attr("SubprocVecEnv");
    // What the children and the session need is resolved now: a patch that cannot serve a
    // SubprocVecEnv fails here, not at the first construction.
    for (const char* name : {"_subproc_env", "_subproc_worker", "_CHILD_FAILURE", "_KEPT_SB3_WORKER", "Trainer"})
        g_module(name);
    g_module.dict()["_kept_subproc_close"] = cls.attr("close");
    g_module.dict()["_kept_subproc_init"] = cls.attr("__init__");
    g_module.dict()["_global_subproc_config"] = config;
    keep_member(cls, "__init__");
    kx::def_method(cls, "__init__", &patched_subproc_init, py::arg("env_fns"));
    keep_member(cls, "close");
    kx::def_method(cls, "close", &patched_subproc_close, "Close the children, then end the session they stepped on.");
    keep_member(cls, "remotes");
    kx::def_property(cls, "remotes", &subproc_remotes_get, &subproc_remotes_set,
                     "The parent's ends of the children's pipes (child links for a remote vector environment).");
    g_module.dict()["_IS_S3B_SUBPROCE_VEC_ENV_PATCHED"] = true;
}

void define_subproc_vec_env(py::module_& m) {
    m.def("patch_subproc_vec_env", &patch_subproc_vec_env, py::arg("config"),
          "SubprocVecEnv children on worker environments, one session per construction.");
    m.def("_factory_child_env", &factory_child_env, py::arg("session"), py::arg("index"), py::arg("factory"),
          "A SubprocVecEnv child's environment: the caller's factory, its gym.make a GymWorker on env runner index.");
    m.def("_factory_child_make", &factory_child_make, py::arg("state"), py::arg("id"),
          "gym.make (by any of its names) while a SubprocVecEnv child runs the caller's factory.");
    m.def("_extract_env_meta", &extract_env_meta, py::arg("factory"),
          "(env id, entry-point text) of a make_vec_env factory; the entry point only for non-gymnasium ids.");
    m.def("_set_sb3_subproc_config", &set_sb3_subproc_config, py::arg("config"), py::arg("worker_index"),
          py::arg("env_id"), py::arg("entry_point"), py::arg("make_options") = py::none());
}

}  // namespace kx::sb3
