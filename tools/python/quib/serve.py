"""Serve the commands that a module registers, until SIGINT or SIGTERM.

    python -m quib.serve MODULE [--fifo PATH]

MODULE (a module name, or the path of a .py file) registers its commands
on the host of this module::

    from quib.serve import command

    @command("Lint", window="notes.py")
    async def lint(c, w, command, arg):
        ...

or defines a quib.aio.CommandHost of its own named `host`, which is then
served instead.  See quib.aio.CommandHost for what the host does.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import importlib.machinery
import os
import sys
from types import ModuleType

from quib.aio import CommandHost

__all__ = ["host", "command", "main"]

host = CommandHost()
"""The host that `python -m quib.serve` serves when MODULE has none of its own."""

command = host.command
"""Registers a coroutine for a command on `host`: see CommandHost.command."""


def _load(target: str) -> ModuleType:
    if target.endswith(".py") or os.sep in target:
        # A file by its path, run as a module of its own name, as Python
        # runs a script it is given.
        name = os.path.splitext(os.path.basename(target))[0]
        loader = importlib.machinery.SourceFileLoader(name, target)
        module = ModuleType(name)
        module.__file__ = target
        module.__loader__ = loader
        sys.modules[name] = module
        loader.exec_module(module)
        return module
    return importlib.import_module(target)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quib.serve",
                                     description="Serve the commands a module registers.")
    parser.add_argument("module", help="a module name, or the path of a .py file")
    parser.add_argument("--fifo", help="the editor's FIFO (default: $QUIBFIFO, else the usual path)")
    args = parser.parse_args(argv)
    # Run as python -m, this file is __main__: the module registers on the
    # host of quib.serve, imported as such.
    registry = importlib.import_module("quib.serve")
    module = _load(args.module)
    own = getattr(module, "host", None)
    served = own if isinstance(own, CommandHost) else registry.host
    try:
        asyncio.run(served.run(args.fifo))
    except KeyboardInterrupt:
        pass
    except Exception as exc:  # quib.error above all: say why, briefly
        reason = getattr(exc, "reason", None)
        print(f"quib.serve: {exc}" + (f": {reason}" if reason else ""), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
