"""The env runner: its request planner, and a real runner serving a trainer through the local server."""

import asyncio
import contextlib
import os
import sys
import time
import types

import env_samples
import gymnasium as gym
import numpy as np
import pytest
from sim_kit import active_runners, run, trainer_session
from support import MS, eventually

from kestrix._internal import codec, relay_link
from kestrix._internal import error_model as em
from kestrix._internal.environment import runner_link
from kestrix._internal.environment.runner_link import EnvRunner, _plan_request, create_runner
from kestrix._internal.transport import Communicator, ConnectionPolicy
from localserver import constants as C
from localserver.packing import decode, encode
from localserver.pytest_plugin import TEST_API_KEY


def open_runner_peers(server, *, open_only=True):
    return [
        p
        for p in server.peers
        if p.role == C.ROLE_RUNNER_RELAY
        and C.KIND_OPEN_RUNNER in p.promotions
        and not (open_only and p.closed.is_set())
    ]


# --- the planner -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "request_, plan",
    [
        (
            {"type": "step", "actions": {"a": 1}, "relay_ref": "worker-1", "ref": "0", "rid": "x/0"},
            {"kind": "step", "args": ({"a": 1}, None), "kwargs": {}, "rid": "x/0", "refusal": None},
        ),
        (
            {"type": "step", "actions": {"a": 1}, "np_random": {"a": {"bit_generator": "PCG64"}}},
            {"kind": "step", "args": ({"a": 1}, {"a": {"bit_generator": "PCG64"}}), "refusal": None},
        ),
        (
            {"type": "reset", "seeds": {"a": 1}},
            {"kind": "reset", "args": ({"a": 1}, None, None), "kwargs": {}, "rid": None, "refusal": None},
        ),
        ({"type": "close"}, {"kind": "close", "args": (None,), "kwargs": {}, "rid": None, "refusal": None}),
        (
            {"type": "make", "env_ids": {"a": "X"}, "framework": "gym", "extra": 1, "relay_ref": "server"},
            {
                "kind": "make",
                "args": ({"a": "X"},),
                "kwargs": {"framework": "gym", "extra": 1},
                "rid": None,
                "refusal": None,
            },
        ),
        (
            {"type": "make_vec", "env_ids": {"a": "X"}, "num_envs": {"a": 2}},
            {"kind": "make_vec", "args": ({"a": "X"}, {"a": 2}), "kwargs": {}, "rid": None, "refusal": None},
        ),
        (
            {"type": "clear", "keys": "ignored"},
            {"kind": "clear", "args": (), "kwargs": {}, "rid": None, "refusal": None},
        ),
        ({"type": "make"}, {"kind": "make", "refusal": "a make request needs env_ids"}),
        (
            {"type": "make_vec", "env_ids": {}},
            {"kind": "make_vec", "refusal": "a make_vec request needs env_ids and num_envs"},
        ),
        (
            {"type": "make", "env_ids": {}, 3: "x"},
            {"kind": "make", "refusal": "a make request entry must have a text key, got 3"},
        ),
        ({"type": "dance"}, {"kind": None, "type": "dance", "refusal": "no env runner operation is called 'dance'"}),
        ({"actions": {}}, {"kind": None, "type": None}),
        ({"notice_code": 4400, "reason": "x"}, {"kind": "notice"}),
        ([1, 2], {"kind": None, "refusal": "a runner request must be a map, got list"}),
    ],
)
def test_planner(request_, plan):
    """One request becomes one call: its kind, positional and keyword arguments, request id, or why not."""
    got = _plan_request(request_)
    assert {k: got[k] for k in plan} == plan


def test_planner_consumes_transport_entries():
    """The planner removes what is not an argument, so make never receives relay_ref, ref, rid or type."""
    request = {"type": "make", "env_ids": {"a": "X"}, "relay_ref": "r", "ref": "0", "rid": "q", "entry_point": None}
    _plan_request(request)
    assert request == {"entry_point": None}


# --- remote environments stepped beside local ones ----------------------------------------------------------


def same(remote, local):
    """Values equal after the wire: arrays by dtype and content, tuples arriving as lists."""
    if isinstance(local, dict):
        assert set(remote) == set(local)
        for key in local:
            same(remote[key], local[key])
    elif isinstance(local, (tuple, list)):
        assert len(remote) == len(local)
        for r, want in zip(remote, local):
            same(r, want)
    elif isinstance(local, np.ndarray):
        assert isinstance(remote, np.ndarray) and remote.dtype == local.dtype
        np.testing.assert_array_equal(remote, local)
    else:
        assert remote == local


