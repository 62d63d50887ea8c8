"""python -m corvalin PICTURE_OR_FOLDER... [-j N]

Converts each picture named, and every .hdr, .pic and .rgbe file under each
folder named, jobs at a time. One line a picture on standard output, in the
order given: its TIFF, or that it failed and why; on a terminal, a progress
line on standard error; last, a line with the counts. Ends with 0 only when
every picture went whole into its TIFF, 1 otherwise, 2 for wrong arguments.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Iterable, List, Optional

from . import Result, convert_many

EXTENSIONS = (".hdr", ".pic", ".rgbe")


def pictures_in(names: Iterable[str]) -> List[str]:
    """The pictures to convert: each name that is not a folder, as it is;
    for a folder, every file under it ending in .hdr, .pic or .rgbe (in any
    case), in sorted order."""
    found: List[str] = []
    for name in names:
        if not os.path.isdir(name):
            found.append(name)
            continue
        for folder, subfolders, files in os.walk(name):
            subfolders.sort()
            found.extend(os.path.join(folder, f) for f in sorted(files) if f.lower().endswith(EXTENSIONS))
    return found


def line(result: Result) -> str:
    """The line printed for one picture."""
    if result.whole:
        return f"{result.picture} -> {result.tiff}"
    if result.tiff is not None:
        return f"{result.picture} -> {result.tiff} (cut short: {result.reason})"
    return f"{result.picture}: FAILED: {result.reason}"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m corvalin",
                                     description="Convert Radiance pictures (.hdr) into 32-bit float TIFFs, "
                                                 "each picture named and every .hdr, .pic and .rgbe under "
                                                 "each folder named.")
    parser.add_argument("names", nargs="+", metavar="PICTURE_OR_FOLDER")
    parser.add_argument("-j", "--jobs", type=int, default=None,
                        help="conversions at once (default: the processors this process may use)")
    args = parser.parse_args(argv)
    if args.jobs is not None and args.jobs < 1:
        parser.error("-j takes a number of 1 or more")
    pictures = pictures_in(args.names)
    if not pictures:
        print("no pictures found (.hdr, .pic, .rgbe)", file=sys.stderr)
        return 1

    terminal = sys.stderr.isatty()
    start = time.monotonic()
    results: List[Optional[Result]] = [None] * len(pictures)
    index = {}
    for k, p in enumerate(pictures):
        index.setdefault(p, []).append(k)
    printed = 0
    failures = 0

    def progress(done: int, total: int, result: Result) -> None:
        nonlocal printed, failures
        results[index[result.picture].pop(0)] = result
        failures += not result.whole
        if terminal:
            sys.stderr.write("\r\033[K")
        # Lines in the order given, each as soon as those before it are done.
        while printed < len(results) and results[printed] is not None:
            print(line(results[printed]), flush=True)
            printed += 1
        if terminal and done < total:
            left = (time.monotonic() - start) / done * (total - done)
            sys.stderr.write(f"{done}/{total} converted, {failures} not whole, about {left:.0f} s left")
            sys.stderr.flush()

    finished = convert_many(pictures, jobs=args.jobs, progress=progress)
    whole = sum(r.whole for r in finished)
    short = sum(r.tiff is not None and not r.whole for r in finished)
    failed = len(finished) - whole - short
    print(f"{len(finished)} pictures: {whole} whole, {short} cut short, {failed} failed "
          f"({time.monotonic() - start:.1f} s)")
    return 0 if whole == len(finished) else 1


if __name__ == "__main__":
    sys.exit(main())
