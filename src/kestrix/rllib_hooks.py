"""The binding of kestrix's RLlib integration to Ray: where names are registered and where algorithms are built.

The integration itself (kestrix._internal.learner.rllib_patch) decides what to register and how to
rewrite an algorithm config; this module only knows Ray's places:

- Tune's registry, which every Ray process reads, holds ``functools.partial(kestrix_env_creator,
  token=<config token>)`` for each name served by kestrix. The partial of a module-level function
  pickles by reference, so env runners in other processes and on other nodes get the same creator.
- ``register_env`` exists under two names (``ray.tune.registry`` and ``ray.tune``); both are replaced.
- ``AlgorithmConfig.build_algo`` is the one build method (``build()`` calls it); replacing it on the
  base class covers every algorithm's config.
- ``Algorithm.__init__`` also sees algorithms that no build made here (``Algorithm.from_checkpoint``,
  ``PPO(config=...)``): each is rewritten and given a session of its own, as a build would be.
- ``Algorithm.stop`` ends the session the algorithm's build opened: its env runners are free for the next build.
- A build rewrites a copy of the user's config, never the user's object, and leaves its env id as written: a gym id
  names kestrix's creator in Tune's registry itself, where RLlib's env runners look it up to make their envs.
- The algorithm is constructed from the user's config; only ``EnvRunnerGroup.__init__``, where its env runners and
  their environments are made, gets the rewrite (counts, vectorize mode, env_config). So the algorithm's config,
  its ``to_dict()`` and every checkpoint component (the local env runner's too) hold the user's values: a checkpoint
  restores anywhere, with or without kestrix.
- ``Tuner.__init__`` refuses a served env: Tune builds algorithms in trial processes kestrix does not reach.
- RLlib ends an env runner whose sample raised, so the trainer's ``train()`` learns only that it died:
  the env runner leaves its cause in Ray's key-value store and ``train()`` raises it.
"""

from __future__ import annotations

import copy
import functools
import importlib
import threading
from collections.abc import Callable
from typing import Any

_ENV_CREATOR_CATEGORY = "env_creator"
_REGISTER_PLACES = ("ray.tune.registry", "ray.tune")

# Names that this process registered with a kestrix creator: the build hook switches single-agent
# configs to the shared policy only for these.
_kestrix_names: set[str] = set()


# Ray's key-value store namespace under which an RLlib env runner leaves why its hosted environments
# failed: RLlib ends an env runner that raised (sys.exit), so the driver's train() sees only "the
# actor died"; the cause is read back from here and raised with it.
_FAILURE_NAMESPACE = "kestrix_env_failures"
# Longest failure text kept per env runner.
_FAILURE_TEXT_LIMIT = 4000


def _rllib_patch():
    from kestrix._internal.learner import rllib_patch

    return rllib_patch


def register_rllib_env(name: str, config_token: str) -> None:
    """Registers ``name`` with Tune's registry: RLlib builds it with kestrix_env_creator and this token."""
    from ray.tune.registry import ENV_CREATOR, _global_registry

    assert ENV_CREATOR == _ENV_CREATOR_CATEGORY
    creator = functools.partial(_rllib_patch().kestrix_env_creator, token=config_token)
    # Straight into the registry: register_env may be our own replacement, which would register the
    # name again as a user env.
    _global_registry.register(ENV_CREATOR, name, creator)
    _kestrix_names.add(name)


# Gym ids that name, in Tune's registry, the creator of their kestrix registration: RLlib's env runners look the
# config's env up there where they make their environments, so the config keeps the id its user wrote (and so
# does everything saved from it: a checkpoint restores without kestrix). Forgotten at detach, after which
# RLlib makes these ids itself again.
_aliases: set[str] = set()


def alias_rllib_env(alias: str, name: str) -> None:
    """Makes ``alias`` (a gym id) name in Tune's registry the creator registered for ``name``."""
    from ray.tune.registry import ENV_CREATOR, _global_registry

    _global_registry.register(ENV_CREATOR, alias, _global_registry.get(ENV_CREATOR, name))
    _kestrix_names.add(alias)
    _aliases.add(alias)


def forget_at_detach(name: str) -> None:
    """Counts ``name``, a gym id that register_rllib_env registered under its own name (an id of the gym hook), among
    the ids forget_rllib_aliases takes out: after detach RLlib makes it itself, not with kestrix's creator."""
    _aliases.add(name)