class Agents:
    """The local twin of a remote multi-agent group: one gymnasium env per agent, agent i seeded seed + i."""

    def __init__(self, env_id, n):
        self.envs = [gym.make(env_id) for _ in range(n)]
        self.terminated, self.truncated = set(), set()

    def reset(self, seed):
        self.terminated, self.truncated = set(), set()
        results = [env.reset(seed=seed + i) for i, env in enumerate(self.envs)]
        return {str(i): r[0] for i, r in enumerate(results)}, {str(i): r[1] for i, r in enumerate(results)}

    def step(self, actions):
        results = {aid: self.envs[int(aid)].step(a) for aid, a in actions.items()}
        obs, rewards, terminated, truncated, infos = ({aid: r[k] for aid, r in results.items()} for k in range(5))
        self.terminated |= {aid for aid, done in terminated.items() if done}
        self.truncated |= {aid for aid, done in truncated.items() if done}
        terminated["__all__"] = len(self.terminated | self.truncated) == len(self.envs)
        truncated["__all__"] = len(self.truncated) == len(self.envs)
        return obs, rewards, terminated, truncated, infos

    def close(self):
        for env in self.envs:
            env.close()


CASES = {
    "cartpole": dict(kind="make", env_id="CartPole-v1", local=lambda: gym.make("CartPole-v1"), action=lambda i: i % 2),
    "pendulum": dict(
        kind="make",
        env_id="Pendulum-v1",
        local=lambda: gym.make("Pendulum-v1"),
        action=lambda i: np.array([np.sin(i)], np.float32),
    ),
    "dict_tuple": dict(
        kind="make",
        env_id=env_samples.DICT_TUPLE_ID,
        local=lambda: gym.make(env_samples.DICT_TUPLE_ID),
        action=lambda i: {"move": i % 3, "force": np.array([0.5, -0.25 * i], np.float32)},
    ),
    "vector": dict(
        kind="make_vec",
        env_id="CartPole-v1",
        num_envs=3,
        local=lambda: gym.make_vec("CartPole-v1", 3),
        action=lambda i: np.array([i % 2, 1, 0]),
    ),
    "multi_agent": dict(
        kind="make_vec",
        env_id="CartPole-v1",
        num_envs=2,
        framework="ray",
        local=lambda: Agents("CartPole-v1", 2),
        action=lambda i: {"0": i % 2, "1": 1 - i % 2},
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_remote_environment_steps_like_a_local_one(local_server, simulator, case):
    """make, reset, step and close through the server give what the same environment gives locally, seed for seed."""
    spec = CASES[case]
    simulator()
    local = spec["local"]()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            fields = dict(env_id={"k": spec["env_id"]}, framework={"k": spec.get("framework", "gym")}, runner_index=0)
            if spec["kind"] == "make_vec":
                fields["num_envs"] = {"k": spec["num_envs"]}
            made = await worker.request(spec["kind"], **fields)
            assert made["type"] == spec["kind"] and made["runner_id"].startswith("runner-")
            # The spaces, and the environment's plain metadata, render_mode and code's releases where it has any.
            assert set(made["k"]) - {"metadata", "render_mode", "releases"} == {"observation_space", "action_space"}
            reset = await worker.request("reset", runner_index=0, seeds={"k": 5}, reset_options={"k": None})
            obs = local.reset(seed=5)[0]
            same(reset["k"]["obs"], obs)
            for i in range(25):
                action = spec["action"](i)
                step = await worker.request("step", runner_index=0, action={"k": action})
                expected = local.step(action)
                for name, value in zip(("obs", "reward", "terminated", "truncated"), expected):
                    if isinstance(value, np.ndarray) and value.dtype != np.float32 and name != "obs":
                        np.testing.assert_array_equal(step["k"][name], value)
                    elif name == "reward" and not isinstance(value, (dict, np.ndarray)):
                        assert step["k"][name] == pytest.approx(float(value))
                    else:
                        same(step["k"][name], value)
            for kind in ("observation_space", "action_space"):
                spaces = await worker.request(kind, runner_index=0)
                assert spaces["type"] == kind
                assert codec.space_from_dict(spaces["spaces"]["k"]) == codec.space_from_dict(made["k"][kind])
            closed = await worker.request("close", runner_index=0, env_numbers=["k"])
            assert (closed["outcome"], closed["note"]) == ("closed", "closed env keys ['k']")
            again = await worker.request("close", runner_index=0, env_numbers=["k", "never-made"])
            assert (again["outcome"], again["note"]) == ("not_open", "env keys not open: ['k', 'never-made']")
            await worker.request(spec["kind"], **fields)
            some = await worker.request("close", runner_index=0, env_numbers=["k", "never-made"])
            assert (some["outcome"], some["note"]) == ("closed", "closed env keys ['k']; not open: ['never-made']")
            await worker.request(spec["kind"], **fields)
            closed_all = await worker.request("close", runner_index=0)
            assert closed_all["outcome"] == "closed"
            assert (await worker.request("observation_space", runner_index=0))["spaces"] == {}

    run(scenario())
    local.close()


def test_repeated_request_id_acts_once(local_server, simulator):
    """A request sent again with its request id is answered from the kept reply: the environment steps once."""
    simulator()
    local = gym.make("CartPole-v1")
    local.reset(seed=2)

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            await worker.request("reset", runner_index=0, seeds={"k": 2})
            rid = worker.new_rid()
            first = await worker.request("step", runner_index=0, action={"k": 1}, rid=rid)
            again = await worker.request("step", runner_index=0, action={"k": 1}, rid=rid)
            assert first["rid"] == again["rid"] == rid
            np.testing.assert_array_equal(first["k"]["obs"], again["k"]["obs"])
            after = await worker.request("step", runner_index=0, action={"k": 0})
            local.step(1)
            np.testing.assert_array_equal(after["k"]["obs"], local.step(0)[0])

    run(scenario())


@pytest.fixture
def met(monkeypatch):
    """The kinds of the requests a runner's request loop meets, in order (those served where the relay reads them
    never reach it)."""
    kinds = []
    receive = Communicator.receive

    async def counted_receive(self, *args, **kwargs):
        got = await receive(self, *args, **kwargs)
        if self.label == runner_link.KIND_OPEN_RUNNER and isinstance(got, dict):
            kinds.append(got.get("type"))
        return got

    monkeypatch.setattr(Communicator, "receive", counted_receive)
    return kinds


@pytest.mark.parametrize("fast", [True, False], ids=["fast-path", "library-path"])
def test_steps_and_resets_are_served_where_the_relay_reads_them(local_server, simulator, monkeypatch, met, fast):
    """With the relay's fast path on, resets and steps are answered without waking the runner's request loop (it
    meets make and close alone); with it off the loop meets every request. The replies are the same either way."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1" if fast else "0")
    simulator()
    local = gym.make("CartPole-v1")

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            reset = await worker.request("reset", runner_index=0, seeds={"k": 3})
            same(reset["k"]["obs"], local.reset(seed=3)[0])
            for i in range(20):
                rid = worker.new_rid()
                step = await worker.request("step", runner_index=0, action={"k": i % 2}, rid=rid)
                assert step["type"] == "step" and step["rid"] == rid and step["runner_id"].startswith("runner-")
                obs, reward, terminated, truncated, _ = local.step(i % 2)
                same(step["k"]["obs"], obs)
                assert (step["k"]["reward"], step["k"]["terminated"], step["k"]["truncated"]) == (
                    reward,
                    terminated,
                    truncated,
                )
                if terminated or truncated:
                    break
            closed = await worker.request("close", runner_index=0)
            assert closed["outcome"] == "closed"
            return i + 1

    steps = run(scenario())
    assert met == (["make", "close"] if fast else ["make", "reset"] + ["step"] * steps + ["close"])


@pytest.mark.parametrize("fast", [True, False], ids=["fast-path", "library-path"])
def test_a_console_whose_reader_has_gone_ends_no_request(local_server, simulator, monkeypatch, fast):
    """The simulator's standard output is a pipe whose reader has gone (`simulate.py | head` ended, the demo that read
    it killed): the progress lines due after that (requests 10 and 100, a step and a make) are dropped and the runner
    serves on, on either path (regression: the first raised BrokenPipeError and ended the runner: the step failed with
    "runner ... not connected", and the simulator served nothing more)."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1" if fast else "0")
    read_end, write_end = os.pipe()
    os.close(read_end)
    gone = open(write_end, "w")  # every write that reaches the pipe fails with EPIPE
    sim = simulator()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})  # request 1: its line shown
            sys.stdout = gone
            kinds, over = [], True
            for count in range(2, 102):
                if count == 100:
                    reply = await worker.request("make", runner_index=0, env_id={"j": "CartPole-v1"})
                elif over:
                    reply, over = await worker.request("reset", runner_index=0, seeds={"k": count}), False
                else:
                    reply = await worker.request("step", runner_index=0, action={"k": count % 2})
                assert C.NOTICE_CODE_KEY not in reply and "error" not in reply, (count, reply)
                if reply["type"] == "step":
                    over = reply["k"]["terminated"] or reply["k"]["truncated"]
                kinds.append(reply["type"])
            return kinds

    saved = sys.stdout
    try:
        kinds = run(scenario())
    finally:
        sys.stdout = saved
        with contextlib.suppress(BrokenPipeError):  # its unwritten lines, flushed on closing
            gone.close()
    assert (kinds[8], kinds[98]) == ("step", "make")  # requests 10 and 100
    assert active_runners(sim) == 1


