// vector_env.cpp: VectorEnvWrapper, a gymnasium vector environment over one env runner's vector env: RLlib's
// single-agent form.
//
// RLlib's single-agent env runner makes its environments with gymnasium's make_vec; in the
// vector-entry-point form the creator returns one vector env of num_envs sub-environments. Here that
// vector env lives on the simulator: every sub-environment is its own episode, autoreset happens
// there on the next step (gymnasium's default, which RLlib expects), and one reset or step of all
// sub-environments is one round trip.
#include <string>

#include "_internal/error_names.hpp"
#include "_internal/learner/entry_check.hpp"
#include "_internal/learner/proc/proc_worker/worker_env.hpp"
#include "ray_worker.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/text.hpp"

namespace kx::ray_worker {

namespace {

py::object spaces_attr(const char* name) { return g_module("spaces").attr(name); }

// Item 0 along the batch axis of an array-like bound.
py::object first(py::handle array) { return py::reinterpret_borrow<py::object>(array)[py::int_(0)]; }

void vector_init(py::object self, py::object config) {
    // Until the group is made there is nothing to close (VectorEnv.__del__ closes what is not closed).
    self.attr("closed") = true;
    if (config.is_none()) config = py::dict();
    proc::open_on_runner(g_module, self, config, wire::RAY_FRAMEWORK, [&](const proc::Opened& opened) {
        self.attr("runner_key") = opened.runner_key;
        if (!truthy(opened.pw.attr("is_vec"))) raise(PyExc_ValueError, VECTOR_NOT_VEC);
        py::object framework = config.attr("get")(wire::KEY_FRAMEWORK);
        py::tuple spaces = make_group(self, opened.pw, truthy(framework) ? framework : py::str(wire::GYM_FRAMEWORK),
                                      opened.num_envs, VECTOR_MAKE_FAILED);
        self.attr("num_envs") = py::int_(opened.num_envs);
        self.attr("observation_space") = spaces[0];
        self.attr("action_space") = spaces[1];
        self.attr("single_observation_space") = single_space(spaces[0]);
        self.attr("single_action_space") = single_space(spaces[1]);
        // The check of every later result, built once from the batched space the make returned.
        self.attr(CHECK_ATTR) = entry_check::EntryCheck(spaces[0], static_cast<Py_ssize_t>(opened.count)).as_capsule();
        py::dict metadata;
        metadata["autoreset_mode"] = g_module("AutoresetMode").attr("NEXT_STEP");
        metadata["render_modes"] = py::list();
        self.attr("metadata") = metadata;
    });
    self.attr("closed") = false;
}

py::tuple vector_reset(py::object self, py::object seed, py::object options) {
    return reset_on_runner(self, seed, options, VECTOR_RESET_FAILED);
}

py::tuple vector_step(py::object self, py::object actions) {
    py::dict payload = proc::step_request(self.attr("runner_key"), actions);
    return step_result(self, round_trip(self, payload, VECTOR_STEP_FAILED), VECTOR_STEP_FAILED);
}

// VectorEnv.close calls this once and then marks the env closed.
void close_extras(py::object self, py::kwargs) { self.attr("process_worker").attr("close")(); }

// np_random and np_random_seed: locally RLlib's vector environment answers with its sub-environments' generators;
// here those stay on the simulator with the vector environment served whole, and VectorEnv's own would be a
// generator that only looks like theirs.
[[noreturn]] void refuse_generator(py::object) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(py::str(GENERATORS_NOT_READ));
    PyErr_SetObject(PyExc_AttributeError, exc.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object single_space(py::handle batched) {
    if (is_instance(batched, spaces_attr("Box"))) {
        py::object low = first(batched.attr("low"));
        return spaces_attr("Box")(low, first(batched.attr("high")), py::arg("dtype") = batched.attr("dtype"));
    }
    if (is_instance(batched, spaces_attr("MultiDiscrete"))) {
        // batch_space of Discrete(n, start) is MultiDiscrete([n]*N, start=[start]*N).
        py::object int_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
        return spaces_attr("Discrete")(int_(first(batched.attr("nvec"))),
                                       py::arg("start") = int_(first(batched.attr("start"))));
    }
    if (is_instance(batched, spaces_attr("Dict"))) {
        py::dict parts;
        for (auto item : batched.attr("spaces").attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            parts[kv[0]] = single_space(kv[1]);
        }
        return spaces_attr("Dict")(parts);
    }
    if (is_instance(batched, spaces_attr("Tuple"))) {
        py::list parts;
        for (auto sub : batched.attr("spaces")) parts.append(single_space(sub));
        return spaces_attr("Tuple")(parts);
    }
    raise(PyExc_NotImplementedError, UNBATCHABLE_TEXT + kx::printable(py::repr(batched), 200).cast<std::string>());
}

void define_vector_env(py::module_& m) {
    py::object cls = kx::make_class("VectorEnvWrapper", m.attr("__name__"), py::make_tuple(m.attr("VectorEnv")));
    cls.attr("__doc__") = "A gymnasium vector environment whose sub-environments are one env runner's vector env.";
    py::object none = py::none();
    kx::def_method(cls, "__init__", &vector_init, py::arg("config") = none);
    kx::def_method(cls, "reset", &vector_reset, py::kw_only(), py::arg("seed") = none, py::arg("options") = none,
                   "Reset every sub-environment on the env runner; (observations, infos).");
    kx::def_method(
        cls, "step", &vector_step, py::arg("actions"),
        "Step every sub-environment on the env runner; batched (obs, rewards, terminated, truncated, infos).");
    kx::def_method(cls, "close_extras", &close_extras, "Shut the relay down (once).");
    for (const char* name : {"np_random", "np_random_seed"})
        kx::def_property(cls, name, &refuse_generator,
                         "Refused: the sub-environments' generators stay on the simulator.");
    // Announced: the failure's one console line comes from the env runner's process (Ray shows it).
    kx::wear_handler(cls, "__init__", kx::err::RayWorkerStartupError, VECTOR_INIT_FAILED, true);
    kx::wear_handler(cls, "reset", kx::err::EnvResetError, VECTOR_RESET_FAILED, true);
    kx::wear_handler(cls, "step", kx::err::EnvStepError, VECTOR_STEP_FAILED, true);
    kx::wear_handler(cls, "close_extras", kx::err::EnvCloseError, VECTOR_CLOSE_FAILED, true);
    m.attr("VectorEnvWrapper") = cls;
}

}  // namespace kx::ray_worker
