// generator_state.hpp: the position of an environment's generator (its np_random) as it travels between the
// simulator that holds the environment and the trainer that holds its proxy.
//
// gymnasium gives an environment one numpy Generator, and every wrapper of it draws from that one (Wrapper.np_random
// is the base environment's), interleaved with the environment's own draws in reset and step. A remote environment
// draws on the simulator while a wrapper of the trainer's draws on the trainer, so each end keeps a Generator and the
// two hand its position over: the trainer with a request when something drew from its copy since (or it was written),
// the simulator with a reply when the environment drew, was seeded or took another generator. The draws then follow
// one stream in the order local code makes them.
//
// What travels for one environment (wire::KEY_NP_RANDOM):
//   {"bit_generator": "PCG64", "position": <its state dict less that name>, "seed": <np_random_seed>, "new": <bool>}
// "new" says that the generator is another object than the one last handed over (a seeded reset makes a new one;
// a write replaces it): the receiver then makes a new Generator rather than moving its own, so that a reference held
// to the old one stays with the old one, as locally.
//
// Hazards:
// - PCG64's state is two 128-bit integers, and an entropy seed is one: an integer MessagePack cannot hold travels
//   as its decimal text, and only such a text is read back as an integer.
// - What comes from the other side is outside input: the bit generator is looked up among numpy's own classes by
//   name, never as an attribute the peer names; texts, nesting and entries are bounded; numpy itself checks the
//   state's shape as it is set. A position that fails any of it raises ValueError saying why.
// - A generator over a bit generator of the environment's own (none of numpy's) has no form here: only its name
//   travels, and the trainer refuses to read np_random with the remedy, rather than hand out a copy that does not
//   follow.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "runtime/errors.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx::generator_state {

inline constexpr const char* KEY_BIT_GENERATOR = "bit_generator";
inline constexpr const char* KEY_POSITION = "position";
inline constexpr const char* KEY_SEED = "seed";
inline constexpr const char* KEY_NEW = "new";
// numpy's bit generators (numpy.random.<name>), the only classes a position names that are ever looked up.
inline constexpr const char* BIT_GENERATORS[] = {"PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64"};
// Longest integer text taken (2**128 has 39 digits), deepest nesting and most entries of one map in a position.
inline constexpr Py_ssize_t MAX_DIGITS = 64;
inline constexpr int MAX_DEPTH = 4;
// Longest rendering of a bit generator's name in a refusal.
inline constexpr size_t NAME_SHOWN_LIMIT = 80;
inline constexpr Py_ssize_t MAX_ENTRIES = 16;

inline constexpr const char* NOT_TAKEN = "an environment's generator position cannot be taken: {}";
// The remedy when the environment's generator has no form that travels.
inline constexpr const char* NOT_FOLLOWED =
    "the remote environment's generator is a {}, which the trainer cannot follow: only numpy's own bit generators "
    "(PCG64, PCG64DXSM, MT19937, Philox and SFC64) travel. Let the environment keep "
    "gymnasium's own (super().reset(seed=seed) makes one), or draw on the trainer from a generator of your own";

[[noreturn]] inline void refuse(const std::string& why) {
    kx::raise(PyExc_ValueError, py::str(NOT_TAKEN).format(why).cast<std::string>());
}

// numpy's classes, looked up once (every report and every position taken needs them): Generator, then the bit
// generators in BIT_GENERATORS' order.
struct NumpyClasses {
    py::handle generator;
    py::handle bit_generators[std::size(BIT_GENERATORS)];
};
inline const NumpyClasses& numpy_classes() {
    static const NumpyClasses classes = [] {
        NumpyClasses c;
        py::module_ random = py::module_::import("numpy.random");
        c.generator = kx::keep_forever(random.attr("Generator"));
        for (size_t i = 0; i < std::size(BIT_GENERATORS); ++i)
            c.bit_generators[i] = kx::keep_forever(random.attr(BIT_GENERATORS[i]));
        return c;
    }();
    return classes;
}

