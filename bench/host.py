"""What the host took from this machine while a measurement ran.

On a virtual machine the host may run other guests on the processors this
one's threads want: Linux counts that time as "steal" in ``/proc/stat``. A
run of many threads with a barrier every millisecond waits for its slowest
thread, so even a small share of steal can stretch it, and timings taken
under steal say more about the neighbours than about the code. The
benchmarks report the share next to their timings.
"""

from __future__ import annotations


def cpu_ticks() -> tuple[int, int] | None:
    """(busy, steal) ticks of all processors so far, from ``/proc/stat``; None where it cannot be read."""
    try:
        with open("/proc/stat", encoding="ascii") as stat:
            fields = stat.readline().split()
    except OSError:
        return None
    if len(fields) < 9 or fields[0] != "cpu":
        return None
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(x) for x in fields[1:9])
    return user + nice + system + irq + softirq, steal


def steal_share(before: tuple[int, int] | None, after: tuple[int, int] | None) -> float | None:
    """The share of the processor time wanted between two readings that the host took (steal / (busy + steal))."""
    if before is None or after is None:
        return None
    busy, steal = after[0] - before[0], after[1] - before[1]
    if busy + steal <= 0:
        return None
    return steal / (busy + steal)
