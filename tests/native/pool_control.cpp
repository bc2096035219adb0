// Checks the worker pool's handling of a call's control, without Python:
// the thread limit, the control seen by pool threads, cancellation by the
// poll (between tasks and inside long ones), faults, and jobs of several
// callers at once. Built and run by tests/test_pool_settings.py.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/call_control.hpp"
#include "core/pool.hpp"

#include "checks.hpp"

using namespace genograph;
using Clock = std::chrono::steady_clock;

namespace {

using checks::check;

void spin_for(std::chrono::microseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
    }
}

// The most threads inside `tasks` tasks of `span` each at once, under a
// control with `max_threads`.
std::size_t most_at_once(std::size_t max_threads, std::size_t tasks, std::chrono::microseconds span) {
    CallControl control;
    control.max_threads = max_threads;
    CallScope scope(control);
    std::atomic<std::size_t> inside{0}, most{0};
    pool::run(tasks, [&](std::size_t) {
        const std::size_t now = inside.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        spin_for(span);
        inside.fetch_sub(1);
    });
    return most.load();
}

}  // namespace

int main() {
    const std::size_t threads = pool::thread_count();
    check(threads >= 1, "thread count");

    // The thread limit, and thread_count() within it.
    for (std::size_t limit : {1, 2, 3}) {
        const std::size_t most = most_at_once(limit, 64, std::chrono::microseconds(500));
        check(most <= limit, "limit " + std::to_string(limit) + ": " + std::to_string(most) + " threads at once");
        CallControl control;
        control.max_threads = limit;
        CallScope scope(control);
        check(pool::thread_count() == std::min(limit, threads), "thread_count under limit " + std::to_string(limit));
    }

    // Pool threads see the job's control.
    {
        CallControl control;
        CallScope scope(control);
        std::atomic<int> wrong{0};
        pool::run(256, [&](std::size_t) {
            if (current_call() != &control) wrong.fetch_add(1);
            spin_for(std::chrono::microseconds(20));
        });
        check(wrong.load() == 0, "current_call() inside tasks");
    }
    check(current_call() == nullptr, "no control outside a scope");

    // The poll cancels: between short tasks, and inside a long one that checks.
    for (bool long_tasks : {false, true}) {
        CallControl control;
        const auto start = Clock::now();
        control.poll = [&] { return Clock::now() - start < std::chrono::milliseconds(100); };
        CallScope scope(control);
        std::atomic<std::size_t> ran{0};
        bool cancelled = false;
        try {
            pool::run(long_tasks ? 4 : 1000000, [&](std::size_t) {
                ran.fetch_add(1);
                if (!long_tasks) return spin_for(std::chrono::microseconds(50));
                while (!call_cancelled()) spin_for(std::chrono::microseconds(50));
            });
        } catch (const Cancelled&) {
            cancelled = true;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string kind = long_tasks ? "long tasks" : "short tasks";
        check(cancelled, kind + ": Cancelled thrown");
        check(seconds < 1.0, kind + ": stopped after " + std::to_string(seconds) + " s");
        bool again = false;
        try {
            pool::run(4, [](std::size_t) {});
        } catch (const Cancelled&) {
            again = true;
        }
        check(again, kind + ": later jobs of a cancelled call throw at once");
    }

    // A fault stops the job and reaches the caller; the pool stays usable.
    {
        bool thrown = false;
        try {
            pool::run(1000, [](std::size_t k) {
                if (k == 10) throw std::runtime_error("fault");
            });
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        check(thrown, "fault rethrown");
        std::atomic<std::size_t> sum{0};
        pool::run(1000, [&](std::size_t k) { sum.fetch_add(k); });
        check(sum.load() == 999 * 1000 / 2, "pool usable after a fault");
    }

    // Callers on several threads at once, each with a job of its own: a
    // short job beside a long one ends long before it.
    {
        std::atomic<bool> long_done{false};
        std::thread long_caller([&] {
            pool::run(threads * 4, [](std::size_t) { spin_for(std::chrono::milliseconds(100)); });
            long_done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::atomic<std::size_t> sum{0};
        const auto start = Clock::now();
        pool::run(200, [&](std::size_t k) {
            sum.fetch_add(k);
            spin_for(std::chrono::microseconds(10));
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        check(sum.load() == 199 * 200 / 2, "short job beside a long one: all tasks ran");
        check(!long_done.load(), "short job beside a long one: done first (" + std::to_string(seconds) + " s)");
        long_caller.join();
        std::vector<std::thread> callers;
        std::atomic<int> wrong{0};
        for (int c = 0; c < 8; ++c) {
            callers.emplace_back([&] {
                for (int round = 0; round < 20; ++round) {
                    std::vector<int> seen(500, 0);
                    pool::run(seen.size(), [&](std::size_t k) { seen[k] += 1; });
                    if (std::count(seen.begin(), seen.end(), 1) != 500) wrong.fetch_add(1);
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        check(wrong.load() == 0, "every task of every caller ran once");
    }

    return checks::report();
}
