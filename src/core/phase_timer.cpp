#include "core/phase_timer.hpp"

#ifdef GENOGRAPH_PHASE_TIMES

#include <cinttypes>
#include <cstdio>
#include <string>

namespace genograph::phase_timer {
namespace {

// The phases open on this thread, innermost first through outer_: each
// thread's own, so that concurrent calls time their phases apart.
thread_local Phase* innermost = nullptr;

std::uint64_t nanoseconds(std::chrono::steady_clock::duration d) noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

Phase::Phase(const char* name) noexcept
    : name_(name), outer_(innermost), start_(std::chrono::steady_clock::now()) {
    innermost = this;
}

Phase::~Phase() {
    const std::uint64_t wall = nanoseconds(std::chrono::steady_clock::now() - start_);
    innermost = outer_;
    // The path of outer phases, outermost first, names the phase apart from
    // a phase of the same name elsewhere in the call.
    std::string path = name_;
    for (const Phase* outer = outer_; outer != nullptr; outer = outer->outer_) path = std::string(outer->name_) + "/" + path;
    std::fprintf(stderr, "genograph-phase %s wall_ns=%" PRIu64 " busy_ns=%" PRIu64 " jobs=%" PRIu64 "\n", path.c_str(),
                 wall, busy_ns_.load(), jobs_.load());
}

void Phase::run_task(const std::function<void(std::size_t)>& task, std::size_t k) {
    const auto begin = std::chrono::steady_clock::now();
    // Counted on the way out too, so that a task that throws still shows.
    struct Count {
        Phase& phase;
        std::chrono::steady_clock::time_point begin;
        ~Count() {
            phase.busy_ns_.fetch_add(nanoseconds(std::chrono::steady_clock::now() - begin), std::memory_order_relaxed);
        }
    } count{*this, begin};
    task(k);
}

Phase* current() noexcept { return innermost; }

}  // namespace genograph::phase_timer

#endif
