#include "core/processors.hpp"

#if __has_include(<unistd.h>)
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>

namespace genograph {
namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The whole of `text` as a decimal number of digits only; nothing for
// anything else (signs included). `overflow` is set where the digits do
// not fit.
std::optional<std::uint64_t> decimal(std::string_view text, bool* overflow = nullptr) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        if (overflow != nullptr) *overflow = true;
        return UINT64_MAX;
    }
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Quota over period, rounded up: a job allowed 2.5 processors keeps 3
// threads busy part of the time rather than leaving half a processor idle.
std::optional<std::size_t> quota_processors(std::uint64_t quota, std::uint64_t period) {
    if (period == 0 || quota == 0) return std::nullopt;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

// The start of a small system file in `buffer`, or nothing where it cannot
// be read. Plain reads: the pool's start should not pay for the stream
// library's set-up, nor its watch (running_threads()) for an allocation.
std::string_view read_start(const char* path, char* buffer, std::size_t size) noexcept {
#if !__has_include(<unistd.h>)
    (void)path, (void)buffer, (void)size;
    return {};
#else
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = ::read(fd, buffer, size);
    ::close(fd);
    return got > 0 ? std::string_view(buffer, static_cast<std::size_t>(got)) : std::string_view();
#endif
}

std::string read_file(const std::string& path) {
    char buffer[4096];
    return std::string(read_start(path.c_str(), buffer, sizeof buffer));
}

// The processors of this process's affinity mask, or of the hardware. The
// one place that asks the operating system.
std::size_t affinity_processors() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// The smallest CPU quota on the way from this process's cgroup up to the
// root: cgroup v2 where mounted, else v1's cpu controller.
std::optional<std::size_t> cgroup_quota_processors() {
    std::optional<std::size_t> least;
    auto take = [&](std::optional<std::size_t> limit) {
        if (limit && (!least || *limit < *least)) least = limit;
    };
    const std::string own = read_file("/proc/self/cgroup");
    if (const std::optional<std::string> path = cgroup_v2_path(own)) {
        // Inside a container the cgroup's own directory is the mount's root.
        std::string dir = *path;
        for (;;) {
            take(cpu_max_processors(read_file("/sys/fs/cgroup" + dir + "/cpu.max")));
            if (dir.empty() || dir == "/") break;
            dir = dir.substr(0, dir.find_last_of('/'));
        }
    }
    // cgroup v1: the quota at the controller's mount, which is the
    // process's own cgroup inside a container.
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        const std::string dir = mount;
        take(cfs_quota_processors(read_file(dir + "/cpu.cfs_quota_us"), read_file(dir + "/cpu.cfs_period_us")));
    }
    return least;
}

}  // namespace

std::size_t thread_count_cap(std::size_t available) noexcept { return std::max<std::size_t>(64, 4 * available); }

ThreadCountSetting thread_count_setting(const char* text, std::size_t available) {
    available = std::max<std::size_t>(1, available);
    ThreadCountSetting setting;
    setting.threads = available;
    if (text == nullptr) return setting;
    const std::string_view value = trimmed(text);
    if (value.empty()) return setting;
    const std::string shown = "GENOGRAPH_NUM_THREADS='" + std::string(text) + "'";
    bool overflow = false;
    const std::optional<std::uint64_t> count = decimal(value, &overflow);
    if (!count || *count == 0) {
        setting.warning = shown + " is not a positive integer; using " + std::to_string(available) +
                          " threads, one per processor available";
        return setting;
    }
    const std::size_t cap = thread_count_cap(available);
    if (overflow || *count > cap) {
        setting.threads = cap;
        setting.warning = shown + " is more than " + std::to_string(cap) + " threads (" + std::to_string(available) +
                          " processors available); using " + std::to_string(cap);
        return setting;
    }
    setting.threads = static_cast<std::size_t>(*count);
    return setting;
}

std::optional<std::size_t> thread_count_alone(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view value = trimmed(text);
    if (value.empty()) return 0;
    const std::optional<std::uint64_t> count = decimal(value);
    if (!count || *count == 0 || *count > thread_count_cap(1)) return std::nullopt;
    return static_cast<std::size_t>(*count);
}

std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max) {
    // "<quota> <period>", the quota "max" where there is none.
    const std::string_view fields = trimmed(cpu_max);
    const std::size_t space = fields.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> quota = decimal(fields.substr(0, space));
    const std::optional<std::uint64_t> period = decimal(trimmed(fields.substr(space + 1)));
    if (!quota || !period) return std::nullopt;
    return quota_processors(*quota, *period);
}

std::optional<std::size_t> cfs_quota_processors(std::string_view quota, std::string_view period) {
    const std::optional<std::uint64_t> q = decimal(trimmed(quota)), p = decimal(trimmed(period));
    if (!q || !p) return std::nullopt;  // "-1": no quota
    return quota_processors(*q, *p);
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
    while (!proc_self_cgroup.empty()) {
        const std::size_t end = std::min(proc_self_cgroup.find('\n'), proc_self_cgroup.size());
        const std::string_view line = proc_self_cgroup.substr(0, end);
        if (line.starts_with("0::")) return std::string(trimmed(line.substr(3)));
        proc_self_cgroup.remove_prefix(std::min(end + 1, proc_self_cgroup.size()));
    }
    return std::nullopt;
}

std::optional<std::size_t> loadavg_running(std::string_view loadavg) {
    // "0.52 0.58 0.59 3/345 12345": the fourth field's first number.
    for (int field = 0; field < 3; ++field) {
        const std::size_t space = loadavg.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        loadavg.remove_prefix(space + 1);
    }
    const std::optional<std::uint64_t> running = decimal(loadavg.substr(0, loadavg.find('/')));
    if (!running) return std::nullopt;
    return static_cast<std::size_t>(*running);
}

std::size_t running_threads() noexcept {
    char buffer[128];
    return loadavg_running(read_start("/proc/loadavg", buffer, sizeof buffer)).value_or(SIZE_MAX);
}

std::size_t available_processors() {
    std::size_t count = affinity_processors();
    if (const std::optional<std::size_t> quota = cgroup_quota_processors()) count = std::min(count, *quota);
    return std::max<std::size_t>(1, count);
}

}  // namespace genograph