def forget_rllib_aliases() -> None:
    """Takes every gym id that alias_rllib_env registered out of Tune's registry."""
    from ray.tune.registry import ENV_CREATOR, _global_registry

    while _aliases:
        alias = _aliases.pop()
        _kestrix_names.discard(alias)
        _global_registry.unregister(ENV_CREATOR, alias)


def _bind_to_session(name: Any, record: dict | None) -> None:
    """Re-registers kestrix's name ``name`` under the worker id of the session in ``record``: its env runners then
    register with that build's session. A name from register_env was registered with the trainer's own worker id,
    under which no build's session is opened."""
    if record is None or not is_kestrix_env(name):
        return
    from ray.tune.registry import ENV_CREATOR, _global_registry

    # The entry (in config tokens and session records) naming the worker id env runners register under.
    from kestrix._internal.codec import KEY_WORKER_ID

    creator = _global_registry.get(ENV_CREATOR, name)
    token = getattr(creator, "keywords", {}).get("token")
    if token is None:
        return
    patch = _rllib_patch()
    entries = patch.KestrixConfig.from_token(token).reveal()
    worker_id = record.get(KEY_WORKER_ID)
    if entries.get(KEY_WORKER_ID) == worker_id:
        return
    entries[KEY_WORKER_ID] = worker_id
    register_rllib_env(name, patch.KestrixConfig(entries).encode())


def is_kestrix_env(name: Any) -> bool:
    """Whether ``name`` was registered here with a kestrix creator."""
    return isinstance(name, str) and name in _kestrix_names


def _unservable_reason(creator: Any) -> str | None:
    """Why a simulator could not import ``creator`` by its "module:qualname" entry point, or None."""
    module = getattr(creator, "__module__", None)
    qualname = getattr(creator, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str):
        return "it has no module and name to import it by (a functools.partial or a callable object)"
    if "<lambda>" in qualname or "<locals>" in qualname:
        return "it is a lambda or a function defined inside another function"
    if module == "__main__":
        return "it is defined in the script being run (__main__), which a simulator cannot import"
    try:
        found: Any = importlib.import_module(module)
        for part in qualname.split("."):
            found = getattr(found, part)
    except (ImportError, AttributeError):
        return f"{module}:{qualname} cannot be imported"
    if found is not creator:
        return f"{module}:{qualname} names another object"
    return None


def _register_env_replacement(token: str, name: str, env_creator: Callable) -> None:
    # What training code's register_env(name, creator) becomes: the name is served remotely, made
    # from the creator's entry point, with the trainer's configuration from the token. A creator the
    # simulator cannot import is refused here, in one line: later it would fail only inside the env
    # runners, and the build would end in RLlib's IndexError.
    if callable(env_creator):
        reason = _unservable_reason(env_creator)
        if reason is not None:
            from kestrix._internal.error_model import RayRLlibPatchError

            raise RayRLlibPatchError(
                f"kestrix cannot serve the environment {name!r} from a simulator: its creator {env_creator!r} "
                f"is made there by importing it, and {reason}. Define the creator at the top level of a module "
                "that the simulator can import (and that its allowed entry points admit), or register a "
                "gymnasium id that the simulator knows."
            )
    patch = _rllib_patch()
    config = patch.KestrixConfig.from_token(token).reveal()
    patch.kestrix_register_env(name, env_creator, config)


def patch_rllib_register_env(token: str) -> Callable:
    """Replaces Ray's register_env (both names) by one that carries ``token``; returns the replaced one."""
    import importlib

    places = [importlib.import_module(place) for place in _REGISTER_PLACES]
    replaced = places[0].register_env
    replacement = functools.wraps(replaced)(functools.partial(_register_env_replacement, token))
    for place in places:
        place.register_env = replacement
    return replaced


def note_env_failure(text: str) -> None:
    """In an RLlib env runner (a Ray actor): keeps why its hosted environments failed, for the driver to raise."""
    try:
        import ray

        if not ray.is_initialized():
            return
        actor_id = ray.get_runtime_context().get_actor_id()
        if actor_id is None:
            return
        from ray.experimental.internal_kv import _internal_kv_put

        _internal_kv_put(actor_id, str(text)[:_FAILURE_TEXT_LIMIT], overwrite=True, namespace=_FAILURE_NAMESPACE)
    except Exception:  # noqa: BLE001 - best effort: the env runner's own log keeps the line
        pass


