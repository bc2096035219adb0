// How many threads the pool starts: the processors this process may run on
// (its affinity mask, limited by a CPU quota of its cgroup, as containers and
// batch schedulers set), or the count in GENOGRAPH_NUM_THREADS. The parsing
// is done by pure functions, text in and count out, so that the native tests
// can check them without touching the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace genograph {

// The pool size a GENOGRAPH_NUM_THREADS value asks for, and the warning to
// show when the value is not honoured as written (empty: none).
struct ThreadCountSetting {
    std::size_t threads = 1;
    std::string warning;
};

// The most threads the pool starts: more than a few per processor only
// costs memory and switching, never speed.
std::size_t thread_count_cap(std::size_t available) noexcept;

// `text` is the variable's value (null when unset); `available` the
// processors available. A positive integer, surrounding whitespace allowed,
// is taken up to thread_count_cap(); anything else (a word, 0, a sign, a
// fraction) falls back to `available` with a warning. Unset or blank means
// `available`, silently.
ThreadCountSetting thread_count_setting(const char* text, std::size_t available);

// The pool size that `text` names on its own, so that the processors need
// not be counted before the pool starts: 0 (one thread per processor
// available) for unset or blank, the count for a positive integer up to the
// smallest cap (thread_count_cap(1)). Nothing for any other text, whose
// meaning or warning thread_count_setting() decides from the processors.
// Where there is a value, thread_count_setting() agrees with it silently.
std::optional<std::size_t> thread_count_alone(const char* text);

// The processors a cgroup v2 `cpu.max` text allows, rounded up ("400000
// 100000" and "350000 100000" give 4), or nothing for "max ..." (no quota)
// or text that is not a quota.
std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts
// (a quota of -1: none).
std::optional<std::size_t> cfs_quota_processors(std::string_view quota, std::string_view period);

// This process's cgroup v2 path ("/a/b" from the line "0::/a/b") in a
// /proc/self/cgroup text, or nothing without such a line.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The threads running or ready to run on the machine in a /proc/loadavg
// text (3 in "0.52 0.58 0.59 3/345 12345"), or nothing for other text.
std::optional<std::size_t> loadavg_running(std::string_view loadavg);

// The same read from /proc/loadavg now; SIZE_MAX where it cannot be read.
std::size_t running_threads() noexcept;

// Processors this process may use: the count of its affinity mask (or the
// hardware's where the mask cannot be read), at most what the CPU quota of
// its cgroup, or of any cgroup above it, allows; at least 1. Reads the
// system each time.
std::size_t available_processors();

}  // namespace genograph
