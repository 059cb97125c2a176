"""Request translation, splitting and joining, runner binding and simulator choice, without sockets."""

import msgpack
import numpy as np
import pytest

from kestrix._internal import codec
from localserver.packing import SEND_AS_TEXT_BELOW, PackError, decode, encode, encode_to_send, pack, unpack
from localserver.routing import RouteError, RunnerCall, join, split
from localserver.sessions import Session, Sessions, SimulatorOffer

ARRAY = msgpack.ExtType(0, b"\x00\x01\x02\x03")  # how a NumPy array travels; the server never opens it


def slot_by_number(key):
    return int(key)


@pytest.mark.parametrize(
    ("worker", "runner"),
    [
        (
            {"type": "step", "action": {"0": ARRAY, "1": 2}, "runner_index": 1},
            {"type": "step", "actions": {"0": ARRAY, "1": 2}},
        ),
        (
            {"type": "reset", "seeds": {"3": 7}, "reset_options": {"3": None}, "runner_index": 0},
            {"type": "reset", "seeds": {"3": 7}, "options": {"3": None}},
        ),
        (
            {
                "type": "make",
                "framework": {"0": "gym"},
                "env_id": {"0": "CartPole-v1"},
                "make_options": {"0": {"a": 1}},
                "entry_points": {"0": None},
                "runner_index": 2,
            },
            {
                "type": "make",
                "framework": {"0": "gym"},
                "env_ids": {"0": "CartPole-v1"},
                "env_option": {"0": {"a": 1}},
                "entry_point": {"0": None},
            },
        ),
        (
            {
                "type": "make_vec",
                "framework": {"4": "gym"},
                "env_id": {"4": "X-v0"},
                "num_envs": {"4": 3},
                "entry_points": {"4": "pkg:Env"},
                "runner_index": 0,
            },
            {
                "type": "make_vec",
                "framework": {"4": "gym"},
                "env_ids": {"4": "X-v0"},
                "num_envs": {"4": 3},
                "entry_point": {"4": "pkg:Env"},
            },
        ),
        (
            {"type": "close", "env_numbers": ["1", "2", "5"], "runner_index": 1},
            {"type": "close", "keys": ["1", "2", "5"]},
        ),
    ],
    ids=["step", "reset", "make", "make_vec", "close"],
)
def test_thread_worker_request_goes_whole_to_its_runner_in_runner_texts(worker, runner):
    """A request naming runner_index goes to that one runner with renamed keys, relay_ref added, runner_index dropped."""
    calls = split({**worker, "rid": "ab-3"}, slot_by_number, relay_ref="worker-1")
    slot = worker["runner_index"]
    assert calls == [RunnerCall(slot, {**runner, "relay_ref": "worker-1", "rid": f"ab-3/{slot}"})]
    assert list(calls[0].request)[0] == "type"


def test_process_worker_request_is_split_per_runner_id():
    """Maps keyed by runner id become one request per runner, each with its own entries; worker_id stays behind."""
    request = {
        "type": "make_vec",
        "framework": {"7": "gym", "9": "gym"},
        "env_count": {"7": 2, "9": 3},
        "env_id": {"7": "A-v0", "9": "B-v0"},
        "entry_point": {"7": None, "9": None},
        "worker_id": 7,
    }
    slots = {"7": 0, "9": 1}
    calls = split(request, slots.__getitem__, relay_ref="worker-4")
    assert calls == [
        RunnerCall(
            0,
            {
                "type": "make_vec",
                "framework": {"7": "gym"},
                "num_envs": {"7": 2},
                "env_ids": {"7": "A-v0"},
                "entry_point": {"7": None},
                "relay_ref": "worker-4",
            },
        ),
        RunnerCall(
            1,
            {
                "type": "make_vec",
                "framework": {"9": "gym"},
                "num_envs": {"9": 3},
                "env_ids": {"9": "B-v0"},
                "entry_point": {"9": None},
                "relay_ref": "worker-4",
            },
        ),
    ]
    step = split({"type": "step", "action": {"9": ARRAY}, "seed": {"9": 1}, "rid": "x"}, slots.__getitem__, "w")
    assert step == [
        RunnerCall(1, {"type": "step", "actions": {"9": ARRAY}, "seeds": {"9": 1}, "relay_ref": "w", "rid": "x/1"})
    ]


@pytest.mark.parametrize(
    "request_",
    [
        {"type": "step"},
        {"type": "step", "action": 3},
        {"type": "step", "action": {}},
        {"type": "step", "runner_index": 5},
    ],
    ids=["no-runner", "not-a-map", "empty-map", "unknown-slot"],
)
def test_requests_naming_no_deliverable_runner_are_refused(request_):
    """No runner_index and no map keyed by runner, or a runner the worker may not address: RouteError."""

    def slot_of(key):
        raise RouteError(f"runner {key!r} is not assigned")

    with pytest.raises(RouteError):
        split(request_, slot_of, "w")


