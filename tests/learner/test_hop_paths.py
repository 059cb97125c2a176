"""Each side of the native paths (conftest.py) reaches every hop: on the native side a lone training thread drives its
own exchange, the relay reads and writes its frames natively (here and in the processes a test starts: simulators,
SubprocVecEnv children) and the DummyVecEnv bookkeeping is native; on the library side none of them is, whatever the
shell's settings.

With no session, the local server echoes a worker's relay messages: a caller's reply is the worker request itself.
"""

from support import MS, eventually, run_child

from kestrix._internal import relay_link
from kestrix._internal.learner import sb3_patch


def test_each_side_reaches_every_hop(hop_paths, make_gateway):
    """The side a test runs on is the side every hop takes."""
    native = hop_paths == "native"
    gateway = make_gateway(runners=(0,))
    assert gateway.request_process(0, "0", type="step", action=0)["action"] == {"0": 0}
    if native:
        eventually(lambda: gateway._lend.lent, timeout=2_000 * MS)
    for i in range(1, 4):
        assert gateway.request_process(0, "0", type="step", action=i)["action"] == {"0": i}
    assert (gateway._lend.answered == 3) is native
    assert relay_link.ws_fast_path_on() is native
    assert sb3_patch.native_bookkeeping_on() is native
    child = run_child("from kestrix._internal import relay_link; print(relay_link.ws_fast_path_on())")
    assert (child.returncode, child.stdout.strip()) == (0, str(native))
