"""The exception tree, the converted exception and the exception map."""

import copy
import pickle
import subprocess
import sys
import textwrap

import pytest
from support import MS

from kestrix._internal import error_model as em

MODULE = "kestrix._internal.error_model"

# The tree in creation order: (class, base). Names letter for letter, misspellings included.
TREE = [
    ("KestrixError", "Exception"),
    ("KestrixAuthError", "KestrixError"),
    *[
        (n, "KestrixAuthError")
        for n in (
            "NoApiKeyError",
            "InvalidApiKeyError",
            "ApiKeyExpiredError",
            "DataCreditExhaustedError",
            "SessionDeniedError",
        )
    ],
    ("KestrixConfigError", "KestrixError"),
    *[
        (n, "KestrixConfigError")
        for n in (
            "InvalidFrameworkError",
            "EnvNotFoundError",
            "InvalidNumWorkersError",
            "InvalidNumEnvRunnersError",
            "UnknownOptionError",
            "DuplicateOptionError",
        )
    ],
    ("KestrixDepencyError", "KestrixError"),
    *[
        (n, "KestrixDepencyError")
        for n in (
            "UnsupportedPythonVersionError",
            "GymnasiumMissingError",
            "SB3MissingError",
            "RLLibMissingError",
            "CleanRLMissingError",
            "PettingZooMissingError",
            "MLAgentsMissingError",
            "KestrixVersionError",
            "KestrixVersionMissingErorr",
            "GymnasiumVersionError",
            "SB3VersionError",
            "RLLibVersionError",
            "RLLibraryMissingError",
            "GymnasiumPatchError",
            "StableBaselines3PatchError",
            "RayRLlibPatchError",
        )
    ],
    ("KestrixNetworkError", "KestrixError"),
    *[
        (n, "KestrixNetworkError")
        for n in (
            "ServerUnreachableError",
            "GlobalRedirectionError",
            "SimulatorSessionOpenError",
            "TrainerSessionOpenError",
            "ServerReachFailedError",
            "ServerListenFailedError",
            "SessionConnectionLostError",
            "RelayConnectionLostError",
            "RelayReconnectionFailError",
            "VorelRelayTimeoutError",
            "WorkerRelayTimeoutError",
            "EnvRunnerRelayTimeoutError",
        )
    ],
    ("KestrixRuntimeError", "KestrixError"),
    *[
        (n, "KestrixRuntimeError")
        for n in (
            "SimulatorStartupError",
            "SimulatorCrashedError",
            "SimulatorSessionCrashedError",
            "TrainerStartupError",
            "TrainerCrashedError",
            "TrainerSessionCrashedError",
            "WorkerStartupError",
            "GymWorkerStartupError",
            "RayWorkerStartupError",
            "EnvRunnerStartupError",
            "WorkerCrashedError",
            "GymWorkerCrashedError",
            "RayWorkerCrashedError",
            "PettingZooWorkerCrashedError",
            "PettingZooWorkerStartupError",
            "EnvRunnerCrashedError",
        )
    ],
    # A refused result loses its environment as a crashed runner does: the one class a level deeper.
    ("EnvResultRefusedError", "EnvRunnerCrashedError"),
    *[
        (n, "KestrixRuntimeError")
        for n in (
            "EnvRunnerEnvCreationError",
            "EnvMakeError",
            "EnvStepError",
            "EnvResetError",
            "EnvCloseError",
            "EnvObservationSpaceError",
            "EnvActionSpaceError",
            "ShutdownSetupError",
            "ShutdownCrashedError",
        )
    ],
    ("KestrixQuotaError", "KestrixError"),
    *[
        (n, "KestrixQuotaError")
        for n in ("SimulatorLimitExceededError", "WorkerLimitExceededError", "EnvRunnerLimitExceededError")
    ],
    ("KestrixUnknownError", "KestrixError"),
]

