// kestrix._internal.error_model: the exception classes and the table that explains them.
#include "runtime/pybind.hpp"

#include "_internal/error_model/error_model.hpp"
#include "_internal/error_names.hpp"

#include <string>

namespace {

// Every error-class name the package's C++ uses (error_names.hpp) is a class of this module: a name
// that left the tree fails the import here, not later at the failure that would raise it.
void check_error_names(py::module_& m) {
    for (const char* name : kx::err::ALL) {
        if (!py::hasattr(m, name))
            throw py::import_error(std::string("kestrix error model: the error class name '") + name +
                                   "' that the package uses is not in the error tree");
    }
}

}  // namespace

PYBIND11_MODULE(error_model, m) {
    m.doc() = "The exception tree, the converted exception and the exception map.";
    // VorelException first, then the tree, then the map that refers to both.
    kx::error_model::add_vorel_exception(m);
    kx::error_model::add_exception_tree(m);
    kx::error_model::add_exception_map(m);
    check_error_names(m);
    m.def("determine_exception", &determine_exception,
          "Return (title, summary, hint) of the first map entry matching e, with e's text appended.",
          py::arg("e"));
}
