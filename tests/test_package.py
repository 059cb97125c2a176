"""The package as users get it: its version, and a wheel that installs with only its declared dependencies."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest
from support import MS, ROOT, RUNNING_FOLDER_VAR

import kestrix

# Modules that must be in every wheel (the package grows more as its parts are built).
CORE_MODULES = {
    "kestrix._internal.error_model",
    "kestrix._internal.console",
    "kestrix._internal.error_relay",
    "kestrix._internal.codec",
    "kestrix._internal.vorel_logger",
    "kestrix._internal.control_link",
    "kestrix._internal.relay_link",
    "kestrix._internal.transport",
    "kestrix._internal.node_core",
    "kestrix._internal.teardown",
    "kestrix._internal.bootstrap",
}

# Modules built on RLlib's own classes: they import only where the `rllib` extra (Ray) is installed.
RAY_MODULES = {"kestrix._internal.learner.proc.ray_worker", "kestrix._internal.learner.rllib_patch"}

# Imports every extension module of the installed package; prints their names as JSON, and
# the Ray-bound ones that failed for want of Ray.
IMPORT_ALL = textwrap.dedent(
    f"""
    import importlib, json, pathlib
    import kestrix
    root = pathlib.Path(kestrix.__file__).parent
    names, need_ray = [], []
    for so in sorted(root.rglob("*.so")):
        if so.name.startswith("lib"):
            continue  # the shared runtime library, not a module
        parts = so.relative_to(root).with_suffix("").with_suffix("").parts
        names.append(".".join(("kestrix",) + parts))
        try:
            importlib.import_module(names[-1])
        except ImportError as error:
            cause = error.__context__ or error.__cause__ or error
            if names[-1] not in {sorted(RAY_MODULES)!r} or getattr(cause, "name", "") != "ray":
                raise
            need_ray.append(names[-1])
    print(json.dumps([names, need_ray]))
    """
)


def test_version():
    """The package exposes its version."""
    assert kestrix.__version__


def run(args, timeout=120_000 * MS, **kw):
    """Runs a command in a process group of its own; its output is shown when it fails. Past `timeout` seconds the
    whole group is killed (a build's compilers with it) and the failure names the command and its bound."""
    args = [str(a) for a in args]
    with subprocess.Popen(
        args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True, **kw
    ) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            raise AssertionError(f"{args} did not end within {timeout:.0f} s\n{out[-4000:]}\n{err[-4000:]}") from None
    assert proc.returncode == 0, f"{args}\n{out[-4000:]}\n{err[-4000:]}"
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


# The wheel's build from a clean copy compiles every module where no compile can be taken from ccache: 341 s on two
# quiet cores unoptimised, 19 minutes optimised on two busy ones. Then a fresh venv installs the wheel's dependencies.
# KESTRIX_TEST_TIMEOUT_FACTOR stretches both bounds further.
BUILD_TIMEOUT = 1_200_000 * MS
INSTALL_TIMEOUT = 600_000 * MS

# The settings of `./dev build` that reach the compiler (its KESTRIX_BUILD_TESTS only adds modules), which the wheel's
# build uses where ccache serves: each compile then is one that build made, to the letter.
DEV_BUILD_SETTINGS = ["-Ccmake.define.KESTRIX_WERROR=ON"]
# Without ccache, the quickest full compile: what is checked here is what the wheel holds and needs, not its speed.
UNCACHED_SETTINGS = ["-Ccmake.build-type=Debug", "-Ccmake.define.CMAKE_CXX_FLAGS_DEBUG=-O0"]


def ccache_usable():
    """Whether ccache is installed and can write its cache (a compile through it fails otherwise)."""
    if not shutil.which("ccache"):
        return False
    found = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True, timeout=60_000 * MS)
    cache_dir = found.stdout.strip()
    if found.returncode != 0 or not cache_dir:
        return False
    try:
        os.makedirs(cache_dir, exist_ok=True)
    except OSError:
        return False
    return os.access(cache_dir, os.W_OK)


