// spaces.cpp: the space dict: gym spaces as plain maps that travel inside packed messages, with NaN and the
// infinities written as marker texts.
#include <cmath>
#include <string>

#include "codec.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx::codec {
namespace {

// Builds a new dict with the same keys, each value turned into a space dict by _space_to_dict;
// each nested level is counted by the NestGuard in _space_to_dict.
py::dict spaces_mapping_to_dict(const py::handle& mapping) {
    py::dict out;
    for_each_item(mapping, [&](const py::object& k, const py::object& v) { out[k] = _space_to_dict(v); });
    return out;
}

// The reading mirror of spaces_mapping_to_dict: same keys, each value rebuilt into a gym space by
// _space_from_dict.
py::dict spaces_mapping_from_dict(const py::handle& mapping) {
    py::dict out;
    for_each_item(mapping, [&](const py::object& k, const py::object& v) { out[k] = _space_from_dict(v); });
    return out;
}

// `n` of a MultiBinary is an int, or a shape (a tuple, a list after transport).
py::object multibinary_n(const py::object& n) {
    if (PyList_Check(n.ptr()) || PyTuple_Check(n.ptr())) {
        py::list dims;
        // Each dimension goes through int(), so a received list [2, 3] comes back as the shape
        // tuple (2, 3).
        for (py::handle d : n) dims.append(py::int_(py::reinterpret_borrow<py::object>(d)));
        return py::tuple(dims);
    }
    return py::int_(n);
}

// Calls the object's own get method, so a missing key yields `fallback` rather than raising.
py::object get_or(const py::object& mapping, const char* key, py::object fallback) {
    return mapping.attr("get")(key, fallback);
}

// The bounds arrive as arrays (as lists, with markers, from older peers).
py::object box_from_dict(const py::object& data) {
    const Refs& r = refs();
    // The dtype travels as its text form (written by str() in _space_to_dict) and is turned back
    // into a NumPy dtype here.
    py::object dtype = r.np_dtype(data["dtype"]);
    py::object np_array = r.numpy.attr("asarray");
    py::object low = np_array(data["low"], py::arg("dtype") = dtype);
    py::object high = np_array(data["high"], py::arg("dtype") = dtype);
    // NumPy's object dtype, built from Python's base object type; a bounds list that held marker
    // texts mixed with numbers comes out of asarray with this dtype.
    py::object object_dtype = r.np_dtype(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::object low_dtype = low.attr("dtype");
    // Marker texts are replaced only when the low bounds came out as objects; a numeric array is
    // passed to Box unchanged.
    if (low_dtype.equal(object_dtype)) {
        // Elements equal to LOW_INF_TEXT become negative infinity; copy=false lets astype skip the
        // copy when the result already has the wanted dtype.
        low = r.np_where(low.attr("__eq__")(LOW_INF_TEXT), r.np_inf.attr("__neg__")(), low)
                  .attr("astype")(dtype, py::arg("copy") = false);
        high = r.np_where(high.attr("__eq__")(HIGH_INF_TEXT), r.np_inf, high)
                   .attr("astype")(dtype, py::arg("copy") = false);
    }
    return r.Box(py::arg("low") = low, py::arg("high") = high, py::arg("dtype") = dtype);
}

py::object discrete_from_dict(const py::object& data) {
    const Refs& r = refs();
    py::object n = py::int_(data["n"]);
    // `start` defaults to 0 and `dtype` to None when the dict lacks them; with no dtype, Discrete
    // is built without one.
    py::object start = py::int_(get_or(data, "start", py::int_(0)));
    py::object dtype = get_or(data, "dtype", py::none());
    if (dtype.is_none()) return r.Discrete(n, py::arg("start") = start);
    return r.Discrete(n, py::arg("start") = start, py::arg("dtype") = r.np_dtype(dtype));
}

py::object multi_discrete_from_dict(const py::object& data) {
    const Refs& r = refs();
    py::object dtype = get_or(data, "dtype", py::none());
    // nvec takes the sent dtype, or int64 when none was sent; a sent `start` is cast to the same
    // dtype.
    py::object nvec_type = dtype.is_none() ? r.np_int64 : r.np_dtype(dtype);
    py::object nvec = r.numpy.attr("array")(data["nvec"], py::arg("dtype") = nvec_type);
    py::object start = get_or(data, "start", py::none());
    if (!start.is_none()) start = r.numpy.attr("array")(start, py::arg("dtype") = nvec_type);
    return r.MultiDiscrete(nvec, py::arg("dtype") = nvec_type, py::arg("start") = start);
}

}  // namespace

py::object replace_nans_infs(py::object value) {
    // A container that map_container handles is rebuilt with each element passed through this
    // function; anything else falls through to the scalar cases.
    if (auto out = map_container(value, replace_nans_infs, " while replacing markers")) return *out;
    PyObject* o = value.ptr();
    // Only Python floats and NumPy floating scalars are changed; ints, texts and other values come
    // back as they are.
    if (!PyFloat_Check(o) && !kx::is_instance(value, refs().np_floating)) return value;
    double d = py::float_(value).cast<double>();
    if (std::isnan(d)) return py::str(NAN_MARKER);
    if (std::isinf(d)) return py::str(d > 0 ? POS_INF_MARKER : NEG_INF_MARKER);
    // A finite float comes back as a plain Python float, so a NumPy float32 scalar 0.5 becomes the
    // float 0.5.
    return py::float_(d);
}

py::object restore_nans_infs(py::object value) {
    if (auto out = map_container(value, restore_nans_infs, " while restoring markers")) return *out;
    PyObject* o = value.ptr();
    // Only texts equal to one of the three markers become floats; every other text is returned
    // unchanged.
    if (!PyUnicode_Check(o)) return value;
    if (value.equal(py::str(NAN_MARKER))) return py::float_(NAN);
    if (value.equal(py::str(POS_INF_MARKER))) return py::float_(INFINITY);
    if (value.equal(py::str(NEG_INF_MARKER))) return py::float_(-INFINITY);
    return value;
}

py::dict _space_to_dict(py::object space) {
    // Limits how deep nested Tuple and Dict spaces may go; the text is added to the error raised
    // when the limit is passed.
    NestGuard guard(" while writing a space dict");
    const Refs& r = refs();
    py::dict d;
    // A plain dict of spaces is tagged SPACE_MAPPING_TAG, not "Dict"; both tags are read back as a
    // gym Dict.
    if (PyDict_Check(space.ptr())) {
        d[SPACE_TYPE_KEY] = SPACE_MAPPING_TAG;
        d["spaces"] = spaces_mapping_to_dict(space);
    } else if (kx::is_instance(space, r.Box)) {
        // The bounds travel as arrays, as observations do: as nested lists a large image space cost a
        // Python object per element on both sides (gigabytes, and seconds of the simulator's loop).
        // NaN and the infinities are plain floats in an array; only a list needs markers.
        d[SPACE_TYPE_KEY] = "Box";
        d["low"] = space.attr("low");
        d["high"] = space.attr("high");
        d["shape"] = space.attr("shape");
        // The dtype is written as its text, such as "float32", so the dict holds no NumPy dtype
        // object.
        d["dtype"] = py::str(space.attr("dtype"));
    } else if (kx::is_instance(space, r.Discrete)) {
        // `start` and `dtype` travel too: a Discrete(n, start=s) must not come back starting at 0.
        d[SPACE_TYPE_KEY] = "Discrete";
        d["n"] = space.attr("n");
        d["start"] = space.attr("start");
        d["dtype"] = py::str(space.attr("dtype"));
    } else if (kx::is_instance(space, r.MultiDiscrete)) {
        d[SPACE_TYPE_KEY] = "MultiDiscrete";
        d["nvec"] = space.attr("nvec");
        d["start"] = space.attr("start");
        d["dtype"] = py::str(space.attr("dtype"));
    } else if (kx::is_instance(space, r.MultiBinary)) {
        d[SPACE_TYPE_KEY] = "MultiBinary";
        d["n"] = space.attr("n");
    } else if (kx::is_instance(space, r.Tuple)) {
        d[SPACE_TYPE_KEY] = "Tuple";
        py::list subs;
        // Subspaces are written in order as a list of space dicts, each through the same nesting
        // guard.
        for (py::handle sub : space.attr("spaces"))
            subs.append(_space_to_dict(py::reinterpret_borrow<py::object>(sub)));
        d["spaces"] = subs;
    } else if (kx::is_instance(space, r.Dict)) {
        d[SPACE_TYPE_KEY] = "Dict";
        d["spaces"] = spaces_mapping_to_dict(space.attr("spaces"));
    } else {
        // Any space of another type raises NotImplementedError naming its Python type.
        kx::raise(PyExc_NotImplementedError,
                  py::str(UNSUPPORTED_SPACE).format(py::str(py::type::handle_of(space))).cast<std::string>());
    }
    return d;
}

py::object _space_from_dict(py::object data) {
    // Received data may nest without end: every level is a native frame.
    NestGuard guard(" while reading a space dict");
    const Refs& r = refs();
    // A dict without the type key fails here with the subscript's KeyError.
    py::object type = data[SPACE_TYPE_KEY];
    if (type.equal(py::str("Box"))) return box_from_dict(data);
    if (type.equal(py::str(SPACE_MAPPING_TAG))) return r.Dict(spaces_mapping_from_dict(data["spaces"]));
    if (type.equal(py::str("Discrete"))) return discrete_from_dict(data);
    // `n` is passed through multibinary_n, so a shape sent as a list becomes a tuple.
    if (type.equal(py::str("MultiBinary"))) return r.MultiBinary(multibinary_n(data["n"]));
    if (type.equal(py::str("MultiDiscrete"))) return multi_discrete_from_dict(data);
    if (type.equal(py::str("Tuple"))) {
        py::list subs;
        for (py::handle sub : data["spaces"]) subs.append(_space_from_dict(py::reinterpret_borrow<py::object>(sub)));
        return r.Tuple(subs);
    }
    if (type.equal(py::str("Dict"))) return r.Dict(spaces_mapping_from_dict(data["spaces"]));
    // An unknown type tag raises ValueError naming it.
    throw py::value_error(py::str(BAD_SPACE_TYPE).format(py::str(type)).cast<std::string>());
}

// Writing converts the space first and then replaces NaN and infinities in the finished dict.
py::object space_to_dict(py::object space) { return replace_nans_infs(_space_to_dict(space)); }

// Reading runs the steps in reverse: markers are turned back into floats before the space is
// rebuilt.
py::object space_from_dict(py::object data) { return _space_from_dict(restore_nans_infs(data)); }

// The underscore functions skip the marker step, so callers can apply or restore markers on their
// own.
void define_spaces(py::module_& m) {
    m.def("replace_nans_infs", &replace_nans_infs, "Copy of plain data with NaN and infinities as markers.");
    m.def("restore_nans_infs", &restore_nans_infs, "Copy of plain data with markers turned back into floats.");
    m.def("_space_to_dict", &_space_to_dict, "Space dict of a gym space, markers not applied.");
    m.def("_space_from_dict", &_space_from_dict, "Gym space of a space dict, markers not restored.");
    m.def("space_to_dict", &space_to_dict, "Space dict of a gym space (or plain mapping of spaces).");
    m.def("space_from_dict", &space_from_dict, "Gym space of a received space dict.");
}

}  // namespace kx::codec