def test_a_reply_that_cannot_be_written_at_once_is_sent_by_the_loop(local_server, simulator, monkeypatch, met):
    """A step served where the relay reads it whose reply cannot be written straight away (here the fast path is
    turned off under it) is sent by the request loop from the stored reply: the environment steps once."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1")
    simulator()
    local = gym.make("CartPole-v1")
    local.reset(seed=4)

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            await worker.request("reset", runner_index=0, seeds={"k": 4})
            first = await worker.request("step", runner_index=0, action={"k": 1})
            monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "0")
            second = await worker.request("step", runner_index=0, action={"k": 0})
            third = await worker.request("step", runner_index=0, action={"k": 1})
            return first, second, third

    replies = run(scenario())
    for reply, action in zip(replies, (1, 0, 1)):
        same(reply["k"]["obs"], local.step(action)[0])
    assert met == ["make", "step", "step"]  # the second step met as a request sent again, the third as a request


@pytest.mark.parametrize("replaced", ["send_relay on VorelRelay", "send on the runner's Communicator"])
def test_a_replaced_reply_path_carries_every_reply(local_server, simulator, monkeypatch, replaced):
    """A send_relay put on VorelRelay in place of its own, or a send put on a runner's own Communicator in place of
    its class's, is what every reply goes through, steps included: the relay's native serving of steps stands
    aside."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1")
    sent = []

    def counted(original):
        async def counted_send(self, data):
            if isinstance(data, dict) and data.get("runner_id"):
                sent.append(data.get("type"))
            return await original(self, data)

        return counted_send

    if replaced.startswith("send_relay"):
        monkeypatch.setattr(relay_link.VorelRelay, "send_relay", counted(relay_link.VorelRelay.send_relay))
    else:
        open_, counted_send = Communicator.open, counted(Communicator.send)

        async def open_with_counted_send(self):
            if self.label == runner_link.KIND_OPEN_RUNNER:
                self.send = types.MethodType(counted_send, self)  # the instance's own: the class keeps its send
            return await open_(self)

        monkeypatch.setattr(Communicator, "open", open_with_counted_send)
    simulator()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            await worker.request("reset", runner_index=0, seeds={"k": 4})
            for _ in range(3):
                await worker.request("step", runner_index=0, action={"k": 1})

    run(scenario())
    assert sent == ["make", "reset", "step", "step", "step"]


