#include "core/settings.hpp"

#include <sched.h>

#include <cstdlib>
#include <thread>

namespace genograph {
namespace {

std::size_t configured_threads() {
    if (const char* text = std::getenv("GENOGRAPH_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 4096 && text[0] != '-') {
            return static_cast<std::size_t>(value);
        }
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace

const Settings& settings() {
    // A function-local static: initialised once, thread-safely, on first use.
    static const Settings read = [] {
        Settings result;
        result.threads = configured_threads();
        return result;
    }();
    return read;
}

}  // namespace genograph
