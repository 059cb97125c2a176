"""Environments that return what ordinary environment code returns rather than what their spaces declare, and
infos the wire codec cannot carry; a simulator child imports them by entry point."""

import os
import warnings

import gymnasium as gym
import numpy as np

# Registered at import, as an environment package registers its ids ("value_envs:KxValuesInfo-v0" names one).
INFO_MODULE_ID = "KxValuesInfo-v0"
STRUCTURED_MODULE_ID = "KxValuesStructured-v0"
BAD_INFO_MODULE_ID = "KxValuesBadInfo-v0"
TEXT_SPACE_MODULE_ID = "KxValuesTextSpace-v0"
CHECKED_MODULE_ID = "KxValuesChecked-v0"
UNCHECKED_MODULE_ID = "KxValuesUnchecked-v0"
FLOAT32_REWARD_MODULE_ID = "KxValuesFloat32Reward-v0"
CONFIGURED_MODULE_ID = "KxValuesConfigured-v0"
WIDE_BOX_MODULE_ID = "KxValuesWideBox-v0"
# Its registration's kwargs give the render_mode: its EnvSpec (gym.spec(id)) holds it, a make's keywords do not.
RENDERED_MODULE_ID = "KxValuesRendered-v0"
WARNING_MODULE_ID = "KxValuesWarning-v0"
CLOSE_WARNING_MODULE_ID = "KxValuesCloseWarning-v0"