# The map's own order: leaves before their group, PettingZooWorkerStartupError moved up.
MAP_ORDER = (
    [n for n, b in TREE if b == "KestrixAuthError"]
    + ["KestrixAuthError"]
    + [n for n, b in TREE if b == "KestrixConfigError"]
    + ["KestrixConfigError"]
    + [n for n, b in TREE if b == "KestrixDepencyError"]
    + ["KestrixDepencyError"]
    + [n for n, b in TREE if b == "KestrixNetworkError"]
    + ["KestrixNetworkError"]
    + [
        "SimulatorStartupError",
        "SimulatorCrashedError",
        "SimulatorSessionCrashedError",
        "TrainerStartupError",
        "TrainerCrashedError",
        "TrainerSessionCrashedError",
        "WorkerStartupError",
        "GymWorkerStartupError",
        "RayWorkerStartupError",
        "PettingZooWorkerStartupError",
        "EnvRunnerStartupError",
        "WorkerCrashedError",
        "GymWorkerCrashedError",
        "RayWorkerCrashedError",
        "PettingZooWorkerCrashedError",
        "EnvResultRefusedError",
        "EnvRunnerCrashedError",
        "EnvRunnerEnvCreationError",
        "EnvMakeError",
        "EnvStepError",
        "EnvResetError",
        "EnvCloseError",
        "EnvObservationSpaceError",
        "EnvActionSpaceError",
        "ShutdownSetupError",
        "ShutdownCrashedError",
        "KestrixRuntimeError",
    ]
    + [n for n, b in TREE if b == "KestrixQuotaError"]
    + ["KestrixQuotaError"]
    + ["KestrixUnknownError"]
)

DASHBOARD_HINTS = MAP_ORDER[:7] + MAP_ORDER[70:74]
REPOSITORY_HINTS = ["UnsupportedPythonVersionError", "KestrixUnknownError"]


def test_tree_matches_its_table():
    """The 76 classes have their names, bases, module, empty bodies and creation order."""
    assert len(TREE) == 76
    for name, base in TREE:
        cls = getattr(em, name)
        assert cls.__bases__ == ((Exception,) if base == "Exception" else (getattr(em, base),))
        assert (cls.__module__, cls.__qualname__, cls.__name__) == (MODULE, name, name)
        assert cls.__doc__ is None
        assert set(vars(cls)) <= {"__module__", "__doc__", "__dict__", "__weakref__"}
        assert type(cls) is type
        # Direct subclasses are listed in creation order; leaves have none.
        own = [c.__name__ for c in cls.__subclasses__() if c.__module__ == MODULE]
        assert own == [n for n, b in TREE if b == name]


def test_tree_keeps_siblings_apart():
    """Look-alike classes are siblings, not subclasses, and VorelException stands outside."""
    assert not issubclass(em.GymWorkerStartupError, em.WorkerStartupError)
    assert not issubclass(em.GymWorkerCrashedError, em.WorkerCrashedError)
    assert not issubclass(em.RayWorkerCrashedError, em.WorkerCrashedError)
    assert not issubclass(em.RLLibraryMissingError, em.RLLibMissingError)
    assert not issubclass(em.KestrixUnknownError, em.KestrixRuntimeError)
    assert em.VorelException.__bases__ == (Exception,)
    assert not issubclass(em.VorelException, em.KestrixError)
    assert not any(issubclass(getattr(em, n), em.VorelException) for n, _ in TREE)


@pytest.mark.parametrize("args, text", [((), ""), (("lost",), "lost"), (("a", 2), "('a', 2)")])
def test_tree_classes_behave_like_exception(args, text):
    """Tree classes keep any arguments and print like Exception."""
    exc = em.EnvStepError(*args)
    assert exc.args == args and str(exc) == text
    assert repr(exc) == "EnvStepError" + repr(Exception(*args))[len("Exception") :]
    with pytest.raises(em.KestrixRuntimeError):
        raise exc


def test_vorel_exception_fields():
    """VorelException stores its four texts in order, starts pending, and has one fixed str()."""
    a = em.VorelException("t", "s", "h", "f")
    b = em.VorelException(title="T", summary="S", hint="H", full_message="F", context=42)
    assert list(vars(a).items()) == [
        ("title", "t"),
        ("summary", "s"),
        ("hint", "h"),
        ("pending_report", True),
        ("full_message", "f"),
        ("context", None),
    ]
    assert (b.title, b.summary, b.hint, b.full_message, b.context) == ("T", "S", "H", "F", 42)
    assert str(a) == str(b) and a.args == b.args and len(a.args) == 1 and a.args[0] == str(a)
    assert isinstance(a, Exception) and not isinstance(a, em.KestrixError)


