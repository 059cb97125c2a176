// kestrix._internal.error_model: the exception classes and the table that explains them.
#include "_internal/error_model/error_model.hpp"
#include "runtime/pybind.hpp"

PYBIND11_MODULE(error_model, m) {
    m.doc() = "The exception tree, the converted exception and the exception map.";
    // VorelException first, then the tree, then the map that refers to both.
    kx::error_model::add_vorel_exception(m);
    kx::error_model::add_exception_tree(m);
    kx::error_model::add_exception_map(m);
    kx::error_model::check_error_names(m);
    m.def("determine_exception", &determine_exception,
          "Return (title, summary, hint) of the first map entry matching e, with e's text appended.", py::arg("e"));
}
