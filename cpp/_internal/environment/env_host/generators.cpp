// generators.cpp: each environment's generator (np_random) kept in step with the trainer's copy: the positions a
// request brings are taken before any environment is called, and a reply tells the position of every environment
// whose generator moved otherwise than the trainer last heard (generator_state.hpp has the form and the why).
//
// Hazards:
// - The check runs after every step of every environment, on the hot path: one read of the generator's state
//   (the environment's unwrapped is found once per key), and nothing sent while the generator is the one the
//   trainer holds, in the state it holds.
// - A generator that is no numpy Generator over a numpy bit generator (an environment's own) is told by name,
//   once: the trainer refuses to read np_random then, rather than follow a stream it cannot see.
// - Positions are outside input: all of a request's are read before any is set, and none before every environment
//   named exists, so a malformed one fails the request with nothing called.
#include <vector>

#include "_internal/environment/env_host/env_host.hpp"
#include "_internal/generator_state.hpp"
#include "_internal/wire.hpp"
#include "runtime/objects.hpp"

namespace kx::env_host {

namespace gs = kx::generator_state;

namespace {

// What the trainer last heard of one key: (environment, its unwrapped, generator, state, seed). The state is
// None for a generator told by name only.
enum Heard { ENV = 0, UNWRAPPED, GENERATOR, STATE, SEED, HEARD_SIZE };

py::dict heard_of(py::handle self) {
    py::object heard = kx::getattr_or(self, KX_NAME(GENERATORS_HEARD_ATTR), py::none());
    if (PyDict_Check(heard.ptr())) return py::reinterpret_borrow<py::dict>(heard);
    py::dict made;
    if (PyObject_SetAttr(self.ptr(), KX_NAME(GENERATORS_HEARD_ATTR).ptr(), made.ptr()) < 0)
        throw py::error_already_set();
    return made;
}

// The record of `key` while it still describes `env` (borrowed), else null.
PyObject* record_of(const py::dict& heard, py::handle key, py::handle env) {
    PyObject* rec = PyDict_GetItemWithError(heard.ptr(), key.ptr());
    if (!rec) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    return PyTuple_GET_ITEM(rec, ENV) == env.ptr() ? rec : nullptr;
}

void remember(const py::dict& heard, py::handle key, py::handle env, py::handle unwrapped, py::handle generator,
              py::handle state, py::handle seed) {
    py::tuple rec(static_cast<size_t>(HEARD_SIZE));
    for (auto [at, v] :
         {std::pair{ENV, env}, {UNWRAPPED, unwrapped}, {GENERATOR, generator}, {STATE, state}, {SEED, seed}})
        PyTuple_SET_ITEM(rec.ptr(), at, py::reinterpret_borrow<py::object>(v).release().ptr());
    if (PyDict_SetItem(heard.ptr(), key.ptr(), rec.ptr()) < 0) throw py::error_already_set();
}

py::object attr_or_none(py::handle obj, const char* name) { return kx::getattr_or(obj, name, py::none()); }

// The environment's innermost object, whose _np_random every wrapper's np_random reads (gym.Env and gymnasium's
// vector environments alike).
py::object unwrapped(PyObject* rec, py::handle env) {
    if (rec) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rec, UNWRAPPED));
    return kx::getattr_or(env, KX_NAME("unwrapped"), py::none());
}

// The name a refusal gives a generator the trainer cannot follow: its bit generator's class, or its own.
py::object unfollowed_name(py::handle generator) {
    py::object bit_generator = kx::getattr_or(generator, KX_NAME("bit_generator"), py::none());
    py::handle of = bit_generator.is_none() ? generator : bit_generator;
    return py::type::handle_of(of).attr("__qualname__");
}

}  // namespace