@pytest.mark.parametrize(
    "clone",
    [
        lambda e: pickle.loads(pickle.dumps(e)),
        copy.copy,
        copy.deepcopy,
    ],
    ids=["pickle", "copy", "deepcopy"],
)
def test_vorel_exception_survives_pickling_and_copying(clone):
    """A VorelException is rebuilt intact, reported state included, so it crosses processes."""
    exc = em.VorelException("t", "s", "h", "f", context={"k": 1})
    exc.pending_report, exc.summary, exc.full_message = False, None, None
    again = clone(exc)
    assert type(again) is em.VorelException
    assert vars(again) == vars(exc)
    assert again.args == exc.args


def _pickled(e):
    return pickle.loads(pickle.dumps(e))


@pytest.mark.parametrize("name", ["VorelException", *[n for n, _ in TREE]])
def test_every_class_is_built_from_one_message_and_keeps_it(name):
    """gymnasium's AsyncVectorEnv re-raises a subprocess's error as type(error)(error): every class is built from
    one message and keeps its text, through pickling too."""
    cls = getattr(em, name)
    exc = cls("some text")
    assert str(exc) == "some text"
    again = _pickled(exc)
    assert type(again) is cls and str(again) == "some text"


def test_vorel_exception_rebuilt_from_itself_reads_its_explanation():
    """VorelException(converted) is a copy whose text is the explanation the console line gives (title, hint),
    with every field kept, also after pickling; a reported one keeps its cleared fields."""
    exc = em.VorelException(
        "Environment step failed", "Stepping failed.", "The environment raised ValueError: x.", "full", context=7
    )
    exc.marker = "kept"
    for source in (exc, _pickled(exc)):
        again = type(source)(source)
        assert str(again) == "Environment step failed. The environment raised ValueError: x."
        assert vars(again) == vars(exc)
        twice = _pickled(again)
        assert str(twice) == str(again) and vars(twice) == vars(exc)
    exc.pending_report, exc.summary, exc.full_message = False, None, None
    assert vars(em.VorelException(exc)) == vars(exc)


def test_map_order_and_texts():
    """The map lists 75 classes in its fixed order, then gym and Ray when importable, KestrixError last."""
    keys = list(em._EXCEPTION_MAP)
    assert [k.__name__ for k in keys[:75]] == MAP_ORDER
    extras = []
    if hasattr(em, "gym"):
        extras.append(em.gym.error.Error)
    if hasattr(em, "ray"):
        extras.append(em.ray.exceptions.RayError)
    assert keys[75:] == extras + [em.KestrixError]
    for texts in em._EXCEPTION_MAP.values():
        assert isinstance(texts, tuple) and len(texts) == 3 and all(isinstance(t, str) and t for t in texts)


def test_map_hints_embed_reserved_addresses():
    """Address hints end with their address; the dependency hint names the repository first."""
    for url in (em._DASHBOARD_URL, em._REPOSITORY_URL):
        host = url.split("/")[2]
        assert host.endswith(".example")  # RFC 2606: never a real site
    hint = {k.__name__: v[2] for k, v in em._EXCEPTION_MAP.items()}
    assert all(hint[n].endswith(em._DASHBOARD_URL) for n in DASHBOARD_HINTS)
    assert all(hint[n].endswith(em._REPOSITORY_URL) for n in REPOSITORY_HINTS)
    dep = hint["KestrixDepencyError"]
    assert em._REPOSITORY_URL in dep and em._DASHBOARD_URL in dep
    assert dep.index(em._REPOSITORY_URL) < dep.index(em._DASHBOARD_URL)
    assert not dep.endswith(em._DASHBOARD_URL)


class SubStep(em.EnvStepError):
    pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def texts(cls):
    return em._EXCEPTION_MAP[cls]


