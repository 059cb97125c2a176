"""A converted failure of a remote environment is also an instance of the remote exception's class, where the
trainer holds that class (a built-in exception, one of gymnasium's errors), and says what failed in its notes."""

import pickle
import traceback

import gymnasium as gym
import pytest
from support import run_child

from kestrix._internal import error_model as em
from kestrix._internal import error_relay as er

FIXED = "A kestrix operation failed; see the exception's title, summary, hint and full_message."


# The remote exception's own message, as its str() read on the simulator.
OWN = "Box2D is not installed, you can install it by run `pip install swig`"


def converted(remote_type, text="the remote environment raised it", own=OWN):
    """What a wrapper makes of a runner's error that names ``remote_type`` as the class that started it."""
    failure = em.EnvMakeError(text)
    failure.kestrix_remote_type = remote_type
    failure.kestrix_remote_message = own
    return er.create_exception(failure, "function", "make")


@pytest.mark.parametrize(
    "remote_type, also",
    [
        ("NameNotFound", gym.error.NameNotFound),
        ("DependencyNotInstalled", gym.error.DependencyNotInstalled),
        ("ModuleNotFoundError", ImportError),
        ("KeyError", KeyError),
        ("ValueError", ValueError),
    ],
)
def test_a_remote_class_the_trainer_holds_is_caught_by_its_own_except(remote_type, also):
    """The converted error is a VorelException and the remote class at once; it reads as that class reads locally
    (its str() is the remote exception's own message, a KeyError's not quoted again), while its title, summary and
    hint are the conversion's; without a remote message it keeps the fixed text."""
    plain = er.create_exception(em.EnvMakeError("the remote environment raised it"), "function", "make")
    exc = converted(remote_type)
    assert isinstance(exc, em.VorelException) and isinstance(exc, also)
    assert type(exc).__name__ == f"VorelException[{remote_type}]"
    assert str(exc) == f"{exc}" == OWN and exc.args == (OWN,)
    assert str(converted(remote_type, own=None)) == FIXED
    assert (exc.title, exc.summary, exc.hint, exc.full_message) == (
        plain.title,
        plain.summary,
        plain.hint,
        plain.full_message,
    )
    assert converted(remote_type).__class__ is type(exc)  # one class per remote class


@pytest.mark.parametrize(
    "remote_type",
    [
        None,
        "TimeoutError",
        "ConnectionResetError",
        "OSError",
        "EOFError",
        "StopIteration",  # the package's own flow
        "KeyboardInterrupt",
        "SystemExit",  # not failures
        "UnicodeDecodeError",  # wants arguments of its own
        "print",
        "Warning_",
        "os.system",
        "gymnasium.error.Error",
        "x" * 200,
        3,  # no class the trainer holds by it
        "EnvStepError",  # kestrix's own names are not remote classes
    ],
)
def test_a_remote_name_without_a_fitting_class_gives_the_plain_converted_error(remote_type):
    exc = converted(remote_type)
    assert type(exc) is em.VorelException and str(exc) == FIXED


def test_notes_say_what_failed_and_travel_with_the_error():
    """The summary and hint are notes that a traceback prints under the fixed text; pickling, a copy as
    AsyncVectorEnv re-raises it (``type(e)(e)``) and a report keep them."""
    exc = converted("NameNotFound")
    summary, hint = exc.summary, exc.hint
    shown = "".join(traceback.format_exception(exc))
    assert f"{exc.title}. {summary}" in shown and hint in shown
    for again in [pickle.loads(pickle.dumps(exc, protocol)) for protocol in (2, pickle.HIGHEST_PROTOCOL)] + [
        type(exc)(exc)
    ]:
        assert type(again) is type(exc) and again.__notes__ == exc.__notes__
        assert (again.title, again.hint, str(again)) == (exc.title, exc.hint, OWN)
    er.report_exception(exc, lambda *a: None)
    assert exc.summary is None and summary in exc.__notes__[0]


def test_a_process_that_never_made_the_class_unpickles_it():
    """The class pickles by reference: a fresh interpreter makes it again by its name."""
    data = pickle.dumps(converted("DependencyNotInstalled"))
    child = run_child(
        """
        import pickle, sys
        import gymnasium as gym
        exc = pickle.loads(bytes.fromhex(sys.argv[1]))
        assert isinstance(exc, gym.error.DependencyNotInstalled), type(exc).__mro__
        print(type(exc).__name__, exc, exc.__notes__[0])
        """,
        args=(data.hex(),),
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith(f"VorelException[DependencyNotInstalled] {OWN} ")


def test_an_unknown_attribute_of_the_module_is_still_an_attribute_error():
    for name in ("nothing_here", "VorelException[]", "VorelException[StopIteration]", "VorelException[os.system]"):
        with pytest.raises(AttributeError):
            getattr(er, name)
