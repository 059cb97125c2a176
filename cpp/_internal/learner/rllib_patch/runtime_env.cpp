// runtime_env.cpp: what Ray's runtime environment needs so that every Ray worker can import kestrix and reach the
// server, merged into the user's.
//
// Hazards:
// - An environment variable decides what pip installs on every Ray node: only a plain version is
//   taken from it, and the requirement text is built here, never passed through.
// - A bare `kestrix` requirement installs whatever the index serves: the package ships as
//   py_modules (this machine's own build) unless the user opts in to pip by naming a version; the
//   running version is always pinned, and an unknown version fails instead of falling back to the
//   bare name.
// - "Already provided" compares names exactly: `kestrix_experiments` or `kestrix-plugins` is not
//   kestrix.
// - `working_dir` makes a folder's contents the worker's current folder, so shipping the package
//   folder that way does not make `import kestrix` work; py_modules does.
#include <cstdint>
#include <string>

#include "rllib_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

namespace kx::rllib {

namespace {

py::object error_class(const char* name) { return g_module("error_model").attr(name); }

// PEP 503 form of the name a requirement line starts with ("" when it starts with none).
std::string requirement_name(py::handle line) {
    py::module_ re = py::module_::import("re");
    py::object found = re.attr("match")(R"(\s*([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?))", line);
    if (found.is_none()) return "";
    py::object name = found.attr("group")(1);
    return re.attr("sub")(R"([-_.]+)", "-", name).attr("lower")().cast<std::string>();
}

// The package name a py_modules entry ships: a module's name, a folder's name, a wheel's
// distribution name or a zip's stem.
std::string module_name(py::handle entry) {
    py::object module_type = py::module_::import("types").attr("ModuleType");
    if (is_instance(entry, module_type)) return py::str(entry.attr("__name__")).cast<std::string>();
    std::string text = py::str(entry).cast<std::string>();
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    std::string base = text.substr(text.find_last_of("/\\") == std::string::npos ? 0 : text.find_last_of("/\\") + 1);
    auto ends = [&](const std::string& suffix) {
        return base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(".whl")) return requirement_name(py::str(base.substr(0, base.find('-'))));
    if (ends(".zip")) return base.substr(0, base.size() - 4);
    return base;
}

// Ray reads a `pip` text as the path of a requirements file: its requirement lines, or the text
// itself when the file cannot be read here.
py::list requirement_lines(py::handle pip_text) {
    py::list lines;
    py::object path = py::module_::import("pathlib").attr("Path")(pip_text);
    if (!truthy(path.attr("is_file")())) {
        lines.append(pip_text);
        return lines;
    }
    for (py::handle raw : path.attr("read_text")().attr("splitlines")()) {
        py::object line = py::reinterpret_borrow<py::object>(raw).attr("strip")();
        if (truthy(line) && !truthy(line.attr("startswith")("#"))) lines.append(line);
    }
    return lines;
}

// The requirement list of a `pip` entry in any of Ray's three forms (list, file path, map).
py::list pip_entries(py::handle pip) {
    if (pip.is_none()) return py::list();
    if (PyUnicode_Check(pip.ptr())) return requirement_lines(pip);
    if (PyDict_Check(pip.ptr())) {
        py::object packages = pip.attr("get")("packages");
        if (packages.is_none()) return py::list();
        if (PyUnicode_Check(packages.ptr())) return requirement_lines(packages);
        return py::list(py::reinterpret_borrow<py::object>(packages));
    }
    return py::list(py::reinterpret_borrow<py::object>(pip));
}

py::str running_pin() {
    py::object version;
    try {
        version = getattr_or(g_module("kestrix"), VERSION_ATTRIBUTE, py::str(""));
        if (!truthy(version)) version = py::str(FALLBACK_VERSION);
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("importlib.metadata").attr("PackageNotFoundError"))) throw;
        version = py::str("");
    }
    std::string text = py::str(version).cast<std::string>();
    for (const char* placeholder : PLACEHOLDER_VERSIONS)
        if (text == placeholder) raise(error_class(kx::err::KestrixVersionError), NO_VERSION_TEXT + ("'" + text + "'"));
    return py::str(PIN_PREFIX + text);
}

// A deep copy in which module objects (Ray takes them in py_modules) stay themselves: modules
// cannot be copied.
py::object deep_copy(py::handle runtime_env) {
    py::dict memo;
    py::object modules = runtime_env.attr("get")("py_modules");
    py::object module_type = py::module_::import("types").attr("ModuleType");
    if (!modules.is_none() && !PyUnicode_Check(modules.ptr()))
        for (py::handle entry : modules)
            if (is_instance(entry, module_type)) memo[py::int_(reinterpret_cast<std::uintptr_t>(entry.ptr()))] = entry;
    return py::module_::import("copy").attr("deepcopy")(runtime_env, memo);
}

}  // namespace

bool _have_virtualenv() {
    try {
        py::module_::import("virtualenv");
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ModuleNotFoundError)) return false;
        throw;
    }
}