def _noted_failures(error: BaseException) -> list[str]:
    """The causes env runners left for a failure of train(): the failed actor's own, else every one noted."""
    from ray.experimental.internal_kv import _internal_kv_del, _internal_kv_get, _internal_kv_list

    keys: list[Any] = []
    seen: BaseException | None = error
    while seen is not None and not keys:
        actor_id = getattr(seen, "actor_id", None)
        if actor_id and _internal_kv_get(actor_id, namespace=_FAILURE_NAMESPACE) is not None:
            keys = [actor_id]
        seen = seen.__cause__ or seen.__context__
    if not keys:
        keys = list(_internal_kv_list("", namespace=_FAILURE_NAMESPACE))
    causes = []
    for key in keys:
        value = _internal_kv_get(key, namespace=_FAILURE_NAMESPACE)
        if value is not None:
            causes.append(value.decode(errors="replace") if isinstance(value, bytes) else str(value))
            _internal_kv_del(key, namespace=_FAILURE_NAMESPACE)
    return causes


def _noted_cause(error: BaseException) -> BaseException | None:
    """The error that says why env runners' hosted environments failed (what they noted), for RLlib's ``error``;
    None when none noted anything."""
    try:
        causes = _noted_failures(error)
    except Exception:  # noqa: BLE001 - no key-value store to read: the error as RLlib raised it
        causes = []
    if not causes:
        return None
    from kestrix._internal.error_model import RayWorkerCrashedError

    return RayWorkerCrashedError(
        "An RLlib env runner stopped because its hosted environments failed: " + " | ".join(causes)
    )


def _raise_env_failures(algo: Any) -> None:
    """Makes a failed train() of ``algo`` raise why its env runners' hosted environments failed."""
    original = algo.train

    @functools.wraps(original)
    def train(*args: Any, **kwargs: Any) -> Any:
        try:
            return original(*args, **kwargs)
        except Exception as error:
            cause = _noted_cause(error)
            if cause is None:
                raise
            raise cause from error

    algo.train = train


def _served(env: Any) -> bool:
    """Whether kestrix serves ``env``: a name registered through kestrix, or a gym id this process knows."""
    if not isinstance(env, str):
        return False
    patch = _rllib_patch()
    return env.endswith(patch.REGISTRATION_TAG) or patch.serves_env(env)


def _setting(config: Any, name: str, default: Any = None) -> Any:
    # An AlgorithmConfig, or its state as a checkpoint stores it (a dict of the same names).
    return config.get(name, default) if isinstance(config, dict) else getattr(config, name, default)


def _untagged(config: Any) -> Any:
    """``config`` with a tagged gym id given back its own id (a config an earlier kestrix rewrote and saved)."""
    patch = _rllib_patch()
    tag = patch.REGISTRATION_TAG
    env = config.env
    if isinstance(env, str) and env.endswith(tag) and patch.serves_env(env[: -len(tag)]):
        config.env = env[: -len(tag)]
        overrides = config.evaluation_config
        if isinstance(overrides, dict) and overrides.get("env") == env:
            overrides["env"] = config.env
    return config


def _rewrite(config: Any, token: str) -> tuple[dict | None, Any]:
    """Runs the build hook on ``config`` (a working copy of an AlgorithmConfig, not frozen), in place. Returns the
    record of the session it opened and a copy of the config as its user wrote it, or (None, None) for an env RLlib
    makes itself."""
    users = _untagged(config.copy(copy_frozen=False))
    record = _rllib_patch().kestrix_build_algo(config, token)
    if record is None:
        return None, None
    return record, users


def _working_config(algo_class: Any, config: Any) -> Any:
    """A config handed to an Algorithm's constructor as one the build hook can rewrite: a copy (the caller's own
    stays as it is), unfrozen; a checkpoint's state, or a dict of settings, made a config of the algorithm's kind."""
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig

    if isinstance(config, AlgorithmConfig):
        return config.copy(copy_frozen=False)
    if "class" in config:
        return AlgorithmConfig.from_state(copy.deepcopy(config))
    default = algo_class.get_default_config()
    if not isinstance(default, AlgorithmConfig):
        return None
    return default.update_from_dict(copy.deepcopy(config))


# Where an algorithm keeps the record of the session its build opened (ended by stop()).
_SESSION_ATTR = "_kestrix_session"


def _keep_session(algo: Any, record: dict | None) -> None:
    if record is not None:
        algo.__dict__[_SESSION_ATTR] = record


def _end_session(record: dict | None) -> None:
    if record is not None:
        _rllib_patch().end_build_session(record)