class LooseObsEnv(gym.Env):
    """A Box(4,) float32 environment whose observations are float64 arrays, int64 arrays or Python lists of floats,
    as custom environments often return them (np.array of Python floats is float64). Episodes end after 5 steps."""

    # Stable-Baselines3's make_vec_env asks for rgb_array (nothing here draws).
    metadata = {"render_modes": ["rgb_array"]}
    FORMS = {
        "float64": lambda x: x,
        "int64": lambda x: np.round(x * 10).astype(np.int64),
        "list": lambda x: x.tolist(),
    }

    def __init__(self, form="float64", render_mode=None):
        self.form = form
        self.render_mode = render_mode
        self.observation_space = gym.spaces.Box(-10.0, 10.0, (4,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.t = 0

    def _obs(self):
        return self.FORMS[self.form](self.np_random.uniform(-1.0, 1.0, 4))

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return self._obs(), {}

    def step(self, action):
        self.t += 1
        return self._obs(), float(action) + 0.5, self.t >= 5, False, {}


class BadInfoEnv(LooseObsEnv):
    """Float32 observations; the second step's info holds a value the wire codec cannot carry (`bad`), every other
    step's info is plain."""

    BAD = {
        "set": lambda: {"seen": {1, 2}},
        "frozenset key": lambda: {"stats": {frozenset({1, 2}): 3.0}},
    }

    def __init__(self, bad="set", render_mode=None):
        super().__init__(render_mode=render_mode)
        self.bad = bad

    def _obs(self):
        return np.full(4, self.t, np.float32)

    def step(self, action):
        obs, reward, terminated, truncated, _ = super().step(action)
        info = self.BAD[self.bad]() if self.t == 2 else {"t": self.t}
        return obs, reward, terminated, truncated, info


class RaisingEnv(LooseObsEnv):
    """Float32 observations; its own `op` ("step" or "reset") raises `error` whenever it is called with `when` (a
    step's action, or a reset's seed), as environment code that meets a bad value does: ValueError, or gymnasium's
    own InvalidAction as gymnasium's checks raise it. Every other call works."""

    MESSAGE = "the environment met a value it cannot use"
    ERRORS = {"ValueError": ValueError, "InvalidAction": gym.error.InvalidAction}

    def __init__(self, op="step", when=1, error="ValueError", render_mode=None):
        super().__init__(render_mode=render_mode)
        self.op, self.when, self.error = op, when, self.ERRORS[error]

    def _obs(self):
        return np.full(4, self.t, np.float32)

    def reset(self, *, seed=None, options=None):
        if self.op == "reset" and seed == self.when:
            raise self.error(f"{self.MESSAGE}: seed {seed}")
        return super().reset(seed=seed, options=options)

    def step(self, action):
        if self.op == "step" and int(action) == self.when:
            raise self.error(f"{self.MESSAGE}: action {int(action)}")
        return super().step(action)


class CheckedEnv(LooseObsEnv):
    """What gymnasium's passive env checker warns of: a Box whose last dimension has equal bounds (its make warns
    once), float64 observations outside it (the first reset and the first step warn twice each) and a reset whose
    signature names no seed (a DeprecationWarning at the first reset). Episodes end after 5 steps."""

    def __init__(self, render_mode=None):
        super().__init__(form="float64", render_mode=render_mode)
        self.observation_space = gym.spaces.Box(
            np.array([-10.0, -10.0, -10.0, 0.0], np.float32), np.array([10.0, 10.0, 10.0, 0.0], np.float32)
        )

    def reset(self, *, options=None, **given):
        return super().reset(seed=given.get("seed"), options=options)


class Float32RewardEnv(LooseObsEnv):
    """Float32 observations and np.float32 rewards, as Box2D's BipedalWalker returns them. Episodes end after 5
    steps."""

    def _obs(self):
        return np.full(4, self.t, np.float32)

    def step(self, action):
        obs, reward, terminated, truncated, info = super().step(action)
        return obs, np.float32(reward), terminated, truncated, info


class TupleObsEnv(gym.Env):
    """A Tuple(Discrete, Box) observation returned as a tuple, infos holding NumPy scalars of several dtypes, and
    metadata a wrapper reads (render_fps). Episodes end after 5 steps."""

    metadata = {"render_modes": ["rgb_array"], "render_fps": 30, "kx_note": "kept"}

    def __init__(self, render_mode=None):
        self.render_mode = render_mode
        self.observation_space = gym.spaces.Tuple((gym.spaces.Discrete(3), gym.spaces.Box(-1.0, 1.0, (2,), np.float32)))
        self.action_space = gym.spaces.Discrete(2)
        self.t = 0

    def _obs(self):
        return (self.t % 3, np.full(2, self.t / 10, np.float32))

    def _info(self):
        return {
            "f32": np.float32(self.t + 0.5),
            "f64": np.float64(self.t + 0.25),
            "i64": np.int64(self.t),
            "flag": np.bool_(self.t % 2),
            "plain": float(self.t),
        }

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return self._obs(), self._info()

    def step(self, action):
        self.t += 1
        return self._obs(), float(action), self.t >= 5, False, self._info()


class InfoValuesEnv(LooseObsEnv):
    """Float32 observations; every info holds what environments commonly report beside numbers: a status text, a
    NumPy bool_ success flag (both of which gymnasium's vector envs batch into object arrays), a float16 scalar,
    and tuples (per-agent rewards and flags, as a driving simulator reports them): at the top, nested in a dict,
    and inside an object array of the info's own. Episodes end after 5 steps."""

    def _obs(self):
        return np.full(4, self.t, np.float32)

    def _info(self):
        objects = np.empty(2, dtype=object)
        objects[0], objects[1] = (self.t, "agent"), None
        return {
            "status": f"step {self.t}",
            "is_success": np.bool_(self.t >= 4),
            "f16": np.float16(self.t / 4),
            "pair": (3, "x"),
            "nested": {"tup": (1.5, np.int8(self.t)), "rewards": ((0.5, -0.5), (True, False))},
            "objects": objects,
        }

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._obs(), self._info()

    def step(self, action):
        obs, reward, terminated, truncated, _ = super().step(action)
        return obs, reward, terminated, truncated, self._info()


class StructuredObsEnv(LooseObsEnv):
    """Its observation is an array of a structured dtype (a record per row), which no trainer-side space reads."""

    def _obs(self):
        return np.array([(self.t, 2.0)] * 4, dtype=[("a", "i4"), ("b", "f4")])


class PackageText(gym.spaces.Text):
    """A space of texts of a package's own, as third-party environment packages define them: none of the spaces a
    space dict writes."""


class TextSpaceEnv(LooseObsEnv):
    """A Dict observation that holds a PackageText (a name beside a float32 position); each info says whether it
    runs on a simulator (whose environment names the allow-list). Episodes end after 5 steps."""

    def __init__(self, render_mode=None):
        super().__init__(render_mode=render_mode)
        self.observation_space = gym.spaces.Dict(
            {"name": PackageText(8, charset="abcdefgh"), "pos": gym.spaces.Box(-10.0, 10.0, (2,), np.float32)}
        )

    def _obs(self):
        return {"name": "abc"[: 1 + self.t % 3], "pos": np.full(2, self.t, np.float32)}

    def _info(self):
        return {"on_simulator": "KESTRIX_ALLOWED_ENTRY_POINTS" in os.environ}

    def reset(self, *, seed=None, options=None):
        return super().reset(seed=seed)[0], self._info()

    def step(self, action):
        return *super().step(action)[:4], self._info()


class Settings:
    """A settings object of the user's own, as training scripts hand one to an environment's constructor: no wire
    codec carries it."""

    gain = 2.0


class ConfiguredEnv(TextSpaceEnv):
    """Float32 observations scaled by its settings object's gain; each info says whether it runs on a simulator and
    the type of the settings it was made with. Episodes end after 5 steps."""

    def __init__(self, cfg=None, render_mode=None):
        LooseObsEnv.__init__(self, render_mode=render_mode)
        self.cfg = cfg

    def _obs(self):
        return np.full(4, self.t * getattr(self.cfg, "gain", 1.0), np.float32)

    def _info(self):
        return {**super()._info(), "cfg": type(self.cfg).__name__}


class WideBoxEnv(TextSpaceEnv):
    """A uint8 Box observation of `elements` elements whose bounds differ element by element (as an image space's
    may), and a Discrete(2) action; each info says whether it runs on a simulator. Episodes end after 5 steps."""

    def __init__(self, elements=16, render_mode=None):
        LooseObsEnv.__init__(self, render_mode=render_mode)
        high = np.full(elements, 255, np.uint8)
        high[::2] = 254
        self.observation_space = gym.spaces.Box(np.zeros(elements, np.uint8), high, dtype=np.uint8)

    def _obs(self):
        return np.full(self.observation_space.shape, self.t, np.uint8)


class WarningEnv(LooseObsEnv):
    """Warns as environment code does, in every call but close: its constructor (itself, and gymnasium's Box casting
    float64 bounds), each reset (a DeprecationWarning) and each step (a RuntimeWarning). Float32 observations."""

    def __init__(self, render_mode=None):
        super().__init__(render_mode=render_mode)
        warnings.warn("the environment was made with its defaults", stacklevel=1)
        self.observation_space = gym.spaces.Box(np.full(4, -10.0), np.full(4, 10.0), dtype=np.float32)

    def _obs(self):
        return np.full(4, self.t, np.float32)

    def reset(self, *, seed=None, options=None):
        warnings.warn("reset(seed=...) will change its meaning", DeprecationWarning, stacklevel=1)
        return super().reset(seed=seed, options=options)

    def step(self, action):
        warnings.warn(f"action {int(action)} was clipped", RuntimeWarning, stacklevel=1)
        return super().step(action)


class CloseWarningEnv(LooseObsEnv):
    """Warns in its close only (a ResourceWarning). Float32 observations."""

    def _obs(self):
        return np.full(4, self.t, np.float32)

    def close(self):
        warnings.warn("closed with work unsaved", ResourceWarning, stacklevel=1)


gym.register(INFO_MODULE_ID, entry_point=InfoValuesEnv, disable_env_checker=True)
gym.register(CONFIGURED_MODULE_ID, entry_point=ConfiguredEnv, disable_env_checker=True)
gym.register(WIDE_BOX_MODULE_ID, entry_point=WideBoxEnv, disable_env_checker=True)
gym.register(STRUCTURED_MODULE_ID, entry_point=StructuredObsEnv, disable_env_checker=True)
gym.register(BAD_INFO_MODULE_ID, entry_point=BadInfoEnv, kwargs={"bad": "set"}, disable_env_checker=True)
gym.register(TEXT_SPACE_MODULE_ID, entry_point=TextSpaceEnv, disable_env_checker=True)
gym.register(CHECKED_MODULE_ID, entry_point=CheckedEnv)
gym.register(UNCHECKED_MODULE_ID, entry_point=CheckedEnv, disable_env_checker=True)
gym.register(FLOAT32_REWARD_MODULE_ID, entry_point=Float32RewardEnv)
gym.register(RENDERED_MODULE_ID, entry_point=LooseObsEnv, kwargs={"render_mode": "rgb_array"}, disable_env_checker=True)
gym.register(WARNING_MODULE_ID, entry_point=WarningEnv, disable_env_checker=True)
gym.register(CLOSE_WARNING_MODULE_ID, entry_point=CloseWarningEnv, disable_env_checker=True)
