// Checks the parsing behind the pool's size: GENOGRAPH_NUM_THREADS values and
// the cgroup CPU quota texts, as pure functions. Built and run by
// tests/test_pool_settings.py.
#include <cstdio>
#include <optional>
#include <string>

#include "core/processors.hpp"

#include "checks.hpp"

using namespace genograph;

namespace {

using checks::check;

void check_count(const char* text, std::size_t available, std::size_t threads, bool warns) {
    const ThreadCountSetting got = thread_count_setting(text, available);
    const std::string shown = text == nullptr ? "(unset)" : "'" + std::string(text) + "'";
    check(got.threads == threads,
          shown + " on " + std::to_string(available) + ": " + std::to_string(got.threads) + " threads");
    check(got.warning.empty() != warns, shown + " warning: '" + got.warning + "'");
    if (warns) check(got.warning.find("GENOGRAPH_NUM_THREADS") != std::string::npos, shown + " names the variable");
}

// thread_count_alone() names a count only where thread_count_setting()
// takes that count silently, on any number of processors.
void check_alone(const char* text, std::optional<std::size_t> expected) {
    const std::string shown = text == nullptr ? "(unset)" : "'" + std::string(text) + "'";
    const std::optional<std::size_t> got = thread_count_alone(text);
    check(got == expected, shown + " alone: " + (got ? std::to_string(*got) : std::string("none")));
    if (!got) return;
    for (std::size_t available : {1, 2, 15, 64, 200}) {
        const ThreadCountSetting setting = thread_count_setting(text, available);
        check(setting.threads == (*got == 0 ? available : *got) && setting.warning.empty(),
              shown + " alone agrees with the setting on " + std::to_string(available));
    }
}

void check_limit(std::optional<std::size_t> got, std::optional<std::size_t> expected, const std::string& what) {
    auto text = [](std::optional<std::size_t> v) { return v ? std::to_string(*v) : std::string("none"); };
    check(got == expected, what + ": " + text(got) + ", expected " + text(expected));
}

}  // namespace

int main() {
    // Unset or blank: the processors available, silently.
    check_count(nullptr, 15, 15, false);
    check_count("", 15, 15, false);
    check_count("  ", 15, 15, false);
    // Positive integers, surrounding whitespace allowed.
    check_count("4", 15, 4, false);
    check_count("3 ", 15, 3, false);
    check_count(" 7\n", 15, 7, false);
    check_count("007", 15, 7, false);
    check_count("1", 1, 1, false);
    check_count("60", 15, 60, false);
    // Not a positive integer: all processors, with a warning.
    for (const char* bad : {"abc", "0", "-2", "+3", "3.5", "4x", "1e3", "3 4", "0x10"}) check_count(bad, 15, 15, true);
    check_count("0", 0, 1, true);  // never fewer than one thread
    // Absurd counts are capped, with a warning.
    check(thread_count_cap(15) == 64 && thread_count_cap(32) == 128 && thread_count_cap(1) == 64, "cap");
    check_count("4096", 15, 64, true);
    check_count("65", 15, 64, true);
    check_count("64", 15, 64, false);
    check_count("129", 32, 128, true);
    check_count("99999999999999999999999", 15, 64, true);

    // The values that need no count of the processors, and those that do.
    check_alone(nullptr, 0);
    check_alone(" \t", 0);
    check_alone("1", 1);
    check_alone(" 05\n", 5);
    check_alone("64", 64);
    for (const char* other : {"65", "4096", "0", "abc", "-2", "3.5", "99999999999999999999999"}) {
        check_alone(other, std::nullopt);
    }

    // cgroup v2 cpu.max: quota and period, or "max".
    check_limit(cpu_max_processors("max 100000\n"), std::nullopt, "max");
    check_limit(cpu_max_processors("400000 100000\n"), 4, "4 processors");
    check_limit(cpu_max_processors("350000 100000"), 4, "3.5 processors, rounded up");
    check_limit(cpu_max_processors("50000 100000"), 1, "half a processor");
    check_limit(cpu_max_processors("200000 50000"), 4, "another period");
    check_limit(cpu_max_processors(""), std::nullopt, "empty (no file)");
    check_limit(cpu_max_processors("garbage"), std::nullopt, "garbage");
    check_limit(cpu_max_processors("100000 0"), std::nullopt, "period 0");
    // cgroup v1: quota -1 means none.
    check_limit(cfs_quota_processors("-1\n", "100000\n"), std::nullopt, "v1 unlimited");
    check_limit(cfs_quota_processors("200000\n", "100000\n"), 2, "v1 2 processors");
    check_limit(cfs_quota_processors("", ""), std::nullopt, "v1 no files");
    // /proc/self/cgroup: the v2 line, among v1 lines or alone.
    check(cgroup_v2_path("0::/user.slice/job_42\n") == std::optional<std::string>("/user.slice/job_42"), "v2 path");
    check(cgroup_v2_path("12:cpu,cpuacct:/x\n0::/\n") == std::optional<std::string>("/"), "v2 path after v1 lines");
    check(cgroup_v2_path("12:cpu,cpuacct:/x\n") == std::nullopt, "v1 only");
    check(cgroup_v2_path("") == std::nullopt, "no file");
    // Whatever the machine, at least one processor.
    check(available_processors() >= 1, "available processors");
    // /proc/loadavg: the running threads before the slash of the fourth field.
    check_limit(loadavg_running("0.52 0.58 0.59 3/345 12345\n"), 3, "loadavg");
    check_limit(loadavg_running("12.00 9.10 8.00 17/1024 99"), 17, "loadavg, two digits");
    check_limit(loadavg_running("0.52 0.58 0.59 /345 1"), std::nullopt, "loadavg without a count");
    check_limit(loadavg_running("0.52 0.58"), std::nullopt, "loadavg cut short");
    check_limit(loadavg_running(""), std::nullopt, "no loadavg");
    check(running_threads() >= 1, "running threads: this one at least");

    return checks::report();
}