void take_positions(py::object self, py::handle positions) {
    if (positions.is_none() || !kx::truthy(positions)) return;
    if (!PyDict_Check(positions.ptr())) gs::refuse("the request's positions are no map keyed by env key");
    py::dict env_by_key = self.attr(KX_NAME("env_by_key"));
    struct Taking {
        py::object key, env;
        gs::Position at;
    };
    std::vector<Taking> all;
    for (auto item : py::reinterpret_borrow<py::dict>(positions)) {
        PyObject* env = PyDict_GetItemWithError(env_by_key.ptr(), item.first.ptr());
        if (!env) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_SetObject(PyExc_KeyError, item.first.ptr());
            throw py::error_already_set();
        }
        all.push_back({py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(env),
                       gs::read(item.second)});
    }
    py::dict heard = heard_of(self);
    for (Taking& t : all) {
        PyObject* rec = record_of(heard, t.key, t.env);
        py::object inner = unwrapped(rec, t.env);
        if (inner.is_none())
            gs::refuse("the environment under env key " + py::repr(t.key).cast<std::string>() +
                       " has no unwrapped environment to hold a generator");
        py::object generator = attr_or_none(inner, "_np_random");
        // A new generator where the trainer's is another object (written, or seeded there): a reference the
        // environment keeps to its old one stays with the old one, as locally.
        if (t.at.is_new || generator.is_none() || !gs::is_followed(generator) ||
            !gs::same_class(generator, t.at.state)) {
            generator = gs::new_generator(t.at.state);
            py::setattr(inner, "_np_random", generator);
        } else {
            gs::put_state(generator, t.at.state);
        }
        if (!t.at.seed.is_none()) py::setattr(inner, "_np_random_seed", t.at.seed);
        remember(heard, t.key, t.env, inner, generator, t.at.state, attr_or_none(inner, "_np_random_seed"));
    }
}

void tell_position(py::object self, py::handle key, py::handle env, py::handle share) {
    py::dict heard = heard_of(self);
    PyObject* rec = record_of(heard, key, env);
    py::object inner = unwrapped(rec, env);
    if (inner.is_none()) return;
    py::object generator = kx::getattr_or(inner, KX_NAME("_np_random"), py::none());
    py::handle none = Py_None;
    if (generator.is_none()) {
        if (!rec) remember(heard, key, env, inner, none, none, none);
        return;
    }
    bool same_generator = rec && PyTuple_GET_ITEM(rec, GENERATOR) == generator.ptr();
    if (same_generator && PyTuple_GET_ITEM(rec, STATE) == Py_None) return;  // told by name already
    if (!same_generator && !gs::is_followed(generator)) {
        py::dict named;
        named[KX_NAME(gs::KEY_BIT_GENERATOR)] = unfollowed_name(generator);
        named[KX_NAME(gs::KEY_NEW)] = py::bool_(true);
        share[KX_NAME(wire::KEY_NP_RANDOM)] = named;
        remember(heard, key, env, inner, generator, none, none);
        return;
    }
    py::object state = generator.attr(KX_NAME("bit_generator")).attr(KX_NAME("state"));
    // The same generator in the same state: nothing drew from it. (Its seed changes only with a new generator.)
    if (same_generator && gs::same_state(PyTuple_GET_ITEM(rec, STATE), state)) return;
    py::object seed = kx::getattr_or(inner, KX_NAME("_np_random_seed"), py::none());
    share[KX_NAME(wire::KEY_NP_RANDOM)] = gs::write(state, seed, !same_generator);
    remember(heard, key, env, inner, generator, state, seed);
}

void forget_positions(py::object self, py::handle keys) {
    py::object heard = kx::getattr_or(self, KX_NAME(GENERATORS_HEARD_ATTR), py::none());
    if (!PyDict_Check(heard.ptr())) return;
    if (keys.is_none()) {
        PyDict_Clear(heard.ptr());
        return;
    }
    for (py::handle key : keys) {
        if (PyDict_DelItem(heard.ptr(), key.ptr()) < 0) PyErr_Clear();  // a key never heard of
    }
}

}  // namespace kx::env_host
