// What a job of the search pool costs to hand out and gather, apart from
// its tasks: the caller works 20 us between jobs, as a call does between
// its phases, then runs a job of T tasks of S us each (busy waits); the
// median and 90th percentile over 300 jobs, beside the ideal of
// S x ceil(T / threads).
//
//   g++ -std=c++20 -O2 -pthread -Isrc bench/native/pool_jobs.cpp src/core/*.cpp -o pool_jobs
//   GENOGRAPH_NUM_THREADS=15 ./pool_jobs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void busy(double us) {
    const auto end = Clock::now() + std::chrono::nanoseconds(static_cast<long>(us * 1000));
    while (Clock::now() < end) {
    }
}

}  // namespace

int main() {
    using namespace genograph;
    pool::run(64, [](std::size_t) { busy(100); });  // the threads started
    const std::size_t threads = pool::thread_count();
    for (std::size_t tasks : {std::size_t{15}, std::size_t{60}, std::size_t{240}}) {
        for (double task_us : {5.0, 50.0}) {
            std::vector<double> times;
            for (int r = 0; r < 300; ++r) {
                busy(20);
                const auto start = Clock::now();
                pool::run(tasks, [&](std::size_t) { busy(task_us); });
                times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            std::sort(times.begin(), times.end());
            const double ideal = task_us * static_cast<double>((tasks + threads - 1) / threads);
            std::printf("%zu threads, %3zu tasks of %4.0f us: median %7.1f us, p90 %7.1f us (ideal %6.1f)\n", threads,
                        tasks, task_us, times[times.size() / 2], times[times.size() * 9 / 10], ideal);
        }
    }
}
