"""An environment whose reset can hold its simulator: a CartPole that, reset with ``HOLD_SEED``, waits until the file its
``release`` keyword names exists (at most ``HOLD_LIMIT`` seconds), as an environment stuck in a call does."""

import os
import time

from gymnasium.envs.classic_control import CartPoleEnv

HOLD_SEED = 4242
#: The longest a held reset waits for its release: a test that never releases it still ends.
HOLD_LIMIT = 60.0


class HoldingCartPole(CartPoleEnv):
    def __init__(self, release="", **kwargs):
        super().__init__(**kwargs)
        self.release = release

    def reset(self, *, seed=None, options=None):
        if seed == HOLD_SEED:
            deadline = time.monotonic() + HOLD_LIMIT
            while not os.path.exists(self.release) and time.monotonic() < deadline:
                time.sleep(0.02)
        return super().reset(seed=seed, options=options)