def served_clears(server):
    """How many clears the server's runners have answered."""
    return sum(
        1
        for p in open_runner_peers(server, open_only=False)
        for m in p.messages
        if codec.unpack_response(m.packed).get("type") == "clear"
    )


@pytest.mark.parametrize("fast", [True, False], ids=["fast-path", "library-path"])
def test_requests_naming_environments_the_server_cleared_are_answered_as_lost(
    local_server, simulator, monkeypatch, fast
):
    """A worker connection gone for longer than the release grace has its runner cleared by the server: the step sent
    again under its request id once the worker is back, and every later step or reset of those environments, is
    answered with the cleared reason in place of results, never the missing key's error. Environments made again
    serve, and a key never made still fails as the caller's."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1" if fast else "0")
    simulator()
    local_server.settings.release_grace = 50 * MS
    cleared = "the runner's environments were cleared while the connection was down"

    async def scenario():
        async with trainer_session(local_server) as trainer:
            made = await trainer.main.request("make", runner_index=0, env_id={"k": "CartPole-v1", "j": "CartPole-v1"})
            await trainer.main.request("reset", runner_index=0, seeds={"k": 1, "j": 2})
            rid = trainer.main.new_rid()
            await trainer.main.send({"type": "step", "runner_index": 0, "action": {"k": 1}, "rid": rid})
            await trainer.main.close()  # before the reply: the worker is down past the grace
            await asyncio.to_thread(eventually, lambda: served_clears(local_server) == 1)
            worker = await trainer.worker(0)
            for request in (
                dict(kind="step", action={"k": 1}, rid=rid),
                dict(kind="step", action={"k": 0, "j": 1}),
                dict(kind="reset", seeds={"j": 3}),
            ):
                lost = await worker.request(request.pop("kind"), runner_index=0, **request)
                assert lost["reason"] == cleared and "error" not in lost and "k" not in lost, lost
                assert lost["runner_id"] == made["runner_id"]
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            await worker.request("reset", runner_index=0, seeds={"k": 1})
            again = await worker.request("step", runner_index=0, action={"k": 1})
            assert set(again["k"]) == {"obs", "reward", "terminated", "truncated", "info"}
            never = await worker.request("step", runner_index=0, action={"never-made": 1})
            assert never["error"]["exception"] == "KeyError" and "reason" not in never

    run(scenario())


@pytest.mark.parametrize("fast", [True, False], ids=["fast-path", "library-path"])
def test_a_failure_after_a_request_is_counted_ends_the_runner_on_either_path(
    local_server, simulator, monkeypatch, capsys, fast
):
    """A failure once a step has been counted (here its progress line, failing once) ends the runner as a failure of
    its request loop does, whether the relay's fast path or the loop took the step: the step gets no reply and is
    neither counted nor served again, and the runner stops with the failure."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1" if fast else "0")
    failed_at = []

    def progress_failing_once(self, msg):
        if msg.get("type") == "step" and not failed_at:
            failed_at.append(self.request_count)
            raise RuntimeError("the progress line failed")

    ended = []
    communicate = EnvRunner.communicate

    async def recorded_communicate(self):
        try:
            return await communicate(self)
        except Exception as failure:
            ended.append(failure)
            raise

    monkeypatch.setattr(EnvRunner, "_maybe_log_progress", progress_failing_once)
    monkeypatch.setattr(EnvRunner, "communicate", recorded_communicate)
    sim = simulator()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await asyncio.to_thread(eventually, lambda: active_runners(sim) == 1)
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            tracking.extend(t for name, t in dict(sim.node.tasks).items() if name.startswith("session:"))
            await worker.request("reset", runner_index=0, seeds={"k": 1})
            gone = await worker.request("step", runner_index=0, action={"k": 1})
            assert gone.get(C.NOTICE_CODE_KEY) == C.NOTICE_CODE, gone
            await asyncio.to_thread(eventually, lambda: active_runners(sim) == 0)

    tracking = []
    run(scenario())
    # The session's tracking task ends with the failure, which was printed: asyncio must not log it again as
    # "Task exception was never retrieved" when the task is freed.
    [task] = tracking
    eventually(task.done)
    assert not task._log_traceback
    assert failed_at == [3]  # make, reset, then the step: counted once
    [failure] = ended
    assert isinstance(failure, em.VorelException) and failure.title == "Env runner failed"
    assert repr(failure.__context__) == "RuntimeError('the progress line failed')"
    assert capsys.readouterr().out.count("stopped: ") == 1


