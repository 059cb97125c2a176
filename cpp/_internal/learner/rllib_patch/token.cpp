// token.cpp: the config token (salt, check value, masked JSON) and KestrixConfig, the dict that converts itself to and
// from one.
//
// The token masks; it does not protect. Its check key is the salt inside it, so anyone holding a
// token can decode it, and the check only catches damage. That is why the API key never goes into
// a token (see registration.cpp): RLlib prints, registers and checkpoints the env config that
// carries it.
#include <algorithm>
#include <string>
#include <string_view>

#include "rllib_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::rllib {

namespace {

py::bytes mac_of(const py::bytes& salt, const py::bytes& masked) {
    py::module_ hmac = py::module_::import("hmac");
    return hmac.attr("new")(salt, masked, TOKEN_HASH).attr("digest")();
}

py::bytes slice(std::string_view all, std::size_t from, std::size_t length) {
    if (from >= all.size()) return py::bytes("");
    std::string_view part = all.substr(from, length);
    return py::bytes(part.data(), part.size());
}

bool has_marker(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string text = py::reinterpret_borrow<py::str>(key).cast<std::string>();
    return text.find(MASK_MARKER_KEY) != std::string::npos || text.find(MASK_MARKER_SECRET) != std::string::npos;
}

}  // namespace

py::bytes _xor(py::bytes data, py::bytes key) {
    std::string_view d = data;
    std::string_view k = key;
    if (k.empty() && !d.empty()) throw py::value_error("_xor needs a non-empty key");
    std::string out(d.size(), '\0');
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = static_cast<char>(d[i] ^ k[i % k.size()]);
    return py::bytes(out);
}

py::str _encode_dict(py::object mapping) {
    // Written before the salt is drawn: a value that JSON cannot carry fails with nothing half-made.
    py::object text =
        py::module_::import("json").attr("dumps")(mapping, py::arg("separators") = py::make_tuple(",", ":"));
    py::bytes plain = text.attr("encode")("utf-8");
    py::bytes salt = py::module_::import("secrets").attr("token_bytes")(SALT_LENGTH);
    py::bytes masked = _xor(plain, salt);
    py::bytes mac = mac_of(salt, masked);
    std::string whole;
    whole.append(std::string_view(salt)).append(std::string_view(mac)).append(std::string_view(masked));
    return py::module_::import("base64").attr("b64encode")(py::bytes(whole)).attr("decode")("ascii");
}

py::object _decode_token(py::object token) {
    py::bytes raw = py::module_::import("base64").attr("b64decode")(token);
    std::string_view all = raw;
    py::bytes salt = slice(all, 0, SALT_LENGTH);
    py::bytes mac = slice(all, SALT_LENGTH, MAC_LENGTH);
    py::bytes masked = slice(all, SALT_LENGTH + MAC_LENGTH, std::string_view::npos);
    py::object same = py::module_::import("hmac").attr("compare_digest")(mac_of(salt, masked), mac);
    // A token shorter than salt and check value fails here too: its check field is short or empty.
    if (!truthy(same)) raise(PyExc_ValueError, TOKEN_DAMAGED_TEXT);
    return py::module_::import("json").attr("loads")(_xor(masked, salt));
}

py::str config_repr(py::object self) {
    py::dict shown;
    for (auto item : py::reinterpret_borrow<py::dict>(self)) {
        if (has_marker(item.first))
            shown[item.first] = MASK_TEXT;
        else
            shown[item.first] = item.second;
    }
    return py::str(REPR_TEXT).format(shown);
}

py::dict config_reveal(py::object self) {
    // PyDict_Copy always makes a plain dict (py::dict(self) would hand back the subclass itself).
    PyObject* copy = PyDict_Copy(self.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

py::str config_encode(py::object self) { return _encode_dict(self); }

py::object config_from_token(py::object cls, py::object token) { return cls(_decode_token(token)); }

void add_config_class(py::module_& m) {
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object cls = make_class("KestrixConfig", m.attr("__name__"), py::make_tuple(dict_type));
    cls.attr("__doc__") =
        "A configuration dict that travels as a config token (encode / from_token) and prints with its "
        "key-like entries masked. The token masks; it is not integrity protection.";
    def_method(cls, "__repr__", &config_repr, "The entries, key-like values masked.");
    def_method(cls, "reveal", &config_reveal, "A plain dict copy with the real values.");
    def_method(cls, "encode", &config_encode, "The config token of the current entries.");
    def_classmethod(cls, "from_token", &config_from_token, py::arg("cls"), py::arg("token"),
                    "A new instance (of the class called on) holding the token's entries.");
    m.attr("KestrixConfig") = cls;
}

void define_token(py::module_& m) {
    // Config token (KestrixConfig is add_config_class).
    m.def("_xor", &_xor, py::arg("data"), py::arg("key"), "data XOR the key repeated to its length.");
    m.def("_encode_dict", &_encode_dict, py::arg("mapping"), "The config token of a JSON-representable mapping.");
    m.def("_decode_token", &_decode_token, py::arg("token"),
          "The mapping a config token carries; ValueError if damaged.");
}

}  // namespace kx::rllib
