"""Run the local coordination server in the foreground: ``python -m localserver --port 8765``."""

from __future__ import annotations

import argparse
import asyncio
import errno
import logging
import os
import sys

from kestrix._internal.event_loops import new_event_loop

from .allocator import keep_message_buffers
from .constants import DEFAULT_KEY_ENV
from .registry import Grants
from .server import LocalServer
from .sessions import SessionSettings

# A port another process holds: one line naming it and the way round, in place of the bind's traceback.
PORT_TAKEN_TEXT = (
    "localserver: port {port} is already in use (another local server may be running there); "
    "pick another with --port, or --port 0 for any free one"
)


def positive_int(text: str) -> int:
    """An argument that must be a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m localserver", description=__doc__)
    parser.add_argument("--port", type=int, default=0, help="loopback port to listen on (0: any free port)")
    parser.add_argument(
        "--api-key-env",
        default=DEFAULT_KEY_ENV,
        metavar="VAR",
        help=f"environment variable holding the admitted API key (default {DEFAULT_KEY_ENV}); "
        "the key is never taken from the command line, where other users could read it",
    )
    parser.add_argument("--verbose", action="store_true", help="log every frame (the key is never logged)")
    parser.add_argument(
        "--heartbeat",
        type=float,
        default=2.0,
        metavar="SECONDS",
        help="seconds between heartbeats telling each trainer how much of its step credit is left (0: none; default 2)",
    )
    parser.add_argument(
        "--step-budget",
        type=int,
        default=1_000_000,
        metavar="STEPS",
        help="environment steps each trainer's credit holds, as its heartbeats count them down "
        "(shown, not enforced; default 1,000,000)",
    )
    parser.add_argument(
        "--max-env-runners",
        type=positive_int,
        default=Grants.max_env_runners,
        metavar="N",
        help="env runners one session may hold, granted to every trainer in its accept and its "
        "join_trainer reply "
        f"(default {Grants.max_env_runners})",
    )
    return parser.parse_args(argv)


def server_of(args: argparse.Namespace, key: str) -> LocalServer:
    """The server the command line asks for, admitting ``key``."""
    settings = SessionSettings(
        heartbeat_interval=args.heartbeat or None, step_budget=args.step_budget, session_lines=True
    )
    return LocalServer(
        api_keys=[key],
        port=args.port,
        settings=settings,
        grants=Grants(max_env_runners=args.max_env_runners, env_runner_limit=args.max_env_runners),
    )


async def serve_forever(server: LocalServer) -> None:
    async with server:
        print(f"localserver listening on {server.url}", flush=True)
        await asyncio.Event().wait()


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    key = os.environ.get(args.api_key_env, "")
    if not key:
        print(f"localserver: set the API key in the environment variable {args.api_key_env}", file=sys.stderr)
        return 2
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, format="%(asctime)s %(message)s")
    keep_message_buffers()  # this process is the server's own: its allocator is set for relayed messages
    try:
        with asyncio.Runner(loop_factory=new_event_loop) as runner:
            runner.run(serve_forever(server_of(args, key)))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        # Only the bind of the listening socket meets this.
        if error.errno != errno.EADDRINUSE:
            raise
        print(PORT_TAKEN_TEXT.format(port=args.port), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
