"""What the simulator tests share besides fixtures: reading the runner count, a trainer with a session, running a scenario."""

import asyncio
import contextlib

from support import MS

from localserver.driver import TrainerDriver
from localserver.pytest_plugin import TEST_API_KEY


def active_runners(sim):
    return sim.node.get_var("active_runners")


@contextlib.asynccontextmanager
async def trainer_session(server, num_runners=1, slots=None):
    """A trainer with an open session of ``num_runners`` runners and one worker assigned ``slots`` (all by default)."""
    async with TrainerDriver(server.url, TEST_API_KEY, timeout=10_000 * MS) as trainer:
        trainer.session_id = await trainer.open_session(num_runners)
        trainer.main = await trainer.worker(*(range(num_runners) if slots is None else slots))
        yield trainer


def run(coro):
    """Runs one trainer scenario on a fresh event loop of the test's thread."""
    return asyncio.run(coro)
