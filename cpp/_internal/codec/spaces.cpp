// The space dict: gym spaces as plain maps that travel inside packed messages, with NaN and the
// infinities written as marker texts.
#include "runtime/pybind.hpp"

#include <cmath>
#include <string>

#include "codec.hpp"

namespace kestrix::codec {
namespace {

constexpr const char* kTypeKey = "type";
constexpr const char* kMappingTag = "dict";
constexpr const char* kUnsupportedSpace = "Unsupported space type: ";
constexpr const char* kBadSpaceType = "Unknown space type in space dict: ";
// Texts that stand for the infinite bounds of a box of the generic object dtype; the high one
// is the name under which NumPy exposes +inf.
constexpr const char* kLowInfText = "-inf";
constexpr const char* kHighInfText = "inf";

bool isinstance_of(const py::handle& value, const py::object& cls) {
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::dict spaces_mapping_to_dict(const py::handle& mapping) {
  py::dict out;
  for (py::handle pair : mapping.attr("items")()) {
    auto kv = py::reinterpret_borrow<py::tuple>(pair);
    out[kv[0]] = _space_to_dict(kv[1]);
  }
  return out;
}

py::dict spaces_mapping_from_dict(const py::handle& mapping) {
  py::dict out;
  for (py::handle pair : mapping.attr("items")()) {
    auto kv = py::reinterpret_borrow<py::tuple>(pair);
    out[kv[0]] = _space_from_dict(kv[1]);
  }
  return out;
}

// `n` of a MultiBinary is an int, or a shape (a tuple, a list after transport).
py::object multibinary_n(const py::object& n) {
  if (PyList_Check(n.ptr()) || PyTuple_Check(n.ptr())) {
    py::list dims;
    for (py::handle d : n) dims.append(py::int_(py::reinterpret_borrow<py::object>(d)));
    return py::tuple(dims);
  }
  return py::int_(n);
}

py::object get_or(const py::object& mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

}  // namespace

py::object replace_nans_infs(py::object value) {
  if (auto out = map_container(value, replace_nans_infs, " while replacing markers")) return *out;
  PyObject* o = value.ptr();
  if (!PyFloat_Check(o) && !isinstance_of(value, refs().np_floating)) return value;
  double d = py::float_(value).cast<double>();
  if (std::isnan(d)) return py::str(kNanMarker);
  if (std::isinf(d)) return py::str(d > 0 ? kPosInfMarker : kNegInfMarker);
  return py::float_(d);
}

py::object restore_nans_infs(py::object value) {
  if (auto out = map_container(value, restore_nans_infs, " while restoring markers")) return *out;
  PyObject* o = value.ptr();
  if (!PyUnicode_Check(o)) return value;
  if (value.equal(py::str(kNanMarker))) return py::float_(NAN);
  if (value.equal(py::str(kPosInfMarker))) return py::float_(INFINITY);
  if (value.equal(py::str(kNegInfMarker))) return py::float_(-INFINITY);
  return value;
}

py::dict _space_to_dict(py::object space) {
  const Refs& r = refs();
  py::dict d;
  if (PyDict_Check(space.ptr())) {
    d[kTypeKey] = kMappingTag;
    d["spaces"] = spaces_mapping_to_dict(space);
  } else if (isinstance_of(space, r.Box)) {
    d[kTypeKey] = "Box";
    d["low"] = space.attr("low").attr("tolist")();
    d["high"] = space.attr("high").attr("tolist")();
    d["shape"] = space.attr("shape");
    d["dtype"] = py::str(space.attr("dtype"));
  } else if (isinstance_of(space, r.Discrete)) {
    // `start` and `dtype` travel too: a Discrete(n, start=s) must not come back starting at 0.
    d[kTypeKey] = "Discrete";
    d["n"] = space.attr("n");
    d["start"] = space.attr("start");
    d["dtype"] = py::str(space.attr("dtype"));
  } else if (isinstance_of(space, r.MultiDiscrete)) {
    d[kTypeKey] = "MultiDiscrete";
    d["nvec"] = space.attr("nvec").attr("tolist")();
    d["start"] = space.attr("start").attr("tolist")();
    d["dtype"] = py::str(space.attr("dtype"));
  } else if (isinstance_of(space, r.MultiBinary)) {
    d[kTypeKey] = "MultiBinary";
    d["n"] = space.attr("n");
  } else if (isinstance_of(space, r.Tuple)) {
    d[kTypeKey] = "Tuple";
    py::list subs;
    for (py::handle sub : space.attr("spaces")) subs.append(_space_to_dict(py::reinterpret_borrow<py::object>(sub)));
    d["spaces"] = subs;
  } else if (isinstance_of(space, r.Dict)) {
    d[kTypeKey] = "Dict";
    d["spaces"] = spaces_mapping_to_dict(space.attr("spaces"));
  } else {
    std::string cls = py::str(py::type::handle_of(space)).cast<std::string>();
    PyErr_SetString(PyExc_NotImplementedError, (kUnsupportedSpace + cls).c_str());
    throw py::error_already_set();
  }
  return d;
}

py::object _space_from_dict(py::object data) {
  const Refs& r = refs();
  py::object type = data[kTypeKey];
  if (type.equal(py::str("Box"))) {
    py::object dtype = r.np_dtype(data["dtype"]);
    py::object np_array = r.numpy.attr("array");
    py::object low = np_array(data["low"], py::arg("dtype") = dtype);
    py::object high = np_array(data["high"], py::arg("dtype") = dtype);
    py::object object_dtype = r.np_dtype(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::object low_dtype = low.attr("dtype");
    if (low_dtype.equal(object_dtype)) {
      low = r.np_where(low.attr("__eq__")(kLowInfText), r.np_inf.attr("__neg__")(), low)
                .attr("astype")(dtype, py::arg("copy") = false);
      high = r.np_where(high.attr("__eq__")(kHighInfText), r.np_inf, high)
                 .attr("astype")(dtype, py::arg("copy") = false);
    }
    return r.Box(py::arg("low") = low, py::arg("high") = high, py::arg("dtype") = dtype);
  }
  if (type.equal(py::str(kMappingTag))) return r.Dict(spaces_mapping_from_dict(data["spaces"]));
  if (type.equal(py::str("Discrete"))) {
    py::object n = py::int_(data["n"]);
    py::object start = py::int_(get_or(data, "start", py::int_(0)));
    py::object dtype = get_or(data, "dtype", py::none());
    if (dtype.is_none()) return r.Discrete(n, py::arg("start") = start);
    return r.Discrete(n, py::arg("start") = start, py::arg("dtype") = r.np_dtype(dtype));
  }
  if (type.equal(py::str("MultiBinary"))) return r.MultiBinary(multibinary_n(data["n"]));
  if (type.equal(py::str("MultiDiscrete"))) {
    py::object dtype = get_or(data, "dtype", py::none());
    py::object nvec_type = dtype.is_none() ? r.np_int64 : r.np_dtype(dtype);
    py::object nvec = r.numpy.attr("array")(data["nvec"], py::arg("dtype") = nvec_type);
    py::object start = get_or(data, "start", py::none());
    if (!start.is_none()) start = r.numpy.attr("array")(start, py::arg("dtype") = nvec_type);
    return r.MultiDiscrete(nvec, py::arg("dtype") = nvec_type, py::arg("start") = start);
  }
  if (type.equal(py::str("Tuple"))) {
    py::list subs;
    for (py::handle sub : data["spaces"]) subs.append(_space_from_dict(py::reinterpret_borrow<py::object>(sub)));
    return r.Tuple(subs);
  }
  if (type.equal(py::str("Dict"))) return r.Dict(spaces_mapping_from_dict(data["spaces"]));
  throw py::value_error(kBadSpaceType + py::str(type).cast<std::string>());
}

py::object space_to_dict(py::object space) { return replace_nans_infs(_space_to_dict(space)); }

py::object space_from_dict(py::object data) { return _space_from_dict(restore_nans_infs(data)); }

}  // namespace kestrix::codec
