"""Corvalin from Python: Radiance RGBE pictures (.hdr) to 32-bit float TIFFs.

This package runs the ``corvalin`` program that comes with it, one run a
picture, and says what each run did::

    import corvalin

    result = corvalin.convert("sky.hdr")           # writes sky.tif
    results = corvalin.convert_many(pictures, progress=print)
    values = result.pixels()                       # (height, width, 3) float32

The program's own contract is kept as it is: one picture a run, its
messages, its exit status (0 only for a whole picture in its TIFF; 1 for
any failure, and also for a picture cut short, which still gets its TIFF).

The program is the one inside this package, or the one the environment
variable ``CORVALIN`` names (a distribution's own build, or a wrapper that
runs another system's build under an emulator).
"""

from __future__ import annotations

import concurrent.futures
import os
import shutil
import stat
import struct
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterable, List, Optional, Tuple, Union

if TYPE_CHECKING:  # pragma: no cover
    import numpy

__all__ = ["ConversionError", "Result", "convert", "convert_many", "program"]

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int, "Result"], object]

_FINISHED = "Finished!"


def program() -> str:
    """The program conversions run: ``CORVALIN`` from the environment when it
    is set, else the one inside this package, else ``corvalin`` on the PATH.
    Raises FileNotFoundError when there is none."""
    named = os.environ.get("CORVALIN")
    if named:
        return named
    inside = Path(__file__).resolve().parent / "bin" / ("corvalin.exe" if os.name == "nt" else "corvalin")
    if inside.is_file():
        if os.name != "nt" and not os.access(inside, os.X_OK):
            # An installer that dropped the executable bit; ours to give back
            # where we may.
            try:
                inside.chmod(inside.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
            except OSError:
                pass
        return str(inside)
    found = shutil.which("corvalin")
    if found:
        return found
    raise FileNotFoundError("the corvalin program is not in this package, and CORVALIN names none")


def tiff_name(picture: PathLike) -> str:
    """The TIFF the program writes for picture: a short extension (a dot and
    at most three characters, no folder separator after it) replaced by
    ``.tif``, any other name with ``.tif`` added."""
    name = os.fspath(picture)
    dot = name.rfind(".")
    tail = name[dot + 1:]
    if dot >= 0 and "/" not in tail and "\\" not in tail and len(tail.encode("utf-8", "surrogateescape")) <= 3:
        name = name[:dot]
    return name + ".tif"


@dataclass(frozen=True)
class Result:
    """What one run of the program did with one picture.

    ``picture`` is the name as given; ``tiff`` the TIFF's name when one was
    written (status 0, or status 1 for a picture cut short), else None;
    ``status`` the program's exit status (negative: ended by that signal);
    ``messages`` the lines it printed, in order."""

    picture: str
    tiff: Optional[str]
    status: int
    messages: Tuple[str, ...]

    @property
    def whole(self) -> bool:
        """True when the whole picture went into its TIFF (status 0)."""
        return self.status == 0 and self.tiff is not None

    @property
    def message(self) -> str:
        """The run's last line: "Finished!" after a TIFF was written, else
        the failure's message."""
        for line in reversed(self.messages):
            if line.strip():
                return line
        return f"no message (status {self.status})"

    @property
    def reason(self) -> str:
        """Why the picture is not whole: the program's failure or warning
        message; empty for a whole picture."""
        if self.whole:
            return ""
        for line in self.messages:
            if line.startswith("Warning: HDR file ended early"):
                return line
        return self.message

    def pixels(self) -> "numpy.ndarray":
        """The TIFF's pixels as a read-only NumPy array of shape (height,
        width, 3), float32, rows top to bottom, mapped from the file (classic
        TIFF and BigTIFF alike): each value is (m + 0.5) * 2**(e - 136) for
        its RGBE pixel's mantissa m and exponent e, 0 where e is 0.

        Needs NumPy (ImportError without it); ValueError when there is no
        TIFF, or the file is not one the program writes."""
        try:
            import numpy as np
        except ImportError as error:
            raise ImportError("Result.pixels() needs NumPy: pip install numpy") from error
        if self.tiff is None:
            raise ValueError(f"{self.picture}: no TIFF was written ({self.reason})")
        offset, width, height = _strip(self.tiff)
        return np.memmap(self.tiff, dtype="<f4", mode="r", offset=offset, shape=(height, width, 3))


class ConversionError(Exception):
    """A conversion that gave no TIFF (or, with strict=True, a picture cut
    short). ``result`` holds the run's Result."""

    def __init__(self, result: Result) -> None:
        super().__init__(f"{result.picture}: {result.reason} (status {result.status})")
        self.result = result


def _decode(output: bytes) -> Tuple[str, ...]:
    # The program prints names as it was given them: UTF-8, or on POSIX any
    # bytes, which survive as surrogates.
    return tuple(output.decode("utf-8", "surrogateescape" if os.name != "nt" else "replace").splitlines())


def _run(picture: PathLike, corvalin: Optional[str] = None) -> Result:
    """One run of the program on picture, whatever came of it. The
    program is looked for where this runs (a pool's process, a cluster's
    worker) unless corvalin names it."""
    name = os.fspath(picture)
    if not isinstance(name, str):
        raise TypeError(f"picture must be a str or a path-like of str, not {type(name).__name__}")
    done = subprocess.run([corvalin or program(), name], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    messages = _decode(done.stdout)
    written = any(line == _FINISHED for line in messages)
    return Result(name, tiff_name(name) if written else None, done.returncode, messages)


def convert(picture: PathLike, *, strict: bool = False) -> Result:
    """Converts one picture into its TIFF, as ``corvalin picture`` does.

    Returns the Result when a TIFF was written: the whole picture, or (status
    1) a picture cut short, whose missing pixels are 0. Raises
    ConversionError when no TIFF was written, and with strict=True also for a
    picture cut short; FileNotFoundError when there is no program to run."""
    result = _run(picture)
    if result.tiff is None or (strict and not result.whole):
        raise ConversionError(result)
    return result


def _processors() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def convert_many(pictures: Iterable[PathLike], jobs: Optional[int] = None, progress: Optional[Progress] = None,
                 executor: Optional[concurrent.futures.Executor] = None) -> List[Result]:
    """Converts every picture, jobs at a time, and returns one Result each,
    in the order given. A failure is a Result (with no TIFF, or a status that
    is not 0), never an exception, and never stops the others; an exception
    raised where a conversion ran becomes a Result of status -1 whose
    message says what it was.

    jobs: conversions at once; by default as many as there are processors
    this process may use. progress(done, total, result), when given, is
    called in this thread after each picture, in the order they finish.
    executor: any concurrent.futures.Executor to run the conversions in
    instead of a pool of this process's own (a process pool, or a Dask
    cluster's ``client.get_executor(pure=False)``, whose workers each need
    this package installed and the pictures under the same names); jobs then
    bounds the conversions handed to it at once, if given."""
    names = [os.fspath(p) for p in pictures]
    results: List[Optional[Result]] = [None] * len(names)
    if jobs is not None and jobs < 1:
        raise ValueError("jobs must be 1 or more")
    own = executor is None
    if own:
        executor = concurrent.futures.ThreadPoolExecutor(max_workers=jobs or _processors())
    window = jobs or (_processors() if own else len(names))
    # A conversion's program is looked for where it runs, except in this
    # process's own threads, where it is found once.
    corvalin = program() if own else None
    done = 0
    try:
        pending = {}
        queue = iter(range(len(names)))

        def submit() -> bool:
            index = next(queue, None)
            if index is None:
                return False
            pending[executor.submit(_run, names[index], corvalin)] = index
            return True

        while len(pending) < max(1, window) and submit():
            pass
        while pending:
            finished, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                index = pending.pop(future)
                try:
                    result = future.result()
                except Exception as error:  # the conversion's own failure is a Result already
                    result = Result(names[index], None, -1, (f"{type(error).__name__}: {error}",))
                results[index] = result
                done += 1
                if progress is not None:
                    progress(done, len(names), result)
                submit()
    finally:
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
    return [r for r in results if r is not None]


_TIFF_TYPES = {3: "<H", 4: "<I", 16: "<Q"}  # SHORT, LONG, LONG8


def _strip(path: str) -> Tuple[int, int, int]:
    """Where the pixels of a TIFF as the program writes it lie: (offset,
    width, height), checked against its directory (uncompressed, one strip,
    three 32-bit floats a pixel, classic or BigTIFF)."""
    with open(path, "rb") as f:
        head = f.read(16)
        if head[:4] == b"II*\0":
            big, (ifd,) = False, struct.unpack_from("<I", head, 4)
        elif head[:8] == b"II+\0\x08\0\0\0":
            big, (ifd,) = True, struct.unpack_from("<Q", head, 8)
        else:
            raise ValueError(f"{path}: not a little-endian TIFF")
        f.seek(ifd)
        count_format, entry_size = ("<Q", 20) if big else ("<H", 12)
        (count,) = struct.unpack(count_format, f.read(struct.calcsize(count_format)))
        entries = f.read(count * entry_size)
    tags = {}
    for k in range(count):
        entry = entries[k * entry_size:(k + 1) * entry_size]
        tag, kind = struct.unpack_from("<HH", entry)
        n = struct.unpack_from("<Q" if big else "<I", entry, 4)[0]
        if kind in _TIFF_TYPES and n == 1:
            tags[tag] = struct.unpack_from(_TIFF_TYPES[kind], entry, 12 if big else 8)[0]
    width, height = tags.get(256, 0), tags.get(257, 0)
    expected = {259: 1, 277: 3, 273: tags.get(273), 279: width * height * 12}
    if width < 1 or height < 1 or any(tags.get(tag) != value or value is None for tag, value in expected.items()):
        raise ValueError(f"{path}: not an uncompressed single-strip RGB float TIFF as corvalin writes")
    return tags[273], width, height
