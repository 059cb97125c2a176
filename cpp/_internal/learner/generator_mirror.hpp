// generator_mirror.hpp: np_random of the trainer's proxy of a remote environment: a numpy Generator that goes on
// the environment's own stream on the simulator (generator_state.hpp has the position that travels and the why).
//
// A local environment and every wrapper around it draw from one Generator: the wrappers' draws (gymnasium's
// StickyAction, a user's action noise) fall between the environment's own in reset and step. The proxy keeps a
// copy, its mirror, under gym.Env's own names (_np_random and _np_random_seed, read through gym.Env's np_random and
// np_random_seed and by gymnasium's checker): a step or reset reply that says the environment's generator moved
// puts the mirror there, and a request sent after the trainer drew from the mirror (or wrote another generator)
// takes it to the simulator first. Draw for draw, the order is the local one.
//
// Hazards:
// - The hot path of a proxy whose np_random was never read: a request looks up one attribute of the proxy and
//   sends nothing; a reply's position is kept as it came (the news) and read only when np_random is.
// - A mirror read once is compared with what the simulator holds before each request (one state read); it is sent
//   only when it differs. Every reply's position is put into it at once, in place, so a reference kept to it
//   follows the environment as the local one does; a position that names a new generator (a seeded reset, a
//   generator written) makes a new mirror, and the kept reference stays with the old one, as locally.
// - Positions from the simulator are outside input: generator_state reads them, and one it refuses raises
//   ValueError where the mirror is read (or put), never a made-up generator.
#pragma once

#include "_internal/generator_state.hpp"
#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::learner::generator_mirror {

namespace gs = kx::generator_state;

// gym.Env's names of the generator and its seed, which the proxy classes hold as properties over the mirror.
inline constexpr const char* GENERATOR_NAME = "_np_random";
inline constexpr const char* SEED_NAME = "_np_random_seed";
// In the proxy's __dict__: the mirror and its seed (absent until the mirror is first needed), the position last
// reported and not yet put into a mirror, and (generator, state, seed) as both ends last agreed (None: the
// simulator holds something else).
inline constexpr const char* MIRROR = "_kx_np_random";
inline constexpr const char* MIRROR_SEED = "_kx_np_random_seed";
inline constexpr const char* NEWS = "_kx_np_random_news";
inline constexpr const char* AGREED = "_kx_np_random_agreed";
// A write of something else than a Generator that can travel: locally any object would do, here it could not
// follow the environment.
inline constexpr const char* NOT_A_GENERATOR =
    "np_random of a remote environment takes a numpy.random.Generator over one of numpy's bit generators (PCG64, "
    "PCG64DXSM, MT19937, Philox, SFC64): its position goes to the environment on the simulator with the next "
    "call, and the environment draws on from there. Got {}";

// A write of a Generator that another remote environment's proxy holds as its np_random. Locally the environments
// would draw from it in turn; remote ones stepped in one request (a vector environment's step) would each draw
// from a copy of its position, and the stream would fork without a word.
inline constexpr const char* SHARED_GENERATOR =
    "np_random of a remote environment cannot be a Generator that another remote environment holds as its "
    "np_random: environments stepped together each draw on the simulator from the position it had when they "
    "were sent, so the stream would fork. Give each environment a Generator of its own "
    "(np.random.default_rng(seed + i)), or seed each with reset(seed=...)";

namespace detail {

// id(generator) -> a weak reference to the proxy whose mirror it is: who holds a Generator written to a proxy.
// Numpy's Generator takes no weak reference; the proxy holds its mirror, so a live holder proves the identity.
inline py::dict& holders() {
    static py::dict* held = new py::dict();  // kept for the life of the process, as every static Python object
    return *held;
}
inline Py_ssize_t& holders_pruned_at() {
    static Py_ssize_t size = 64;
    return size;
}

inline PyObject* dict_of(py::handle self) {
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict) throw py::type_error("a remote environment's proxy has no __dict__");
    if (!*dict) {
        *dict = PyDict_New();
        if (!*dict) throw py::error_already_set();
    }
    return *dict;
}