# The settings kestrix_build_algo rewrites for the env runners: their count, the envs each makes in RLlib's vector
# form, the env_config that carries a multi-agent group's count (and, merged into the evaluation config, the
# evaluation runners' first id), the restart rule, and the env id. They are given to the env runner groups only:
# in the algorithm's config they would reach to_dict() and every checkpoint, which RLlib without kestrix then
# builds as written ("vector_entry_point" fails for ids that have no vector entry point, such as Pendulum-v1).
_RUNNER_SETTINGS = (
    "env",
    "env_config",
    "num_env_runners",
    "num_envs_per_env_runner",
    "gym_env_vectorize_mode",
    "restart_failed_env_runners",
)

# The rewritten configs of the algorithms being constructed, innermost last: read where their env runner groups are
# made, while the algorithm itself is constructed from its user's config. Per thread: an algorithm makes its env
# runner groups on the thread that constructs it, and two threads' builds must not take each other's rewrite.
_constructing = threading.local()


def _runner_rewrites() -> list[Any]:
    rewrites = getattr(_constructing, "rewrites", None)
    if rewrites is None:
        rewrites = _constructing.rewrites = []
    return rewrites


def _runner_config(config: Any, rewritten: Any) -> Any:
    """The config an env runner group gets in place of ``config`` (the algorithm's own, or its evaluation config):
    a copy that takes the runner settings of ``rewritten`` (the build hook's rewrite of the same user config), and
    keeps everything else the algorithm set."""
    source = rewritten.get_evaluation_config_object() if config.in_evaluation else rewritten
    mapped = config.copy(copy_frozen=False)
    for name in _RUNNER_SETTINGS:
        setattr(mapped, name, copy.deepcopy(getattr(source, name)))
    if config._is_frozen:
        mapped.freeze()
    return mapped


def _patch_env_runner_group() -> None:
    """An env runner group made while a served algorithm is constructed makes its env runners with the build hook's
    rewrite; its local env runner's checkpoint holds the config the group was given, as its user's own run would."""
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig
    from ray.rllib.env.env_runner_group import EnvRunnerGroup

    replaced = EnvRunnerGroup.__dict__["__init__"]
    replaced = getattr(replaced, "__kestrix_replaced__", replaced)

    @functools.wraps(replaced)
    def __init__(self, *args: Any, config: Any = None, **kwargs: Any) -> None:
        rewrites = _runner_rewrites()
        if not rewrites or not isinstance(config, AlgorithmConfig):
            replaced(self, *args, config=config, **kwargs)
            return
        replaced(self, *args, config=_runner_config(config, rewrites[-1]), **kwargs)
        runner = self.local_env_runner
        if runner is not None and callable(getattr(runner, "get_ctor_args_and_kwargs", None)):
            runner.get_ctor_args_and_kwargs = functools.partial(
                _users_ctor_args, runner.get_ctor_args_and_kwargs, config
            )

    __init__.__kestrix_replaced__ = replaced
    EnvRunnerGroup.__init__ = __init__


def _users_ctor_args(original: Callable, users_config: Any) -> Any:
    args, kwargs = original()
    if "config" in kwargs:
        kwargs = {**kwargs, "config": users_config}
    return args, kwargs


def _built(build: Callable[[], Any], record: dict | None, env: Any, rewritten: Any = None) -> Any:
    """Binds ``env`` to the session in ``record`` and runs ``build``, whose env runner groups get the runner settings
    of ``rewritten``; a build that fails ends the session opened for it, which nothing would end otherwise, and raises
    why its hosted environments failed when an env runner noted it (RLlib's env check turns any failed first reset
    into "does not abide to the new gymnasium-style API")."""
    try:
        _bind_to_session(env, record)
        if rewritten is not None:
            _runner_rewrites().append(rewritten)
        try:
            return build()
        finally:
            if rewritten is not None:
                _runner_rewrites().pop()
    except BaseException as error:
        _end_session(record)
        cause = _noted_cause(error) if record is not None and isinstance(error, Exception) else None
        if cause is None:
            raise
        raise cause from error


# Set while the replaced build_algo builds: the algorithm it constructs was rewritten by the build hook.
_building = 0


