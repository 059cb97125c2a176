// releases.hpp: whether an installed library is one of the releases native code was written against.
//
// A native path that reads or copies a library's private state (its parser, its buffers, its
// bookkeeping) is right only for the releases it was checked against; on any other release the
// caller takes the library's own public path instead.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"

namespace kx {

// Compares `module.__version__` with a fixed list of releases. The text is compared again only when
// the object read is a new one (another release, or a test pretending one), so a check per call
// costs one attribute read. Call with the GIL held.
class ReleaseCheck {
public:
    template <size_t N>
    explicit ReleaseCheck(const char* const (&known)[N]) : known_(known), count_(N) {}

    // True when `module.__version__` is text equal to one of the known releases; a missing or
    // unreadable version is not.
    bool written_for(py::handle module) {
        py::object version = getattr_or(module, KX_NAME("__version__"), py::none());
        if (version.ptr() != seen_) {
            Py_XDECREF(seen_);
            seen_ = version.inc_ref().ptr();  // a strong reference, so its address is never reused
            matches_ = listed(version);
        }
        return matches_;
    }

    // The known releases as a tuple of str.
    py::tuple releases() const {
        py::list out;
        for (size_t i = 0; i < count_; ++i) out.append(known_[i]);
        return py::tuple(out);
    }

private:
    bool listed(py::handle version) const {
        if (!PyUnicode_Check(version.ptr())) return false;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(version.ptr(), &size);
        if (!text) {
            PyErr_Clear();
            return false;
        }
        std::string_view v(text, static_cast<size_t>(size));
        for (size_t i = 0; i < count_; ++i)
            if (v == known_[i]) return true;
        return false;
    }

    const char* const* known_;
    size_t count_;
    PyObject* seen_ = nullptr;  // kept for the life of the process, as statics holding Python objects are
    bool matches_ = false;
};

}  // namespace kx