// self.__dict__[name] (borrowed), or null.
inline PyObject* held(py::handle self, py::handle name) { return kx::own_entry(self, name); }

inline void put(py::handle self, py::handle name, py::handle value) {
    if (PyDict_SetItem(dict_of(self), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline py::object held_or_none(py::handle self, py::handle name) {
    PyObject* v = held(self, name);
    return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

// The live proxy other than `self` whose mirror `generator` is, or null.
inline py::object other_holder(py::handle self, py::handle generator) {
    PyObject* ref =
        PyDict_GetItemWithError(holders().ptr(), py::int_(reinterpret_cast<uintptr_t>(generator.ptr())).ptr());
    if (!ref) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    PyObject* proxy = PyWeakref_GetObject(ref);  // borrowed
    if (!proxy || proxy == Py_None || proxy == self.ptr()) return py::object();
    return held(proxy, KX_NAME(MIRROR)) == generator.ptr() ? py::reinterpret_borrow<py::object>(proxy) : py::object();
}

// Records `self` as the holder of its mirror `generator`; entries of proxies gone or moved on are dropped now and
// then, so the record stays as large as the mirrors alive.
inline void claim(py::handle self, py::handle generator) {
    py::dict& all = holders();
    all[py::int_(reinterpret_cast<uintptr_t>(generator.ptr()))] = py::weakref(self);
    if (PyDict_GET_SIZE(all.ptr()) <= holders_pruned_at()) return;
    py::list gone;
    for (auto item : all) {
        PyObject* proxy = PyWeakref_GetObject(item.second.ptr());
        PyObject* mirror = proxy && proxy != Py_None ? held(proxy, KX_NAME(MIRROR)) : nullptr;
        if (!mirror || reinterpret_cast<uintptr_t>(mirror) != item.first.cast<uintptr_t>()) gone.append(item.first);
    }
    for (py::handle key : gone) all.attr("pop")(key, py::none());
    holders_pruned_at() = 2 * PyDict_GET_SIZE(all.ptr()) + 64;
}

// Puts a position from the simulator into the mirror: in place while it is the same generator there, a new mirror
// when the simulator names a new one (or none is held); both ends then agree on it.
inline void put_position(py::handle self, py::handle wire) {
    gs::Position at = gs::read(wire);
    py::object mirror = held_or_none(self, KX_NAME(MIRROR));
    if (at.is_new || mirror.is_none() || !gs::same_class(mirror, at.state)) {
        mirror = gs::new_generator(at.state);
        put(self, KX_NAME(MIRROR), mirror);
        claim(self, mirror);
    } else {
        gs::put_state(mirror, at.state);
    }
    put(self, KX_NAME(MIRROR_SEED), at.seed);
    put(self, KX_NAME(AGREED), py::make_tuple(mirror, at.state, at.seed));
}

// The news put into the mirror, if there is any: what np_random reads is then the environment's.
inline void take_news(py::handle self) {
    PyObject* news = held(self, KX_NAME(NEWS));
    if (!news || news == Py_None) return;
    py::object wire = py::reinterpret_borrow<py::object>(news);
    put(self, KX_NAME(NEWS), py::none());
    put_position(self, wire);
}

}  // namespace detail

// _np_random: the mirror, with any news put into it (None when the environment has no generator yet).
inline py::object generator(py::object self) {
    detail::take_news(self);
    return detail::held_or_none(self, KX_NAME(MIRROR));
}

// _np_random = value (gym.Env's np_random setter, reset(seed=) of gym.Env, a user's write): the mirror is now
// `value`, which the next request takes to the simulator; what was reported before it no longer counts.
inline void set_generator(py::object self, py::object value) {
    if (!value.is_none() && !gs::is_followed(value)) {
        py::str message = py::str(NOT_A_GENERATOR).format(py::str(py::type::handle_of(value).attr("__qualname__")));
        throw py::type_error(message.cast<std::string>());
    }
    if (!value.is_none() && detail::other_holder(self, value)) throw py::value_error(SHARED_GENERATOR);
    detail::put(self, KX_NAME(NEWS), py::none());
    detail::put(self, KX_NAME(MIRROR), value);
    if (!value.is_none()) detail::claim(self, value);
}

inline py::object seed(py::object self) {
    detail::take_news(self);
    return detail::held_or_none(self, KX_NAME(MIRROR_SEED));
}

inline void set_seed(py::object self, py::object value) { detail::put(self, KX_NAME(MIRROR_SEED), value); }

// The position a request for this environment carries (its wire::KEY_NP_RANDOM), or null when the simulator holds
// the mirror's position already (or the mirror was never needed).
inline py::object outgoing(py::handle self) {
    PyObject* mirror = detail::held(self, KX_NAME(MIRROR));
    if (!mirror || mirror == Py_None) return py::object();
    py::object state = py::reinterpret_borrow<py::object>(mirror).attr(KX_NAME("bit_generator")).attr(KX_NAME("state"));
    py::object seed = detail::held_or_none(self, KX_NAME(MIRROR_SEED));
    PyObject* agreed = detail::held(self, KX_NAME(AGREED));
    bool same_generator = agreed && PyTuple_Check(agreed) && PyTuple_GET_ITEM(agreed, 0) == mirror;
    if (same_generator && gs::same_state(PyTuple_GET_ITEM(agreed, 1), state)) {
        int same_seed = PyObject_RichCompareBool(PyTuple_GET_ITEM(agreed, 2), seed.ptr(), Py_EQ);
        if (same_seed < 0) throw py::error_already_set();
        if (same_seed) return py::object();
    }
    py::object out = gs::write(state, seed, !same_generator);
    detail::put(self, KX_NAME(AGREED), py::make_tuple(py::handle(mirror), state, seed));
    return out;
}

// A request that carried the mirror's position failed: the simulator may never have had it (a value of the call
// that the codec refused stopped it before it was sent), so the next request takes it along again.
inline void not_taken(py::handle self) { detail::put(self, KX_NAME(AGREED), py::none()); }

// Takes the position a reply's share (or a make's entry) carries, when it carries one: into the mirror at once
// when there is one, kept as news for the first read otherwise.
inline void take_report(py::handle self, py::handle report) {
    if (!report || report.is_none()) return;
    PyObject* mirror = detail::held(self, KX_NAME(MIRROR));
    if (mirror && mirror != Py_None)
        detail::put_position(self, report);
    else
        detail::put(self, KX_NAME(NEWS), report);
}

inline void incoming(py::handle self, py::handle share) {
    if (!PyDict_Check(share.ptr())) return;
    PyObject* report = PyDict_GetItemWithError(share.ptr(), KX_NAME(wire::KEY_NP_RANDOM).ptr());
    if (!report) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    take_report(self, report);
}

// The generator of an environment that is made again (a reset after close): locally the environment, and its
// generator, go on. What the trainer knows of it becomes the mirror, `restore` puts it back after the new make's
// own report, and the next request takes it to the new environment.
struct Kept {
    py::object mirror, state, seed;
};
inline Kept keep(py::handle self) {
    detail::take_news(self);
    Kept k;
    k.mirror = detail::held_or_none(self, KX_NAME(MIRROR));
    k.seed = detail::held_or_none(self, KX_NAME(MIRROR_SEED));
    if (!k.mirror.is_none()) k.state = k.mirror.attr("bit_generator").attr("state");
    return k;
}
inline void restore(py::handle self, const Kept& k) {
    detail::put(self, KX_NAME(NEWS), py::none());
    detail::put(self, KX_NAME(AGREED), py::none());
    detail::put(self, KX_NAME(MIRROR), k.mirror);
    detail::put(self, KX_NAME(MIRROR_SEED), k.seed);
    if (!k.mirror.is_none()) gs::put_state(k.mirror, k.state);
}

// Binds _np_random and _np_random_seed on a proxy class, over gym.Env's class attributes of those names.
inline void bind(py::handle cls) {
    kx::def_property(cls, GENERATOR_NAME, &generator, &set_generator,
                     "The environment's generator, following its own on the simulator (np_random reads it).");
    kx::def_property(cls, SEED_NAME, &seed, &set_seed, "The seed of the environment's generator (np_random_seed).");
}

}  // namespace kx::learner::generator_mirror