def _patch_algorithm_init(token: str) -> None:
    """Every Algorithm constructed in this process outside build_algo (Algorithm.from_checkpoint, PPO(config=...))
    is served like a build, with a session of its own: a restore never shares the session of the algorithm it was
    saved from, which that algorithm's stop() ends. Every served algorithm's train() raises why its hosted
    environments failed."""
    from ray.rllib.algorithms.algorithm import Algorithm

    replaced = Algorithm.__dict__["__init__"]
    replaced = getattr(replaced, "__kestrix_replaced__", replaced)

    @functools.wraps(replaced)
    def __init__(self, config=None, env=None, **kwargs):
        # Algorithm.from_checkpoint hands the config's state (a dict) to the constructor.
        served = _rllib_patch().is_applied() and _served(_setting(config, "env") if config is not None else None)
        record = working = None
        if served and not _building:
            working = _working_config(type(self), config)
            if working is not None:
                record, users_config = _rewrite(working, token)
                if record is None:
                    working = None
                else:
                    config = users_config
        built_env = _setting(config, "env") if config is not None else None
        _built(lambda: replaced(self, config=config, env=env, **kwargs), record, built_env, working)
        _keep_session(self, record)
        if served:
            _raise_env_failures(self)

    __init__.__kestrix_replaced__ = replaced
    Algorithm.__init__ = __init__


def _patch_algorithm_stop() -> None:
    """Algorithm.stop() also ends the session that the algorithm's build opened, so that its env runners serve the
    next build: otherwise every build holds its runners until the process ends, and builds in a loop run out."""
    from ray.rllib.algorithms.algorithm import Algorithm

    replaced = Algorithm.stop
    replaced = getattr(replaced, "__kestrix_replaced__", replaced)

    @functools.wraps(replaced)
    def stop(self, *args: Any, **kwargs: Any) -> Any:
        try:
            return replaced(self, *args, **kwargs)
        finally:
            # Popped first: a second stop() ends nothing twice.
            _end_session(self.__dict__.pop(_SESSION_ATTR, None))

    stop.__kestrix_replaced__ = replaced
    Algorithm.stop = stop


def _patch_tuner(token: str) -> None:
    """Tune builds RLlib algorithms in trial processes of its own, which kestrix does not reach: a Tuner of an RLlib
    config whose env kestrix serves is refused, in one line, instead of training on local environments."""
    from ray.tune import Tuner

    replaced = Tuner.__dict__["__init__"]
    replaced = getattr(replaced, "__kestrix_replaced__", replaced)

    @functools.wraps(replaced)
    def __init__(self, trainable=None, *args, param_space=None, **kwargs):
        env = getattr(param_space, "env", None)
        if env is None and isinstance(param_space, dict):
            env = param_space.get("env")
        if _rllib_patch().is_applied() and _served(env):
            from kestrix._internal.error_model import RayRLlibPatchError

            raise RayRLlibPatchError(
                f"Tune would train {env!r} on local environments: it builds RLlib algorithms in trial processes "
                "that kestrix does not reach. Build the algorithm with config.build_algo() and call train() in a "
                "loop to train on simulators, or pass the env class to tune locally."
            )
        replaced(self, trainable, *args, param_space=param_space, **kwargs)

    __init__.__kestrix_replaced__ = replaced
    Tuner.__init__ = __init__


def patch_rllib_build_algo(token: str) -> Callable:
    """Replaces AlgorithmConfig.build_algo by one that runs kestrix_build_algo first; returns the replaced one.

    Algorithm construction, Algorithm.stop, EnvRunnerGroup construction and Tuner get guards too (restored
    checkpoints served, a build's session ended, the rewrite given to the env runners only, Tune refused); they stay
    installed after detach and do nothing then (stop still ends the session of an algorithm built before)."""
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig

    replaced = AlgorithmConfig.__dict__["build_algo"]

    @functools.wraps(replaced)
    def build_algo(self, env=None, use_copy=True):
        global _building
        # build_algo applies `env` itself before it builds; the hook must see the env that is built.
        if env is not None:
            self.env = env
            if isinstance(self.evaluation_config, dict):
                self.evaluation_config["env"] = env
        # The rewrite is made on a copy and reaches the env runner groups only: the user's config object and the
        # algorithm's config keep the user's values, for the next build, to_dict() and whatever is saved from them.
        working = self.copy(copy_frozen=False)
        record, users_config = _rewrite(working, token)
        if record is None:
            users_config, working = working, None
        _building += 1
        try:
            algo = _built(lambda: replaced(users_config, use_copy=use_copy), record, users_config.env, working)
        finally:
            _building -= 1
        _keep_session(algo, record)
        return algo

    AlgorithmConfig.build_algo = build_algo
    _patch_algorithm_init(token)
    _patch_algorithm_stop()
    _patch_env_runner_group()
    _patch_tuner(token)
    return replaced
