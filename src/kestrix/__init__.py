"""kestrix: step reinforcement-learning environments hosted on remote simulators.

import kestrix
if not kestrix.init_kestrix(api_key, "join_trainer"):    # False: environments would be made locally
    raise SystemExit("kestrix did not start")
# then gym / Stable-Baselines3 / RLlib as usual
kestrix.init_kestrix(api_key, "join_simulator")   # serves environments until the node ends
"""

__version__ = "0.1.0"

# Where each public name lives. They are loaded on first use: start-up probes for
# Stable-Baselines3 and Ray, which a plain `import kestrix` should not pay for.
_PUBLIC = {
    "init_kestrix": "kestrix._internal.bootstrap",
    "shutdown_kestrix": "kestrix._internal.teardown",
    "lock_shutdown_manager": "kestrix._internal.teardown",
    "unlock_shutdown_manager": "kestrix._internal.teardown",
}

__all__ = ["__version__", *_PUBLIC]


def __getattr__(name):
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module 'kestrix' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