def test_failed_request_is_answered_reported_and_printed(local_server, simulator, capsys):
    """A failing request gets an error reply (kind, exception, text, last frames), one report and one line; serving goes on."""
    simulator()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            await worker.request("reset", runner_index=0, seeds={"k": 1})
            failed = await worker.request("step", runner_index=0, action={"nope": 1})
            assert failed["type"] == "step" and failed["rid"]
            error = failed["error"]
            assert error["kind"] == "step" and error["exception"] == "KeyError" and "nope" in error["message"]
            assert error["traceback"].count('File "') <= 3
            unknown = await worker.request("make", runner_index=0, env_id={"u": "NoSuchEnv-v0"})
            assert unknown["error"]["exception"] == "EnvRunnerEnvCreationError"
            assert "NoSuchEnv-v0" in unknown["error"]["message"] and "NameNotFound" in unknown["error"]["message"]
            ok = await worker.request("step", runner_index=0, action={"k": 1})
            assert "error" not in ok and ok["k"]["reward"] == 1.0
            return failed["runner_id"]

    runner_id = run(scenario())
    out = capsys.readouterr().out
    assert out.count("step failed on runner " + runner_id) == 1 and out.count("make failed on runner") == 1
    reports = [f for p in open_runner_peers(local_server, open_only=False) for f in p.frames("report")]
    assert [r.data["event"] for r in reports] == ["request_failed", "request_failed"]


