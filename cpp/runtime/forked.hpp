// forked.hpp: the objects of a module that a child made with os.fork() inherits and must give up.
//
// Threads do not survive a fork. In the child, the loop threads of a node, a gateway or a worker
// are gone while their objects, loops and sockets are copied, and their locks may be held by a
// thread that no longer exists. A shutdown there waits its whole time limit for loops that nobody
// runs (tens of seconds at the child's exit), and whatever it writes on the copied sockets is said
// on the parent's connections: a farewell or a close frame from the child ends the parent's.
// The same goes for the loops themselves: their epoll instance is the parent's, so removing a
// reader there (a loop's or a transport's close) takes it away from the parent's loop.
//
// A module records each such object when it is made; in the child, at the fork, its give-up marks
// every recorded object still alive as shut down, without a byte on its sockets and without
// touching its loop. The child's copies of the descriptors close when the child exits, which the
// parent does not feel.
#pragma once

#include <string>
#include <string_view>

#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx {

// The module global that holds a module's weak record of its objects.
inline constexpr const char* INHERITED_AT_FORK = "_inherited_at_fork";

// Set (true) by a give-up on an object whose connection is the parent's: every request made of it in
// the child is refused at once, before a byte is written (whoever refuses for it reads the mark).
inline constexpr const char* FORKED_AWAY_ATTR = "_kx_forked_away";

// The refusal of such a request, in the same words for whatever refuses (`what`: "env worker", ...).
inline std::string forked_away(std::string_view what) {
    return "the " + std::string(what) +
           " is shut down in this process: its connection belongs to the process that forked it; nothing was sent";
}

// In a module's binding table (after g_module.bind): `give_up(obj)` runs in every child made with
// os.fork(), before the child's own code goes on, on each object recorded with `inherited_at_fork`
// and still alive. An ordinary error is the object's alone (unraisable): the others are given up
// all the same. `give_up` must take no lock and wait for nothing.
inline void give_up_at_fork(py::module_& m, const ModuleGlobals& g, void (*give_up)(py::handle)) {
    m.attr(INHERITED_AT_FORK) = global("weakref", "WeakSet")();
    py::cpp_function hook(
        [&g, give_up]() {
            for (py::handle obj : py::list(g(INHERITED_AT_FORK))) {
                try {
                    give_up(obj);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    e.discard_as_unraisable("giving up an object a forked child inherited");
                }
            }
        },
        py::name("_give_up_at_fork"));
    m.attr("_give_up_at_fork") = hook;
    global("os", "register_at_fork")(py::arg("after_in_child") = hook);
}

// Records `obj` (weakly) for its module's give-up at fork; `g` is the module's own globals.
inline void inherited_at_fork(const ModuleGlobals& g, py::handle obj) { g(INHERITED_AT_FORK).attr("add")(obj); }

}  // namespace kx