def build_settings(source):
    """The wheel build's environment (this process's, without PYTHONPATH) and its config settings. Where ccache is
    usable, `./dev build`'s: ccache as the compiler launcher, the copy's C++ folder as its base (as the tree's is that
    build's) and the copy's own build folder, so that every path a compile names is, below the base, the one that build
    named, and the compile is taken from the cache, not run again. Everything outside the base is named by the same
    absolute path in both builds: pybind11's and Python's headers, also from a .venv inside the tree (below a base
    at the tree's root, that build wrote them relative and this one absolute, and nothing matched)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if not env.get("CMAKE_CXX_COMPILER_LAUNCHER") and ccache_usable():
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache"
    if "ccache" not in env.get("CMAKE_CXX_COMPILER_LAUNCHER", ""):
        return env, UNCACHED_SETTINGS
    env["CCACHE_BASEDIR"] = str(source / "cpp")
    return env, DEV_BUILD_SETTINGS


@pytest.mark.slow
@pytest.mark.timeout(BUILD_TIMEOUT + 2 * INSTALL_TIMEOUT)
def test_wheel_installs_with_its_declared_dependencies(tmp_path):
    """A wheel built from a clean copy of the tree installs into a fresh venv with its declared dependencies only, and every module imports."""
    # Issue 9: the codec imports lz4 and gymnasium at load, and neither was declared.
    source = tmp_path / "source"
    shutil.copytree(
        ROOT,
        source,
        ignore=shutil.ignore_patterns(
            ".git", ".venv", "build", "dist", "__pycache__", ".pytest_cache", "*.so", "*.egg-info"
        ),
    )
    env, settings = build_settings(source)
    run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-q", "-w", tmp_path / "dist"]
        + settings
        + [source],
        env=env,
        timeout=BUILD_TIMEOUT,
    )
    wheel = next((tmp_path / "dist").glob("kestrix-*.whl"))

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", venv], env=env, timeout=120_000 * MS)
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", wheel], env=env, timeout=INSTALL_TIMEOUT)
    installed = {
        p["name"].lower()
        for p in json.loads(
            run([python, "-m", "pip", "list", "--format=json", "--disable-pip-version-check"], env=env).stdout
        )
    }
    assert "torch" not in installed  # nothing the package declares needs it
    names, need_ray = json.loads(run([python, "-c", IMPORT_ALL], env=env, cwd=tmp_path, timeout=120_000 * MS).stdout)
    assert CORE_MODULES <= set(names)
    assert set(need_ray) <= RAY_MODULES  # every other module imports without the optional frameworks

    # colorama before 0.4.6 has no just_fix_windows_console: the console still imports, and
    # FORCE_COLOR still colours output that goes to a pipe.
    run(
        [python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "colorama==0.4.5"],
        env=env,
        timeout=300_000 * MS,
    )
    shown = run(
        [python, "-c", "from kestrix._internal.console import good_news; good_news('coloured')"],
        env={**env, "FORCE_COLOR": "1"},
        cwd=tmp_path,
        timeout=120_000 * MS,
    )
    assert "\x1b[32mcoloured\x1b[0m" in shown.stdout and shown.stderr == ""


def test_suite_fails_without_the_test_modules(tmp_path):
    """A package installed without its test-only modules fails the test run at once; it never passes by skipping."""
    (tmp_path / "kx_hide_probe.py").write_text(
        textwrap.dedent(
            """
        import sys

        class HideProbe:
            def find_spec(self, name, path=None, target=None):
                if name == "kestrix._probe":
                    raise ModuleNotFoundError("No module named 'kestrix._probe'", name=name)

        sys.meta_path.insert(0, HideProbe())
        """
        )
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    env.pop(RUNNING_FOLDER_VAR, None)  # this run's tests are not the pass's own
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-p",
            "kx_hide_probe",
            "-q",
            "-p",
            "no:cacheprovider",
            os.path.join(ROOT, "tests", "codec", "test_frame_buffers.py"),
        ],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=120_000 * MS,
    )
    assert run.returncode not in (0, 5), run.stdout
    assert "installed without its test modules" in run.stdout + run.stderr