@pytest.mark.parametrize(
    "message, shown",
    [
        ("the pole \x1b[2Jbroke\x07 here\r", "ValueError: the pole [2Jbroke here"),
        ("x" * 100_000, "ValueError: " + "x" * 20),
    ],
    ids=["control characters", "a long message"],
)
def test_an_environments_traceback_is_shown_under_its_line(local_server, simulator, capsys, message, shown):
    """The trainer's error says the simulator's console shows the traceback: it shows the reply's last frames under
    the failure's line, the environment's own text stripped of control characters and bounded."""
    simulator()
    gym.register("KxRaisingStep-v0", entry_point=env_samples.RaisingStepEnv, kwargs={"message": message})

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": "KxRaisingStep-v0"})
            await worker.request("reset", runner_index=0, seeds={"k": 1})
            failed = await worker.request("step", runner_index=0, action={"k": 1})
            assert failed["error"]["exception"] == "ValueError"

    try:
        run(scenario())
    finally:
        gym.registry.pop("KxRaisingStep-v0", None)
    seen = []

    def printed():  # the line is printed once the reply has gone
        captured = capsys.readouterr()
        seen.append(captured.out + captured.err)
        return "step failed on runner" in "".join(seen)

    eventually(printed)
    out = "".join(seen)
    block = out[out.index("kestrix env runner: step failed on runner") :]
    block = block[: block.rindex(shown) + len(shown)]
    assert "Traceback (most recent call last):" in block and "in step" in block and "raise ValueError" in block
    assert not any(c in out for c in "\x1b\x07\r") and len(block) < 6000, block


@pytest.mark.parametrize("fast", [True, False], ids=["fast-path", "library-path"])
def test_a_reply_the_codec_cannot_carry_is_answered_with_an_error_naming_the_value(
    local_server, simulator, monkeypatch, capsys, fast
):
    """A step whose info the codec cannot carry (a set, a frozenset map key, a cycle, a 70-bit int) is answered at once
    with a TypeError naming the info key and the value's type, reported and printed; the runner keeps serving, and
    the same request sent again gets the same answer."""
    monkeypatch.setenv(relay_link.WS_FAST_PATH_VAR, "1" if fast else "0")
    simulator()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"k": env_samples.INFO_ID})
            await worker.request("reset", runner_index=0, seeds={"k": 0})
            errors = []
            for action in (1, 2, 3, 4):
                rid = worker.new_rid()
                failed = await worker.request("step", runner_index=0, action={"k": action}, rid=rid)
                again = await worker.request("step", runner_index=0, action={"k": action}, rid=rid)
                assert failed["error"] == again["error"] and failed["rid"] == rid
                errors.append(failed["error"])
                ok = await worker.request("step", runner_index=0, action={"k": 0})
                assert ok["k"]["info"] == {"t": 1}
            return errors

    errors = run(scenario())
    assert all(e["kind"] == "step" and e["exception"] == "TypeError" for e in errors)
    assert errors[0]["message"] == "env 'k': info['seen'] holds a value of type set that the wire codec cannot carry"
    assert errors[1]["message"].startswith("env 'k': info['stats'] has the key frozenset({1, 2}) of type frozenset")
    # A cycle is named where the search for it stops.
    assert errors[2]["message"].startswith("env 'k': info['trail'][1]['loop'][0]")
    assert "holds a value of type list" in errors[2]["message"] and "recursion limit" in errors[2]["message"]
    assert errors[3]["message"].startswith("env 'k': info['count'] holds a value of type int")
    assert "MessagePack integers range" in errors[3]["message"]
    assert capsys.readouterr().out.count("TypeError: env 'k': info[") == 4


@pytest.mark.parametrize(
    "request_, setting",
    [
        (dict(kind="make", env_id={"k": "Evil-v0"}, entry_points={"k": "os:system"}), "KESTRIX_ALLOWED_ENTRY_POINTS"),
        (dict(kind="make", env_id={"k": "os:system"}), "KESTRIX_ALLOWED_ENTRY_POINTS"),
        (dict(kind="make_vec", env_id={"k": "CartPole-v1"}, num_envs={"k": 9}), "KESTRIX_MAX_NUM_ENVS"),
        (dict(kind="make", env_id={str(i): "CartPole-v1" for i in range(5)}), "KESTRIX_MAX_ENVS_PER_RUNNER"),
        (
            dict(kind="make", env_id={"k": "FrozenLake-v1"}, make_options={"k": {"desc": ["F" * 100] * 100}}),
            "KESTRIX_MAX_MAKE_OPTIONS_BYTES",
        ),
    ],
)
def test_refused_requests_name_the_setting_and_serving_goes_on(local_server, simulator, request_, setting):
    """A request the simulator's settings refuse gets an error reply naming the setting; the runner keeps serving."""
    simulator(max_num_envs=8, max_envs_per_runner=4, max_make_options_bytes=4096)
    fields = dict(request_)
    kind = fields.pop("kind")

    async def scenario():
        async with trainer_session(local_server) as trainer:
            refused = await trainer.main.request(kind, runner_index=0, **fields)
            assert setting in refused["error"]["message"]
            made = await trainer.main.request("make", runner_index=0, env_id={"ok": "CartPole-v1"})
            assert "error" not in made

    run(scenario())


