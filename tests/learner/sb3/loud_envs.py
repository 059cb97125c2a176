"""An environment that a simulator child imports by entry point: its make fails with a text that holds terminal
control sequences (colours, a screen clear), as some simulators' own errors do."""

import gymnasium as gym


class LoudFailingMakeEnv(gym.Env):
    def __init__(self):
        raise RuntimeError("\x1b[31mlicence server down\x1b[0m\x1b[2J")