def test_join_merges_shares_and_restores_the_worker_rid():
    """The joined reply holds every runner's shares, the kind and the worker's rid; runner bookkeeping is left out."""
    a = {
        "0": {"obs": ARRAY, "reward": 1.0},
        "type": "step",
        "runner_id": "runner-a",
        "seq": 4,
        "rid": "q/0",
        "ref": "0",
    }
    b = {"1": {"obs": ARRAY, "reward": 0.5}, "type": "step", "runner_id": "runner-b", "seq": 9, "rid": "q/1"}
    assert join("step", "q", [a, b]) == {"0": a["0"], "1": b["1"], "type": "step", "rid": "q"}
    assert join("step", None, [a]) == {"0": a["0"], "type": "step", "runner_id": "runner-a"}


def test_packing_round_trips_and_refuses_what_it_cannot_read():
    """Packed text keeps maps, bytes and extension values; bad base64, an oversize body and broken LZ4 are refused."""
    value = {"type": "step", "actions": {"0": ARRAY}, "blob": b"\xff\x00", 3: [1.5, None, True]}
    assert unpack(pack(value)) == value
    oversize = pack({"x": "a" * 5000})
    for bad, cap in [("not base64!", 2**20), (oversize, 1000), ("AAAAAAAA", 2**20), (pack([1])[:-4] + "AAAA", 2**20)]:
        with pytest.raises(PackError):
            unpack(bad, cap)


def test_routed_packing_keeps_arrays_byte_for_byte_and_keeps_the_caps(monkeypatch):
    """The codec form hands arrays and extension values on unchanged; oversize, over-many and unreadable texts are refused."""
    value = {
        "type": "step",
        "actions": {"0": np.arange(12, dtype=np.float32).reshape(3, 4)},
        "ext": ARRAY,
        3: [1.5, None],
    }
    packed = codec.pack_request(value)
    assert encode(decode(packed)) == packed
    assert decode(pack({"e": msgpack.ExtType(5, b"zz")})) == {"e": msgpack.ExtType(5, b"zz")}
    many = codec.pack_request({"x": list(range(100))})
    monkeypatch.setattr(codec, "MAX_UNPACKED_OBJECTS", 50)
    for bad, cap in [
        ("not base64!", 2**20),
        (pack({"x": "a" * 5000}), 1000),
        ("AAAAAAAA", 2**20),
        (pack([1])[:-4] + "AAAA", 2**20),
        (many, 2**20),
    ]:
        with pytest.raises(PackError):
            decode(bad, cap)


@pytest.mark.parametrize("size,kind", [(10, str), (SEND_AS_TEXT_BELOW, bytes), (300_000, bytes)])
def test_replies_to_send_are_the_packed_text_as_bytes_when_long(size, kind):
    """A reply to be written out is the packed text of encode: ASCII bytes from the codec when long, str when short."""
    value = {"type": "step", "rid": "r/0", "obs": np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8)}
    sent, packed = encode_to_send(value), encode(value)
    assert type(sent) is (str if len(packed) < SEND_AS_TEXT_BELOW else bytes) is kind
    assert sent == (packed if kind is str else packed.encode("ascii"))


def test_runner_ids_bind_to_slots_once():
    """An id that is a free slot's number takes that slot; other ids take the lowest free one; rebinding is stable."""
    session = Session("session-1", 0, "trainer-1", "w", "simulator-1", 3)
    assert [session.bind(k) for k in ["2", "rllib-7", "2", "0", "9", "x"]] == [2, 0, 2, 1, None, None]
    ref = session.shares[0].runner_ref
    assert [session.open_slot(ref, "simulator-1", i) for i in [0, 3, -1, "1", True]] == [0, None, None, 1, None]
    assert session.open_slot(ref, "simulator-2", 2) is None and not session.complete
    assert session.open_slot(session.worker_ref, "simulator-1", 2) is None
    session.open_slot(ref, "simulator-1", 2)
    assert session.complete


@pytest.mark.parametrize(
    ("offers", "count", "placed"),
    [
        # Each runner goes where the most are free, the first such simulator on a tie.
        ([("a", 4, 1), ("b", 4, 0), ("c", 2, 0)], 1, {"b": 1}),
        ([("a", 4, 1), ("b", 4, 0), ("c", 2, 0)], 4, {"b": 2, "a": 2}),
        ([("a", 4, 1), ("b", 4, 0), ("c", 2, 0)], 9, {"b": 4, "a": 3, "c": 2}),
        ([("a", 4, 1), ("b", 4, 0), ("c", 2, 0)], 10, None),  # 9 free over all three
        ([("a", 8, 0), ("b", 2, 0)], 4, {"a": 4}),  # one with room to spare takes all while it has most free
        ([("only", 8, 0)], 8, {"only": 8}),
        ([(f"s{i}", 1, 0) for i in range(8)], 8, {f"s{i}": 1 for i in range(8)}),
        ([("a", 2, 5), ("b", 3, 0)], 3, {"b": 3}),  # a report above the limit leaves nothing free, not less
        ([], 1, None),
    ],
    ids=["one", "spread", "all", "short", "roomy", "single", "eight-of-one", "over-reported", "none"],
)
def test_placement_spreads_runners_where_most_are_free(offers, count, placed):
    assert Sessions().choose(count, [SimulatorOffer(*offer) for offer in offers]) == placed