py::str _pin_or_latest() {
    py::object override = py::module_::import("os").attr("environ").attr("get")(PIN_OVERRIDE_ENV);
    if (override.is_none()) return running_pin();
    py::object v = override.attr("strip")();
    std::string word = v.attr("lower")().cast<std::string>();
    for (const char* latest : LATEST_WORDS)
        if (word == latest) return running_pin();
    py::object matched = py::module_::import("re").attr("fullmatch")(VERSION_PATTERN, v);
    // The refused text is not echoed: a URL in it may carry credentials.
    if (matched.is_none()) raise(error_class(kx::err::KestrixConfigError), BAD_OVERRIDE_TEXT);
    return py::str(PIN_PREFIX + v.cast<std::string>());
}

bool _user_already_provided(py::object runtime_env) {
    py::object get = runtime_env.attr("get");
    py::object py_modules = get("py_modules");
    if (!py_modules.is_none())
        for (py::handle entry : py_modules)
            if (module_name(entry) == PACKAGE_NAME) return true;
    // A working_dir holding the package folder makes `import kestrix` work on the workers.
    py::object working_dir = get("working_dir", py::none());
    if (PyUnicode_Check(working_dir.ptr())) {
        py::object init =
            py::module_::import("pathlib").attr("Path")(working_dir) / py::str(PACKAGE_NAME) / py::str("__init__.py");
        if (truthy(init.attr("is_file")())) return true;
    }
    for (py::handle line : pip_entries(get("pip")))
        if (PyUnicode_Check(line.ptr()) && requirement_name(line) == PACKAGE_NAME) return true;
    return false;
}

py::dict _detect_kestrix_env(py::object runtime_env) {
    py::dict additions;
    // Looked up at call time, like every step the tests replace.
    if (truthy(g_module("_user_already_provided")(runtime_env))) {
        g_module("patch_news")(PROVIDED_TEXT);
        return additions;
    }
    // pip installs on every Ray node whatever the index serves under this name: only when the
    // user opts in by naming the version (KESTRIX_PIP_VERSION), and only where Ray's pip can run.
    bool pip_asked = !py::module_::import("os").attr("environ").attr("get")(PIN_OVERRIDE_ENV).is_none();
    if (pip_asked && truthy(g_module("_have_virtualenv")())) {
        py::list pip;
        pip.append(g_module("_pin_or_latest")());
        additions["pip"] = pip;
        return additions;
    }
    py::object folder = py::module_::import("pathlib")
                            .attr("Path")(g_module("kestrix").attr("__file__"))
                            .attr("resolve")()
                            .attr("parent");
    py::str folder_text(folder);
    g_module("patch_news")(py::str(SHIPPED_TEXT) + folder_text);
    py::list modules;
    modules.append(folder_text);
    additions["py_modules"] = modules;
    return additions;
}

py::dict _merge_runtime_env(py::object runtime_env) {
    py::object merged = truthy(runtime_env) ? deep_copy(runtime_env) : py::object(py::dict());
    py::dict additions = g_module("_detect_kestrix_env")(merged);
    for (auto item : additions) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        py::object current = merged.attr("get")(key);
        py::list entries = key.equal(py::str("pip"))        ? pip_entries(current)
                           : current.is_none()              ? py::list()
                           : PyUnicode_Check(current.ptr()) ? py::list(py::make_tuple(current))
                                                            : py::list(current);
        for (py::handle value : item.second)
            if (!entries.contains(value)) entries.append(value);
        if (key.equal(py::str("pip")) && PyDict_Check(current.ptr())) {
            py::dict pip_map = new_dict(current);
            pip_map["packages"] = entries;
            merged[key] = pip_map;
        } else {
            merged[key] = entries;
        }
    }
    // The key reaches Ray workers as an environment variable of theirs; a value the user set wins.
    py::object key = held_api_key();
    if (!key.is_none()) {
        py::object env_vars = merged.attr("get")("env_vars");
        py::dict vars = env_vars.is_none() ? py::dict() : new_dict(env_vars);
        if (!vars.contains(API_KEY_ENV)) vars[API_KEY_ENV] = key;
        merged["env_vars"] = vars;
    }
    return py::dict(merged);
}

void define_runtime_env(py::module_& m) {
    // Ray runtime environment.
    m.def("_have_virtualenv", &_have_virtualenv, "Whether virtualenv imports (Ray's pip needs it).");
    m.def("_pin_or_latest", &_pin_or_latest, "The pinned pip requirement for this kestrix.");
    m.def("_user_already_provided", &_user_already_provided, py::arg("runtime_env"),
          "Whether a runtime env already gives Ray workers kestrix.");
    m.def("_detect_kestrix_env", &_detect_kestrix_env, py::arg("runtime_env"),
          "The runtime env entries that give Ray workers kestrix.");
    m.def("_merge_runtime_env", &_merge_runtime_env, py::arg("runtime_env") = py::none(),
          "A new runtime env: the user's plus kestrix and its key for Ray workers.");
}

}  // namespace kx::rllib
