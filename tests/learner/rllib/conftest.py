"""The live RLlib tests' Ray sessions, held to what a machine of 2 cores and 8 GB running the whole suite has: both
passes of the suite may each hold one, beside the suite's other processes."""

import os

# Ray's memory monitor kills the newest worker once the machine as a whole is above 95 % of its memory: on a machine
# shared with other work, for memory these tests do not hold, failing a test that did nothing wrong. The tests bound
# their own memory instead (rllib_kit.RAY_INIT), and the kernel still guards the machine.
os.environ.setdefault("RAY_memory_monitor_refresh_ms", "0")
# No idle workers started ahead of need (one per CPU Ray is given, about 80 MB each): the env runners' actors start
# their own, and on 2 cores the prestart only competes with the test's start-up.
os.environ.setdefault("RAY_enable_worker_prestart", "0")
os.environ.setdefault("RAY_prestart_worker_first_driver", "0")
