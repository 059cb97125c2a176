"""For a child process: makes importing one module (and its submodules) fail as a broken or missing install does.

``install("ray.rllib", "AttributeError")`` raises what importing Ray's RLlib beside an older gymnasium raises;
``install("ray", "ModuleNotFoundError")`` makes Ray absent, as in a process where it is not installed."""

import importlib.abc
import sys

ERRORS = {
    # A module that is not there.
    "ModuleNotFoundError": lambda name: ModuleNotFoundError(f"No module named {name!r}", name=name),
    # A release whose import needs what the installed gymnasium lacks (gymnasium 0.29.1 under Ray 2.61).
    "AttributeError": lambda name: AttributeError("module 'gymnasium' has no attribute 'VectorizeMode'"),
    "ImportError": lambda name: ImportError(
        "cannot import name 'VectorizeMode' from 'gymnasium.envs.registration'", name="gymnasium.envs.registration"
    ),
}


class _Blocker(importlib.abc.MetaPathFinder):
    def __init__(self, blocked, error):
        self.blocked, self.error = blocked, ERRORS[error]

    def find_spec(self, name, path=None, target=None):
        if name == self.blocked or name.startswith(self.blocked + "."):
            raise self.error(name)
        return None


def install(blocked, error):
    sys.meta_path.insert(0, _Blocker(blocked, error))