// numpy.random.<name> for one of BIT_GENERATORS, else null.
inline py::object bit_generator_class(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return py::object();
    for (size_t i = 0; i < std::size(BIT_GENERATORS); ++i)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), BIT_GENERATORS[i]) == 0)
            return py::reinterpret_borrow<py::object>(numpy_classes().bit_generators[i]);
    return py::object();
}

// True when `generator` is a numpy Generator over one of numpy's own bit generators (not a subclass of one: its
// state could hold more than the class's).
inline bool is_followed(py::handle generator) {
    const NumpyClasses& numpy = numpy_classes();
    if (Py_TYPE(generator.ptr()) != reinterpret_cast<PyTypeObject*>(numpy.generator.ptr())) return false;
    py::handle cls = py::type::handle_of(generator.attr("bit_generator"));
    for (py::handle known : numpy.bit_generators)
        if (cls.is(known)) return true;
    return false;
}

// --- writing -------------------------------------------------------------------------------------

// An integer MessagePack cannot hold (beyond 64 bits) as its decimal text; any other value as it is.
inline py::object integer_carried(py::handle v) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return py::reinterpret_borrow<py::object>(v);
    return py::str(v);
}

// A state's values as they travel: maps rebuilt, their integers carried.
inline py::object carried(py::handle v) {
    if (!PyDict_Check(v.ptr())) return integer_carried(v);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) out[item.first] = carried(item.second);
    return out;
}

// The travelling form of a generator's `state` (its bit_generator.state), its seed and whether it is another
// generator than the one last handed over.
inline py::dict write(py::handle state, py::handle seed, bool is_new) {
    py::dict out;
    py::object name = py::reinterpret_borrow<py::dict>(state)[KX_NAME(KEY_BIT_GENERATOR)];
    out[KX_NAME(KEY_BIT_GENERATOR)] = name;
    // A bit generator numpy does not make has only its name sent: its state could be anything.
    if (bit_generator_class(name)) {
        py::dict position;
        for (auto item : py::reinterpret_borrow<py::dict>(state)) {
            if (PyUnicode_Check(item.first.ptr()) &&
                PyUnicode_CompareWithASCIIString(item.first.ptr(), KEY_BIT_GENERATOR) == 0)
                continue;
            position[item.first] = carried(item.second);
        }
        out[KX_NAME(KEY_POSITION)] = position;
    }
    // gymnasium's seed is an integer (-1 once written, an entropy of 128 bits when drawn); anything else is unknown.
    out[KX_NAME(KEY_SEED)] =
        PyLong_Check(seed.ptr()) && !PyBool_Check(seed.ptr()) ? integer_carried(seed) : py::object(py::none());
    out[KX_NAME(KEY_NEW)] = py::bool_(is_new);
    return out;
}

// --- reading -------------------------------------------------------------------------------------

// An integer read from its carried form: an int as it is, a decimal text of at most MAX_DIGITS digits.
inline py::object integer_taken(py::handle v, const char* what) {
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!PyUnicode_Check(v.ptr())) refuse(std::string(what) + " is no integer");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw py::error_already_set();
    std::string_view digits(s, static_cast<size_t>(n));
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || static_cast<Py_ssize_t>(digits.size()) > MAX_DIGITS ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        refuse(std::string(what) + " is no integer text of at most " + std::to_string(MAX_DIGITS) + " digits");
    PyObject* out = PyLong_FromString(s, nullptr, 10);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// A position's values as numpy takes them: maps rebuilt (bounded), integer texts read back, the rest as it is
