"""Progress reports for long searches: a bar on stderr once a call has run about a second."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from typing import Any

ProgressCallback = Callable[[int, int], Any]

#: Calls that finish sooner than this show nothing.
DELAY_SECONDS = 1.0


class StderrProgress:
    """A progress(done, total) callable that draws a bar on stderr after DELAY_SECONDS.

    tqdm draws it where installed; otherwise a plain line rewritten in place.
    Use as a context manager so that the bar is closed on every way out.
    """

    def __init__(self, description: str = "genograph") -> None:
        self.description = description
        self.started = time.monotonic()
        self.bar: Any = None
        self.plain = False
        self.done = 0

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None and not self.plain:
            if time.monotonic() - self.started < DELAY_SECONDS:
                return
            self._open(total)
        self.done = done
        if self.bar is not None:
            self.bar.total = total
            self.bar.n = done
            self.bar.refresh()
        else:
            percent = 100.0 * done / total if total else 100.0
            sys.stderr.write(f"\r{self.description}: {done}/{total} rows ({percent:.0f}%)")
            sys.stderr.flush()

    def _open(self, total: int) -> None:
        try:
            from tqdm import tqdm
        except ImportError:
            self.plain = True
            return
        self.bar = tqdm(total=total, desc=self.description, unit="rows", file=sys.stderr, leave=False)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        elif self.plain:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.plain = False

    def __enter__(self) -> StderrProgress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def progress_callback(progress: bool | ProgressCallback | None) -> tuple[ProgressCallback | None, StderrProgress | None]:
    """The callable to hand the search, and the bar to close afterwards (None when the user gave one)."""
    if progress is None or progress is False:
        return None, None
    if progress is True:
        bar = StderrProgress()
        return bar, bar
    if callable(progress):
        return progress, None
    raise TypeError(f"progress must be True, False or a callable(done, total), got {type(progress).__name__}")
