// payloads.cpp: the worker requests: one group of request records in, one worker request out, no I/O;
// one row per kind the gateway sends.
//
// Every per-environment entry is keyed by the text of the environment number, so that 7 and "7"
// name the same environment, and the reply's shares are found under the same texts. A record is
// read completely before anything of it is written, so a bad record leaves no half-built request.
#include "payloads.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "_internal/wire.hpp"
#include "names.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gateway {

namespace {

// record[name]; KeyError naming the field when absent.
py::object field(py::handle record, const char* name) {
    if (PyDict_Check(record.ptr())) {
        PyObject* v = PyDict_GetItemString(record.ptr(), name);  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(record)[py::str(name)];
}

// record.get(name), or `fallback` when absent.
py::object field_or(py::handle record, const char* name, py::handle fallback) {
    if (PyDict_Check(record.ptr())) {
        PyObject* v = PyDict_GetItemString(record.ptr(), name);
        return py::reinterpret_borrow<py::object>(v ? py::handle(v) : fallback);
    }
    return py::reinterpret_borrow<py::object>(record).attr("get")(name, fallback);
}

bool is_list(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

py::str key_of(py::handle number) {
    if (PyUnicode_CheckExact(number.ptr())) return py::reinterpret_borrow<py::str>(number);
    return py::str(number);
}

// The elements of a sequence (a list, a tuple, a NumPy array ...); TypeError for anything else.
std::vector<py::object> elements(py::handle seq) {
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    std::vector<py::object> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(seq.ptr(), i);
        if (!item) throw py::error_already_set();
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    return out;
}

// A per-environment value of a vector record: the list itself, or the one value repeated.
std::vector<py::object> spread(py::handle value, size_t n) {
    if (is_list(value)) return elements(value);
    return std::vector<py::object>(n, py::reinterpret_borrow<py::object>(value));
}

// Keys and the columns of values of one record, walked position by position to the shortest.
struct Rows {
    std::vector<py::str> keys;
    std::vector<std::vector<py::object>> columns;
};

// Reads `names` of one record (with their fallbacks: nullptr marks a required field) into rows.
Rows read_rows(py::handle record, const std::vector<std::pair<const char*, py::handle>>& names) {
    py::object number = field(record, F_ENV_NUMBER);
    std::vector<py::object> values;
    values.reserve(names.size());
    for (auto& [name, fallback] : names) {
        values.push_back(fallback ? field_or(record, name, fallback) : field(record, name));
    }
    bool vector = kx::truthy(field(record, F_IS_VECTOR));
    Rows rows;
    if (!vector) {
        rows.keys.push_back(key_of(number));
        for (auto& v : values) rows.columns.push_back({v});
        return rows;
    }
    std::vector<py::object> numbers = elements(number);
    size_t n = numbers.size();
    for (auto& v : values) {
        rows.columns.push_back(spread(v, numbers.size()));
        n = std::min(n, rows.columns.back().size());
    }
    for (size_t i = 0; i < n; ++i) rows.keys.push_back(key_of(numbers[i]));
    return rows;
}

// Builds the request: `kind`, then one map per column name, filled from every record's rows.
py::dict build_maps(py::list batch, const char* kind, const std::vector<const char*>& map_names,
                    const std::vector<std::pair<const char*, py::handle>>& fields) {
    std::vector<Rows> all;
    all.reserve(py::len(batch));
    for (auto record : batch) all.push_back(read_rows(record, fields));
    std::vector<py::dict> maps(map_names.size());
    for (auto& rows : all) {
        for (size_t i = 0; i < rows.keys.size(); ++i) {
            for (size_t c = 0; c < maps.size(); ++c) maps[c][rows.keys[i]] = rows.columns[c][i];
        }
    }
    py::dict out;
    out[wire::KEY_TYPE] = py::str(kind);
    for (size_t c = 0; c < maps.size(); ++c) out[map_names[c]] = maps[c];
    return out;
}

// The generator positions of a batch (F_NP_RANDOM: a record's one, or a vector record's list of them, None where
// an environment has none to send), keyed by environment: added to the request only when one is there. A record
// without the field costs one lookup.
void add_positions(py::dict& out, py::list batch) {
    py::dict positions;
    py::handle none = Py_None;
    for (auto record : batch) {
        py::object sent = field_or(record, F_NP_RANDOM, none);
        if (sent.is_none()) continue;
        py::object number = field(record, F_ENV_NUMBER);
        if (!kx::truthy(field(record, F_IS_VECTOR))) {
            positions[key_of(number)] = sent;
            continue;
        }
        std::vector<py::object> numbers = elements(number);
        std::vector<py::object> each = elements(sent);
        for (size_t i = 0; i < std::min(numbers.size(), each.size()); ++i)
            if (!each[i].is_none()) positions[key_of(numbers[i])] = each[i];
    }
    if (PyDict_GET_SIZE(positions.ptr()) > 0) out[wire::KEY_NP_RANDOM] = positions;
}

py::dict step_request(py::list batch) {
    // A vector step record pairs each number with its own action: the action is never repeated.
    std::vector<std::pair<py::str, py::object>> entries;
    for (auto record : batch) {
        bool vector = kx::truthy(field(record, F_IS_VECTOR));
        py::object number = field(record, F_ENV_NUMBER);
        py::object action = field(record, F_ACTION);
        if (!vector) {
            entries.emplace_back(key_of(number), action);
            continue;
        }
        std::vector<py::object> numbers = elements(number);
        std::vector<py::object> actions = elements(action);
        size_t n = std::min(numbers.size(), actions.size());
        for (size_t i = 0; i < n; ++i) entries.emplace_back(key_of(numbers[i]), actions[i]);
    }
    py::dict actions;
    for (auto& [key, action] : entries) actions[key] = action;
    py::dict out;
    out[wire::KEY_TYPE] = py::str(wire::KIND_STEP);
    out[wire::KEY_ACTION] = actions;
    add_positions(out, batch);
    return out;
}

py::dict reset_request(py::list batch) {
    py::handle none = Py_None;
    py::dict out = build_maps(batch, wire::KIND_RESET, {wire::KEY_SEEDS, wire::KEY_RESET_OPTIONS},
                              {{F_SEED, none}, {F_OPTIONS, none}});
    add_positions(out, batch);
    return out;
}

py::dict make_request(py::list batch) {
    // A make record that names no framework is made as a gymnasium environment.
    py::str framework(wire::GYM_FRAMEWORK);
    py::handle none = Py_None;
    return build_maps(
        batch, wire::KIND_MAKE, {wire::KEY_FRAMEWORK, wire::KEY_ENV_ID, wire::KEY_MAKE_OPTIONS, wire::KEY_ENTRY_POINTS},
        {{F_FRAMEWORK, framework}, {F_ENV_ID, nullptr}, {MAKE_OPTION_KEYWORD, none}, {F_ENTRY_POINT, none}});
}

py::dict make_vec_request(py::list batch) {
    py::handle none = Py_None;
    return build_maps(batch, wire::KIND_MAKE_VEC,
                      {wire::KEY_FRAMEWORK, wire::KEY_ENV_ID, wire::KEY_NUM_ENVS, wire::KEY_ENTRY_POINTS},
                      {{F_FRAMEWORK, nullptr}, {F_ENV_ID, nullptr}, {F_NUM_ENVS, nullptr}, {F_ENTRY_POINT, none}});
}

py::dict close_request(py::list batch) {
    std::vector<py::str> keys;
    for (auto record : batch) {
        bool vector = kx::truthy(field(record, F_IS_VECTOR));
        py::object number = field(record, F_ENV_NUMBER);
        if (!vector) {
            keys.push_back(key_of(number));
            continue;
        }
        for (auto& n : elements(number)) keys.push_back(key_of(n));
    }
    py::list numbers;
    for (auto& k : keys) numbers.append(k);
    py::dict out;
    out[wire::KEY_TYPE] = py::str(wire::KIND_CLOSE);
    out[wire::KEY_ENV_NUMBERS] = numbers;
    return out;
}

// The kinds the gateway sends, each with its builder. A record of any other kind (the spaces' kinds,
// which reach a runner otherwise, the server's own clear and end, or a text no kind has) has no
// builder, and its group is failed, not sent.
struct KindBuilder {
    wire::Kind kind;
    PayloadBuilder build;
};
constexpr KindBuilder BUILDERS[] = {
    {wire::Kind::Make, &make_request}, {wire::Kind::MakeVec, &make_vec_request}, {wire::Kind::Reset, &reset_request},
    {wire::Kind::Step, &step_request}, {wire::Kind::Close, &close_request},
};

}  // namespace

PayloadBuilder payload_builder(py::handle type) {
    if (!PyUnicode_Check(type.ptr())) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(type.ptr(), &size);
    if (!text) {
        PyErr_Clear();  // a text that is no UTF-8 names no kind
        return nullptr;
    }
    std::optional<wire::Kind> kind = wire::kind_named(std::string_view(text, static_cast<size_t>(size)));
    if (!kind) return nullptr;
    for (const KindBuilder& row : BUILDERS)
        if (row.kind == *kind) return row.build;
    return nullptr;
}

void def_payload_builders(py::handle cls) {
    for (const KindBuilder& row : BUILDERS) {
        std::string name = std::string("_build_") + wire::text_of(row.kind) + "_payload";
        PayloadBuilder build = row.build;
        kx::def_method(
            cls, name.c_str(), [build](py::object, py::list batch) { return build(batch); }, py::arg("batch"));
    }
}

}  // namespace kx::gateway