// (numpy refuses what does not fit the state).
inline py::object taken(py::handle v, int depth) {
    if (PyUnicode_Check(v.ptr())) return integer_taken(v, "a state value");
    if (!PyDict_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (depth >= MAX_DEPTH) refuse("its state nests deeper than " + std::to_string(MAX_DEPTH));
    if (PyDict_GET_SIZE(v.ptr()) > MAX_ENTRIES) refuse("a map of its state has over " + std::to_string(MAX_ENTRIES));
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
        if (!PyUnicode_Check(item.first.ptr())) refuse("its state has a key that is no text");
        out[item.first] = taken(item.second, depth + 1);
    }
    return out;
}

// One generator position as read from the other side.
struct Position {
    py::object state;  // a bit_generator.state dict, its bit generator's name included
    py::object seed;   // np_random_seed (None when unknown)
    bool is_new = false;
};

inline py::object entry(py::handle d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

// Reads a position; ValueError for anything that is not one (NOT_FOLLOWED for a bit generator of no numpy class).
inline Position read(py::handle wire) {
    if (!PyDict_Check(wire.ptr())) refuse(std::string("it is a ") + Py_TYPE(wire.ptr())->tp_name + ", not a map");
    py::object name = entry(wire, KX_NAME(KEY_BIT_GENERATOR));
    if (!bit_generator_class(name)) {
        if (!PyUnicode_Check(name.ptr())) refuse("it names no bit generator");
        kx::raise(PyExc_ValueError,
                  py::str(NOT_FOLLOWED).format(kx::printable(name, NAME_SHOWN_LIMIT)).cast<std::string>());
    }
    py::object position = entry(wire, KX_NAME(KEY_POSITION));
    if (!PyDict_Check(position.ptr())) refuse("its position is no map");
    Position out;
    py::dict state = taken(position, 1);
    state[KX_NAME(KEY_BIT_GENERATOR)] = name;
    out.state = state;
    py::object seed = entry(wire, KX_NAME(KEY_SEED));
    out.seed = seed.is_none() ? seed : integer_taken(seed, "its seed");
    out.is_new = kx::truthy(entry(wire, KX_NAME(KEY_NEW)));
    return out;
}

// --- generators ----------------------------------------------------------------------------------

// Sets `state` on `generator`'s bit generator; numpy's refusal of a malformed state becomes NOT_TAKEN.
inline void put_state(py::handle generator, py::handle state) {
    py::object bit_generator = generator.attr("bit_generator");
    if (PyObject_SetAttr(bit_generator.ptr(), KX_NAME("state").ptr(), state.ptr()) == 0) return;
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) throw e;
    refuse(py::str(e.value()).cast<std::string>());
}

// A new Generator over a new bit generator of the state's class, in that state.
inline py::object new_generator(py::handle state) {
    py::object cls = bit_generator_class(entry(state, KX_NAME(KEY_BIT_GENERATOR)));
    if (!cls) refuse("it names no bit generator of numpy's");
    py::object generator = py::reinterpret_borrow<py::object>(numpy_classes().generator)(cls());
    put_state(generator, state);
    return generator;
}

// True when `generator`'s bit generator is of the class `state` names: its state can be set in place.
inline bool same_class(py::handle generator, py::handle state) {
    py::object cls = bit_generator_class(entry(state, KX_NAME(KEY_BIT_GENERATOR)));
    return cls && py::type::handle_of(generator.attr("bit_generator")).is(cls);
}

// Two states alike: maps entry by entry, arrays element by element, everything else by ==.
inline bool same_state(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
        if (PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr())) return false;
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(a.ptr(), &at, &key, &value)) {
            PyObject* other = PyDict_GetItemWithError(b.ptr(), key);
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_state(value, other)) return false;
        }
        return true;
    }
    static py::handle ndarray = kx::keep_forever(kx::global("numpy", "ndarray"));
    static py::handle array_equal = kx::keep_forever(kx::global("numpy", "array_equal"));
    if (PyObject_TypeCheck(a.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr())) ||
        PyObject_TypeCheck(b.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr())))
        return kx::truthy(py::reinterpret_borrow<py::object>(array_equal)(a, b));
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

}  // namespace kx::generator_state