def test_failing_close_does_not_poison_the_runner(local_server, simulator):
    """A close that raises is answered with its error, yet every environment is closed and the next close is clean."""
    simulator()
    env_samples.FailingCloseEnv.closes.clear()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            await worker.request("make", runner_index=0, env_id={"f": env_samples.FAILING_CLOSE_ID, "c": "CartPole-v1"})
            failed = await worker.request("close", runner_index=0)
            assert failed["error"]["exception"] == "RuntimeError"
            assert "error" not in await worker.request("close", runner_index=0)
            remade = await worker.request("make", runner_index=0, env_id={"f": "Pendulum-v1"})
            assert "error" not in remade

    run(scenario())
    assert len(env_samples.FailingCloseEnv.closes) == 1


def test_unknown_kind_is_answered_and_ends_the_runner(local_server, simulator):
    """A kind no operation serves is answered with an error and reported; that runner ends, the others serve on."""
    sim = simulator()

    async def scenario():
        async with trainer_session(local_server, num_runners=2) as trainer:
            worker = trainer.main
            await asyncio.to_thread(eventually, lambda: active_runners(sim) == 2)  # the count is set as runners open
            # The server refuses a kind no worker sends; the runner's own rule is met by a request it sends itself.
            runner = next(link.peer for (_, slot), link in local_server.pairing.links.items() if slot == 0)
            await asyncio.wrap_future(
                local_server.submit(
                    local_server.send_relay(runner, encode({"type": "dance", C.RELAY_REF_KEY: C.SERVER_RELAY_REF}))
                )
            )
            refused = await asyncio.to_thread(
                eventually,
                lambda: next(
                    (m for m in map(lambda m: decode(m.packed), list(runner.messages)) if m.get("type") == "dance"),
                    None,
                ),
            )
            assert refused["error"]["kind"] == "dance" and "dance" in refused["error"]["message"]
            await asyncio.to_thread(eventually, lambda: active_runners(sim) == 1)
            gone = await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            assert gone[C.NOTICE_CODE_KEY] == C.NOTICE_CODE
            assert "error" not in await worker.request("make", runner_index=1, env_id={"k": "CartPole-v1"})

    run(scenario())
    reports = [f.data for p in open_runner_peers(local_server, open_only=False) for f in p.frames("report")]
    assert any(
        r["event"] == "unknown_kind" and r["text"].startswith("env runner received a request of unknown kind dance: {")
        for r in reports
    )


def test_relay_notice_is_consumed(local_server, simulator):
    """A relay notice the server sends a runner is answered by the relay and never served as a request."""
    simulator()

    async def scenario():
        async with trainer_session(local_server) as trainer:
            worker = trainer.main
            made = await worker.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            runner = open_runner_peers(local_server)[0]
            local_server.call(local_server.relay_notice(runner, reason="testing"))
            await asyncio.to_thread(eventually, lambda: runner.frames(C.KIND_NOTICE_ANSWER))
            again = await worker.request("reset", runner_index=0, seeds={"k": 1})
            assert "error" not in again and again["runner_id"] == made["runner_id"]

    run(scenario())


def test_idle_runner_waits_past_the_request_time_limit(local_server, simulator, monkeypatch):
    """A runner with nothing to do waits without a time limit: no reconnection, the same runner id afterwards."""
    simulator()
    monkeypatch.setattr(codec.Timeouts, "request_timeout", 100 * MS)

    async def scenario():
        async with trainer_session(local_server) as trainer:
            made = await trainer.main.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            await asyncio.sleep(500 * MS)
            later = await trainer.main.request("reset", runner_index=0, seeds={"k": 1})
            assert later["runner_id"] == made["runner_id"]

    run(scenario())
    assert len(open_runner_peers(local_server, open_only=False)) == 1


