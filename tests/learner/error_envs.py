"""Environments that fail the way third-party ones do, for a simulator child to import by entry point: a make whose
dependency is missing, a make whose import fails, and a step that raises a built-in exception."""

import gymnasium as gym
from fidelity_envs import CountEnv


class MissingDependencyEnv(CountEnv):
    """What gymnasium's Box2D environments raise on a machine without Box2D."""

    def __init__(self, **kwargs):
        raise gym.error.DependencyNotInstalled("Box2D is not installed, you can install it by `pip install box2d`")


class FailedImportEnv(CountEnv):
    def __init__(self, **kwargs):
        import kestrix_test_module_nobody_installed  # noqa: F401


class StepKeyErrorEnv(CountEnv):
    def step(self, action):
        raise KeyError("no such level")
