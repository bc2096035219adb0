// Where a call's time goes: a timing build (CMake option
// GENOGRAPH_PHASE_TIMES=ON, bench/phases.py) names the phases of every
// search, and for each phase writes one line to stderr when it ends:
//
//   genograph-phase <outer>/.../<name> wall_ns=<...> busy_ns=<...> jobs=<...>
//
// wall is the time from the phase's start to its end on the thread that
// runs it; busy is the time that the tasks of its pool jobs (pool::run,
// started on that thread while the phase is its innermost) ran, summed over
// the threads that ran them. busy / wall is how many threads the phase kept
// busy; wall minus the jobs' share of it is the phase's serial work. In an
// ordinary build a Phase is an empty object and nothing is timed.
#pragma once

#include <cstddef>
#include <functional>

#ifdef GENOGRAPH_PHASE_TIMES
#include <atomic>
#include <chrono>
#include <cstdint>
#endif

namespace genograph::phase_timer {

#ifdef GENOGRAPH_PHASE_TIMES

class Phase {
public:
    explicit Phase(const char* name) noexcept;
    ~Phase();
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

    // Runs a pool job's task, its time counted as this phase's busy time.
    void run_task(const std::function<void(std::size_t)>& task, std::size_t k);
    void count_job() noexcept { jobs_.fetch_add(1, std::memory_order_relaxed); }

private:
    const char* name_;
    Phase* outer_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<std::uint64_t> busy_ns_{0};
    std::atomic<std::uint64_t> jobs_{0};
};

// The innermost phase open on the calling thread, or null.
Phase* current() noexcept;

#else

class Phase {
public:
    explicit Phase(const char*) noexcept {}
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;
};

#endif

}  // namespace genograph::phase_timer
