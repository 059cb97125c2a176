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

    try:
        loaded = importlib.import_module(module)
    except ImportError as error:
        # A Ctrl-C while a native module loads comes out of it as its ImportError ("initialization failed") caused
        # by the KeyboardInterrupt: the interrupt is what ends the script, as it does out of any other import.
        cause = error
        while cause is not None and not isinstance(cause, KeyboardInterrupt):
            cause = cause.__cause__ or cause.__context__
        if cause is not None:
            raise KeyboardInterrupt from None
        raise
    value = getattr(loaded, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