@pytest.mark.parametrize(
    ("offer", "staying", "leaving", "freed", "held", "free"),
    [
        (("a", 4, 0), 0, 0, 0, 0, 4),
        (("a", 4, 1), 0, 0, 0, 1, 3),  # a runner it reports that this server placed no session for is held
        (("a", 4, 0), 3, 0, 0, 3, 1),  # what this server placed counts before the simulator reports it
        (("a", 4, 3), 2, 0, 0, 3, 1),  # the larger of the two
        (("a", 2, 5), 0, 0, 0, 5, 0),  # a report above the limit leaves nothing free, not less
        (("a", 4, 3), 1, 2, 0, 3, 1),  # a departed trainer's session holds its runners until it ends...
        (("a", 4, 3), 1, 2, 2, 1, 3),  # ...and is free once its runners are counted on their way out
        (("a", 4, 4), 0, 0, 3, 1, 3),  # runners of ended sessions it still reports, on their way out
    ],
    ids=["idle", "reported", "placed", "larger", "over-reported", "departed", "departed-freed", "ending"],
)
def test_free_runners_are_counted_one_way(offer, staying, leaving, freed, held, free):
    """A simulator's held and free runners: its report against this server's placed sessions, less the runners on
    their way out; the one count that placement, its refusal and its wait for runners being freed all use."""
    sessions = Sessions()
    for trainer, count in (("here", staying), ("gone", leaving)):
        if count:
            sessions.add(Session(f"s-{trainer}", 0, trainer, "w", "a", count))
    offer = SimulatorOffer(*offer)
    # The wait for runners being freed counts only the sessions whose trainer stays; placement counts them all.
    only_staying = (lambda s: s.trainer_id == "here") if freed else None
    assert (sessions.held_on(offer, freed, only_staying), sessions.free_on(offer, freed, only_staying)) == (held, free)


def test_spread_session_slots_and_worker_lookup():
    """Each simulator's share fills consecutive slots under its own runner reference, counts against that simulator
    only, and ends with the session; a worker finds a session by its worker reference only."""
    sessions = Sessions()
    offers = [SimulatorOffer("a", 4, 1), SimulatorOffer("b", 4, 0), SimulatorOffer("c", 2, 0)]
    sessions.add(Session("s1", 0, "t", "w1", {"b": 3, "c": 1}, 4))
    assert (sessions.runners_on("b"), sessions.runners_on("c")) == (3, 1)
    assert sessions.choose(3, offers) == {"a": 3}  # what this server placed counts before the simulators report it
    sessions.add(Session("s2", 1, "t", "w1", "a", 1))
    first = sessions.get("s1")
    on_b, on_c = first.shares
    assert (on_b.simulator_id, on_b.first, on_b.count, on_c.simulator_id, on_c.first, on_c.count) == (
        "b",
        0,
        3,
        "c",
        3,
        1,
    )
    assert len({on_b.runner_ref, on_c.runner_ref, first.worker_ref}) == 3
    assert all(ref.startswith("s1-") for ref in (on_b.runner_ref, on_c.runner_ref, first.worker_ref))
    assert sessions.by_runner_ref(on_c.runner_ref) is first is sessions.by_runner_ref(on_b.runner_ref)
    # A runner fills a slot of its own simulator's share only, numbered from 0 on its simulator.
    assert first.open_slot(on_c.runner_ref, "c", 0) == 3
    assert [first.open_slot(on_c.runner_ref, "b", 0), first.open_slot(on_b.runner_ref, "c", 0)] == [None, None]
    assert [first.open_slot(on_c.runner_ref, "c", 1), first.open_slot(on_b.runner_ref, "b", 3)] == [None, None]
    assert [first.open_slot(on_b.runner_ref, "b", i) for i in range(3)] == [0, 1, 2] and first.complete
    assert sessions.for_worker(0, first.worker_ref) is first
    assert sessions.for_worker(1, first.worker_ref) is None  # another account
    # The worker id, the session id and the runner references name no session for a worker.
    names = ("w1", "s1", on_b.runner_ref, on_c.runner_ref, None, 3)
    assert [sessions.for_worker(0, name) for name in names] == [None] * 6
    sessions.end("s1")
    assert sessions.ended(on_b.runner_ref) and sessions.ended(on_c.runner_ref) and not sessions.ended("s1")
    assert sessions.for_worker(0, first.worker_ref) is None and sessions.by_runner_ref(on_c.runner_ref) is None
    assert sessions.runners_on("b") == 0 and sessions.runners_on("a") == 1