@pytest.mark.parametrize(
    "value, entry, appended",
    [
        (em.EnvStepError("lost"), em.EnvStepError, "lost"),
        (em.EnvStepError(), em.EnvStepError, None),
        (em.KestrixRuntimeError("x"), em.KestrixRuntimeError, "x"),
        (SubStep("y"), em.EnvStepError, "y"),
        (em.KestrixError(), em.KestrixError, None),
        (ValueError(), em.KestrixError, ""),
        (ValueError("bad"), em.KestrixError, "bad"),
        (em.KestrixUnknownError("u"), em.KestrixUnknownError, "u"),
        (3, em.KestrixError, "3"),
        ("text", em.KestrixError, "text"),
        (em.EnvStepError, em.KestrixError, str(em.EnvStepError)),
        (em.VorelException("t", "s", "h", "f"), em.KestrixError, str(em.VorelException("t", "s", "h", "f"))),
    ],
)
def test_determine_exception(value, entry, appended):
    """The first matching entry's texts come back, the value's text wrapped onto the hint."""
    title, summary, hint = texts(entry)
    got = em.determine_exception(value)
    if appended is None:
        assert got == (title, summary, hint)
    else:
        assert got[:2] == (title, summary)
        assert got[2].startswith(hint) and got[2] != hint
        detail = got[2][len(hint) :]
        assert appended in detail
        # The same opening and closing texts wrap every appended message.
        assert (
            detail.replace(appended, "", 1) == em.determine_exception(ValueError())[2][len(texts(em.KestrixError)[2]) :]
        )


def _carrying(headline, hint):
    exc = em.EnvStepError("the remote environment raised ValueError: bad")
    exc.kestrix_headline, exc.kestrix_hint = headline, hint
    return exc


@pytest.mark.parametrize(
    "exc, title_tail, own_hint",
    [
        (
            _carrying("the environment raised ValueError: bad", "Its own error."),
            ": the environment raised ValueError: bad",
            "Its own error.",
        ),
        (_carrying(None, "Only a hint."), "", "Only a hint."),
        (_carrying("", 7), "", None),  # an empty or non-text override is no override
    ],
)
def test_determine_exception_takes_the_raise_sites_own_headline_and_hint(exc, title_tail, own_hint):
    """An exception that carries its own headline and hint gets them: the headline after the entry's title, the hint
    in place of the entry's; its own text is still appended."""
    title, summary, hint = texts(em.EnvStepError)
    got = em.determine_exception(exc)
    assert got[:2] == (title + title_tail, summary)
    assert got[2] == (own_hint or hint) + " (details: the remote environment raised ValueError: bad)"


def test_an_own_hint_that_is_the_exceptions_text_is_said_once():
    """A server's refusal that names its cause carries it as its text and its hint: the hint leads with the cause
    and does not repeat it as details."""
    cause = "simulator simulator-01ab has not answered for 6 s: one of its environments' calls may be holding it"
    exc = em.TrainerSessionOpenError(cause)
    exc.kestrix_hint = cause
    assert em.determine_exception(exc)[2] == cause


def test_determine_exception_gym_entry():
    """A gymnasium error gets the gym entry, not the fallback."""
    if not hasattr(em, "gym"):
        pytest.skip("gymnasium is not importable")
    gym_error = em.gym.error.Error
    assert em.determine_exception(gym_error("g"))[0] == em._EXCEPTION_MAP[gym_error][0]


def test_determine_exception_text_failure_propagates():
    """An object whose text conversion raises makes the lookup raise that error."""
    with pytest.raises(RuntimeError, match="no text"):
        em.determine_exception(BadStr())


def test_map_without_frameworks():
    """Without gym and Ray the map has 76 entries, KestrixError 76th, and import still succeeds."""
    script = textwrap.dedent("""
        import sys
        for name in ("gymnasium", "gym", "ray"):
            sys.modules[name] = None  # makes the import fail with ImportError
        from kestrix._internal import error_model as em
        keys = list(em._EXCEPTION_MAP)
        print(len(keys), keys[-1].__name__, hasattr(em, "gym"), hasattr(em, "ray"))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60_000 * MS)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["76", "KestrixError", "False", "False"]
