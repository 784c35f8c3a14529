"""Stand-in executables for the external tools, put first on PATH by tests."""

import os
import stat
from pathlib import Path


def install(directory: Path, name: str, script: str) -> Path:
    """Writes an executable shell script `name` into `directory`."""
    path = directory / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def printing(directory: Path, name: str, output: str, status: int = 0) -> Path:
    """A tool that prints `output` exactly and exits with `status`."""
    body = directory / f".{name}.out"
    body.write_text(output)
    return install(directory, name, f"/bin/cat '{body}'\nexit {status}\n")


def path_with(directory: Path) -> str:
    return f"{directory}{os.pathsep}{os.environ.get('PATH', '')}"


def tool(directory: Path, name: str, body: str) -> Path:
    """A stand-in that finds the system's utilities itself, for when PATH holds only stand-ins."""
    return install(directory, name, "PATH=/usr/bin:/bin\n" + body)
