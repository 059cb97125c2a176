"""Runs a program that ends once the command that started it has ended, however the command ended (Ctrl-C, a SIGKILL,
a crash): what keeps the examples' commands (the simulate command, the demo) from leaving processes running behind
them, each started in a session of its own, out of reach of the terminal's Ctrl-C and of a kill of the command's group.

The command makes a pipe and keeps its write end, the only one; each process it starts gets the read end, its number
in COMMAND_PIPE, and runs its program under this watch. Nothing is ever written: when the command ends, for whatever
reason, the kernel closes the write end, the read here sees the end of the pipe, and the process stops as its Ctrl-C
would stop it; one that has not ended STOP_TIMEOUT seconds later (an environment that never returns, a Ctrl-C
ignored) is ended there.

    python examples/command_watch.py "the local server" -m localserver --port 8765
    python examples/command_watch.py "simulator {pid}" examples/simulate.py

The first argument names the process in the two lines said when the command has gone ({pid}: its process id).
"""

import os
import runpy
import signal
import sys
import threading
import time

# The number of the process's read end of the command's pipe, and the name the process's lines give the command.
COMMAND_PIPE = "EXAMPLES_COMMAND_PIPE"
COMMAND_NAME = "EXAMPLES_COMMAND_NAME"
# Seconds a process gets to stop once its command has ended, before it is ended without its own clean-up.
STOP_TIMEOUT = float(os.environ.get("STOP_TIMEOUT", "30"))


def pipe_for_children(read_end, command):
    """The environment entries that hand a started process the read end and the command's name; the read end must
    also be passed to it (`pass_fds`), the write end never."""
    return {COMMAND_PIPE: str(read_end), COMMAND_NAME: command}


def watch_the_command(who):
    """From a thread: once the command named in the environment has ended, stop this process as its Ctrl-C would,
    and end it STOP_TIMEOUT seconds later if it is still running. `who` names this process in the two lines said
    then. Does nothing in a process no command handed a pipe; the entries are taken out of the environment, so that
    the processes this one starts are not taken for the command's own."""
    fd = os.environ.pop(COMMAND_PIPE, None)
    command = os.environ.pop(COMMAND_NAME, "the command")
    if fd is None:
        return
    fd = int(fd)

    def say(text):
        try:
            print(f"{who}: {text}", flush=True)
        except (OSError, ValueError):  # the output went with the command: the stop goes on without it
            pass

    def watch():
        while True:
            try:
                if not os.read(fd, 1):
                    break
            except InterruptedError:
                continue
        say(f"{command} has ended; stopping")
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(STOP_TIMEOUT)
        say(f"did not stop within {STOP_TIMEOUT:g} s; ending it")
        os._exit(1)

    threading.Thread(target=watch, name="command-watch", daemon=True).start()


def main():
    """`command_watch.py WHO -m MODULE [args]` or `command_watch.py WHO SCRIPT [args]`: the module or script run as
    `python -m MODULE` or `python SCRIPT` would run it, in this process, under the watch."""
    if len(sys.argv) < 3 or (sys.argv[2] == "-m" and len(sys.argv) < 4):
        raise SystemExit(f"usage: {sys.argv[0]} WHO (-m MODULE | SCRIPT) [ARGS...]")
    who = sys.argv[1].replace("{pid}", str(os.getpid()))
    if not STOP_TIMEOUT > 0:
        raise SystemExit(f"STOP_TIMEOUT must be a number of seconds above 0, not {STOP_TIMEOUT}")
    watch_the_command(who)
    if sys.argv[2] == "-m":
        module = sys.argv[3]
        sys.argv = [module, *sys.argv[4:]]
        sys.path[0] = os.getcwd()  # as `python -m MODULE` sets it
        runpy.run_module(module, run_name="__main__", alter_sys=True)
    else:
        script = sys.argv[2]
        sys.argv = sys.argv[2:]
        sys.path[0] = os.path.dirname(os.path.abspath(script))  # as `python SCRIPT` sets it
        runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
