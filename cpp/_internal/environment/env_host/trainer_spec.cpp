// trainer_spec.cpp: the make of a trainer's EnvSpec: what a trainer's remote make of an id its registry holds
// carries (wire::MAKE_SPEC_OPTION) is made here exactly, never this simulator's registry's entry for the id, and a
// registration of the simulator's own that differs from the trainer's is refused, naming both
// (wire::REGISTRATION_REFUSAL).
//
// Made from the registry, an id the simulator registers too (the operator's import at the start, a package
// that registers its ids when the entry point's import runs) would take this side's kwargs, step limit, order
// enforcing and checker, and apply its additional wrappers on top of the trainer's, from whichever make
// first taught the registry the id. Made with the trainer's fields over another registration of the
// simulator's own, it would run another release's code under this trainer's registration: neither is the
// environment the trainer's EnvSpec describes, so the trainer makes that id itself.
#include <string>
#include <string_view>

#include "_internal/environment/env_host/creation.hpp"
#include "_internal/wire.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::env_host {

namespace {

// The simulator's own registration of `env_id`: its registry's EnvSpec, unless this module registered
// it for a trainer; None when there is none.
py::object own_registration(py::handle env_id) {
    py::object env_spec = g_module("gym").attr("registry").attr("get")(env_id);
    if (env_spec.is_none()) return env_spec;
    py::object registered_for_trainer = trainer_registrations().attr("get")(env_id);
    return registered_for_trainer.is(env_spec) ? py::object(py::none()) : env_spec;
}

// An entry point as the trainer writes it: a text as it stands, a callable as "module:qualname",
// anything else its repr.
py::object entry_text_of(py::handle entry_point) {
    if (PyUnicode_Check(entry_point.ptr()) || entry_point.is_none())
        return py::reinterpret_borrow<py::object>(entry_point);
    py::object module = kx::getattr_or(entry_point, "__module__", py::none());
    py::object name = kx::getattr_or(entry_point, "__qualname__", py::none());
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr()))
        return py::str(module) + py::str(":") + py::str(name);
    return py::repr(entry_point);
}

// One field of the simulator's registration, in the form the trainer sends it (additional wrappers as
// [name, entry point, repr of kwargs]).
py::object own_field(py::handle own, std::string_view field) {
    if (field == wire::SPEC_ENTRY_POINT) return entry_text_of(own.attr(wire::SPEC_ENTRY_POINT));
    if (field != wire::SPEC_ADDITIONAL_WRAPPERS) return own.attr(field.data());
    py::list wrappers;
    for (py::handle wrapper : own.attr(wire::SPEC_ADDITIONAL_WRAPPERS))
        wrappers.append(py::make_tuple(wrapper.attr("name"), entry_text_of(wrapper.attr("entry_point")),
                                       py::repr(wrapper.attr("kwargs"))));
    return wrappers;
}

// The trainer's value of a field, its lists of wrappers as the tuples own_field builds.
py::object trainer_field(py::handle registered, std::string_view field) {
    py::object value = registered.attr("get")(py::str(field.data()));
    if (field != wire::SPEC_ADDITIONAL_WRAPPERS || !PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
        return value;
    py::list wrappers;
    for (py::handle wrapper : value) wrappers.append(py::tuple(py::reinterpret_borrow<py::object>(wrapper)));
    return wrappers;
}

// Equal as Python compares them; values whose comparison gives no truth (arrays) by their reprs.
bool same_value(py::handle a, py::handle b) {
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal >= 0) return equal == 1;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::repr(a).equal(py::repr(b));
}

// Longest value a registration refusal shows of one field.
constexpr size_t FIELD_SHOWN_LIMIT = 120;

// Refuses the make when the simulator's own registration of the id differs from the trainer's, naming
// each field that differs with both values.
void refuse_other_registration(const KeyRequest& r, py::handle own, py::handle registered) {
    if (own.is_none() || !PyDict_Check(registered.ptr())) return;
    std::string differs;
    for (const char* field : wire::REGISTRATION_FIELDS) {
        py::object mine = own_field(own, field);
        py::object theirs = trainer_field(registered, field);
        if (same_value(mine, theirs)) continue;
        if (!differs.empty()) differs += "; ";
        differs += text(py::str(wire::REGISTRATION_FIELD_DIFFERS)
                            .format(field, kx::printable(py::repr(mine), FIELD_SHOWN_LIMIT),
                                    kx::printable(py::repr(theirs), FIELD_SHOWN_LIMIT)));
    }
    if (!differs.empty()) creation_error(text(py::str(wire::REGISTRATION_REFUSAL).format(r.env_id, differs)));
}

}  // namespace

// The trainer's EnvSpec of a key's id, as gymnasium's EnvSpec: its entry point (the one sent, else the
// simulator's registration's for an id that travels alone), its fields, and no additional wrappers
// (the trainer runs them). The entry point sent is imported only where the simulator's registration
// of the id names it or the allow-list admits its module; its import may register the id (a package
// registers its ids when imported), so the registration is compared after it, on the first make as
// on every later one.
py::object trainer_env_spec(const KeyRequest& r, py::handle spec, const HostSettings& settings) {
    py::object registered = spec.attr("get")(wire::MAKE_SPEC_REGISTERED);
    py::object own = own_registration(r.env_id);
    refuse_other_registration(r, own, registered);
    py::object entry_point;
    if (kx::truthy(r.entry_point)) {
        bool named_here = !own.is_none() && same_value(entry_text_of(own.attr(wire::SPEC_ENTRY_POINT)), r.entry_point);
        check_code(r.env_id, r.entry_point, !named_here, settings);
        if (own.is_none()) {
            try {
                g_module("gym").attr("envs").attr("registration").attr("load_env_creator")(r.entry_point);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                creation_failed(r, e.value());
            }
            refuse_other_registration(r, own_registration(r.env_id), registered);
        }
        entry_point = r.entry_point;
    } else {
        check_code(r.env_id, py::none(), false, settings);
        if (own.is_none()) {
            // No entry point and no registration: gymnasium's own error for the id, as its make gives it.
            try {
                g_module("gym").attr("spec")(r.env_id);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                creation_failed(r, e.value());
            }
            own = g_module("gym").attr("spec")(r.env_id);
        }
        entry_point = own.attr(wire::SPEC_ENTRY_POINT);
    }
    py::dict fields;
    for (const char* field : wire::MAKE_SPEC_FIELDS) fields[field] = spec.attr("get")(field);
    py::object kwargs = fields[wire::SPEC_KWARGS];
    fields[wire::SPEC_KWARGS] = PyDict_Check(kwargs.ptr()) ? kwargs : py::object(py::dict());
    return env_spec_class()(py::arg("id") = r.env_id, py::arg(wire::SPEC_ENTRY_POINT) = entry_point,
                            py::arg(wire::SPEC_ADDITIONAL_WRAPPERS) = py::tuple(), **fields);
}

}  // namespace kx::env_host