def test_ended_frame_stream_reopens_with_back_off_and_gives_up(local_server, simulator, fast_retry):
    """A relay closed normally is reopened after the policy's pause, never at once; after its attempts the runner ends."""
    sim = simulator()

    async def close_every_runner_connection():
        index = 0
        while True:
            peer = await local_server.wait_peer(
                role=C.ROLE_RUNNER_RELAY, promoted=C.KIND_OPEN_RUNNER, index=index, timeout=None
            )
            while not any(C.KIND_OPEN_RUNNER in str(frame) for frame in peer.sent):  # granted, then closed
                await asyncio.sleep(5 * MS)
            await peer.close()
            index += 1

    async def scenario():
        async with trainer_session(local_server) as trainer:
            await trainer.main.request("make", runner_index=0, env_id={"k": "CartPole-v1"})
            started = time.monotonic()
            closer = local_server.submit(close_every_runner_connection())
            try:
                await asyncio.to_thread(eventually, lambda: active_runners(sim) == 0)
            finally:
                closer.cancel()
            return time.monotonic() - started

    elapsed = run(scenario())
    # The first connection and one reopening per attempt, each after its pause; nothing more.
    assert len(open_runner_peers(local_server, open_only=False)) == 1 + fast_retry.max_attempts
    assert elapsed >= sum(fast_retry.compute_delay(n) for n in range(1, fast_retry.max_attempts + 1)) * 0.9


def test_failed_promotion_closes_the_dialled_relay(local_server, host_settings):
    """A relay whose open_runner is not granted is closed at once, attempt after attempt."""
    local_server.faults.roles = {C.ROLE_RUNNER_RELAY}
    local_server.faults.omit_keys[C.KIND_OPEN_RUNNER] = ["runner_id"]

    async def scenario():
        policy = ConnectionPolicy(max_attempts=2, base_delay=10 * MS, max_delay=10 * MS, jitter=0.0)
        with pytest.raises(em.VorelException):
            await create_runner(
                url=local_server.url,
                api_key=TEST_API_KEY,
                simulator_id="simulator-x",
                session_ref="session-x",
                index=0,
                retry=policy,
            )
        await asyncio.to_thread(eventually, lambda: not open_runner_peers(local_server))
        return [p.ws.close_code for p in open_runner_peers(local_server, open_only=False)]

    # Closed by the runner with a closing handshake, not dropped and left to the garbage collector.
    assert run(scenario()) == [1000, 1000]


def test_shutdown_closes_the_relay_even_when_an_environment_cannot_close(local_server, host_settings):
    """shutdown closes the relay whatever the environments do, raises the close failure, and runs once."""

    async def scenario():
        runner = await create_runner(
            url=local_server.url, api_key=TEST_API_KEY, simulator_id="simulator-x", session_ref="session-x", index=3
        )
        assert runner.runner_id.startswith("runner-") and runner.link_id.startswith("link-")
        runner.make({"f": env_samples.FAILING_CLOSE_ID})
        with pytest.raises(em.VorelException):
            await runner.shutdown()
        assert runner.comm.sock is None and runner.envs.env_by_key == {}
        await asyncio.to_thread(eventually, lambda: not open_runner_peers(local_server))
        await runner.shutdown()  # once only

    run(scenario())
    promotion = local_server.peers[0].frames(C.KIND_OPEN_RUNNER)[0]
    assert (promotion.get("simulator_id"), promotion.get("session_ref"), promotion.get("index")) == (
        "simulator-x",
        "session-x",
        3,
    )


def test_runner_never_opened_shuts_down_quietly(host_settings):
    """A runner built but never opened has no ids; shutting it down (twice, or by async with) is harmless."""

    async def scenario():
        async with EnvRunner("ws://127.0.0.1:9/ws", TEST_API_KEY, "s", "r", 0, retry=None) as runner:
            assert runner.comm.policy is runner_link.DEFAULT_RETRY
            assert (runner.link_id, runner.runner_id, runner.shutdown_started) == (None, None, False)
        assert runner.shutdown_started
        await runner.shutdown()

    run(scenario())


def test_progress_lines_are_spaced_geometrically(host_settings, capsys, monkeypatch):
    """Progress lines come at counts 1, f, f², ... and stop, with a closing text, once the count reaches the cap."""

    async def scenario():
        runner = EnvRunner("ws://127.0.0.1:9/ws", TEST_API_KEY, "s", "r", 0)
        runner.runner_id = "runner-\x1b[2Jx"
        runner.log_factor, runner.log_cap = 3, 20
        for n in range(1, 30):
            if runner.request_count < runner.log_cap:
                runner.request_count += 1
                runner._maybe_log_progress({"type": "make" if n == 1 else "step", "env_ids": {"a": "X"}})
        await runner.shutdown()
        return runner

    runner = run(scenario())
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("#")[1].split(" ")[0] for line in lines] == ["1", "3", "9"]
    assert lines[0] == "kestrix env runner: request #1 is make for env ids {'a': 'X'} on runner runner-[2Jx"
    assert lines[1] == "kestrix env runner: request #3 is step on runner runner-[2Jx"
    assert lines[-1] == "kestrix env runner: request #9 is step on runner runner-[2Jx (no further progress lines)"
    assert runner.request_count == 20
