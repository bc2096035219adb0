// Stress program for the worker pool and the searches under the sanitizers:
// several threads run jobs at once; tasks throw; and allocations fail on
// purpose inside the searches, on pool threads and on callers alike.
//
// Every allocation goes through the operator new below, which can be armed
// to throw std::bad_alloc at the k-th allocation from now. A search hit by
// it must end in std::bad_alloc on its caller (never a crash, a hang, a
// result that differs from the clean one, or memory left behind), and the
// next clean call must give the right answer again. Built and run by
// tools/sanitize.sh with ThreadSanitizer and with AddressSanitizer.
//
//   fault_stress [ROUNDS]
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "search/bitflip/bitflip_search.hpp"
#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"
#include "core/cpu.hpp"
#include "search/hamming/hamming_search.hpp"
#include "core/placement.hpp"
#include "core/pool.hpp"

namespace {

// Allocations left before the armed failure; negative when disarmed.
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t size) {
    long left = allocations_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left == 0) throw std::bad_alloc();
            break;
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using genograph::EdgeStorage;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::abort();
}

bool same(const EdgeStorage& a, const EdgeStorage& b) {
    if (a.count != b.count) return false;
    for (std::size_t k = 0; k < a.count; ++k) {
        if (a.pairs[k].first != b.pairs[k].first || a.pairs[k].second != b.pairs[k].second) return false;
    }
    return true;
}

// Clustered rows: copies of a few seeds with up to two positions changed.
std::vector<std::uint8_t> clustered(std::mt19937_64& rng, std::size_t rows, std::size_t length, unsigned alphabet) {
    std::vector<std::uint8_t> seeds(8 * length), m(rows * length);
    for (auto& b : seeds) b = static_cast<std::uint8_t>(rng() % alphabet);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t s = rng() % 8;
        for (std::size_t p = 0; p < length; ++p) m[r * length + p] = seeds[s * length + p];
        for (int k = 0; k < 2 && length; ++k) m[r * length + rng() % length] = static_cast<std::uint8_t>(rng() % alphabet);
    }
    return m;
}

// One search of each kind, large enough to be shared among the pool threads.
struct Case {
    std::string name;
    std::vector<std::uint8_t> matrix;
    std::size_t rows, length;
    std::uint64_t cutoff;
    int kind;  // 0 hamming, 1 bitflip, 2 codon
};

EdgeStorage run_case(const Case& c) {
    switch (c.kind) {
        case 0:
            return genograph::hamming_edges(genograph::ByteMatrix(c.matrix.begin(), c.matrix.end()), c.rows, c.length, c.cutoff);
        case 1: {
            genograph::BitRows bits(c.rows, c.length);
            for (std::size_t r = 0; r < c.rows; ++r) {
                for (std::size_t p = 0; p < c.length; ++p) {
                    if (c.matrix[r * c.length + p]) bits.set(r, p);
                }
            }
            return genograph::bitflip_edges(bits, c.cutoff);
        }
        default:
            return genograph::codon_edges(genograph::ByteMatrix(c.matrix.begin(), c.matrix.end()), c.rows, c.length, c.cutoff, genograph::distance_table());
    }
}

std::vector<Case> make_cases() {
    std::mt19937_64 rng(20240611);
    std::vector<Case> cases;
    cases.push_back({"hamming", clustered(rng, 1500, 24, 2), 1500, 24, 3, 0});
    cases.push_back({"hamming bytes", clustered(rng, 1200, 40, 200), 1200, 40, 2, 0});
    cases.push_back({"hamming all pairs", {}, 900, 0, 0, 0});
    cases.push_back({"bitflip", clustered(rng, 3000, 30, 2), 3000, 30, 2, 1});
    std::vector<std::uint8_t> protein = clustered(rng, 1000, 12, 21);
    for (auto& b : protein) b = static_cast<std::uint8_t>("ACDEFGHIKLMNPQRSTVWY*"[b]);
    cases.push_back({"codon", protein, 1000, 12, 4, 2});
    return cases;
}

// A job whose tasks throw at `fault_at` (if any): the fault must come back,
// and nothing of the job may run once run() has returned.
void pool_job(std::size_t tasks, std::size_t fault_at) {
    std::vector<std::atomic<int>> ran(tasks);
    std::atomic<bool> returned{false};
    try {
        genograph::pool::run(tasks, [&](std::size_t k) {
            if (returned.load()) fail("a task ran after its job returned");
            ran[k].fetch_add(1);
            if (k == fault_at) throw std::runtime_error("task fault");
        });
        if (fault_at < tasks) fail("a task fault was not rethrown");
    } catch (const std::runtime_error& e) {
        if (fault_at >= tasks || std::string(e.what()) != "task fault") fail("unexpected fault rethrown");
    }
    returned.store(true);
    for (std::size_t k = 0; k < tasks; ++k) {
        if (ran[k].load() > 1) fail("a task ran twice");
        if (fault_at >= tasks && ran[k].load() != 1) fail("a task of a clean job did not run");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    const std::vector<Case> cases = make_cases();
    std::vector<EdgeStorage> clean;
    for (const Case& c : cases) clean.push_back(run_case(c));
    std::printf("pool threads: %zu\n", genograph::pool::thread_count());

    // 1. Concurrent jobs from several callers, some faulting; no allocation fails.
    {
        std::vector<std::thread> callers;
        for (int t = 0; t < 6; ++t) {
            callers.emplace_back([t, rounds] {
                std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
                for (int r = 0; r < rounds * 5; ++r) {
                    const std::size_t tasks = 1 + rng() % 200;
                    pool_job(tasks, rng() % 3 == 0 ? rng() % tasks : tasks);
                }
            });
        }
        for (auto& c : callers) c.join();
        std::printf("concurrent faulting jobs: ok\n");
    }

    // 2. Concurrent searches, all with the clean result.
    {
        std::atomic<int> mismatches{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&, t] {
                for (int r = 0; r < 3; ++r) {
                    for (std::size_t k = 0; k < cases.size(); ++k) {
                        const std::size_t at = (k + static_cast<std::size_t>(t)) % cases.size();
                        if (!same(run_case(cases[at]), clean[at])) mismatches.fetch_add(1);
                    }
                }
            });
        }
        for (auto& c : callers) c.join();
        if (mismatches.load()) fail("a concurrent search differed from the serial one");
        std::printf("concurrent searches: ok\n");
    }

    // 3. Searches with an allocation failing at the k-th allocation from the
    //    start, k swept from 0 past the last allocation of the call, also
    //    while other threads run clean searches (which may be hit instead).
    std::size_t faults = 0, completed = 0;
    std::mt19937_64 rng(99);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (int r = 0; r < rounds; ++r) {
            const long k = r < 8 ? r : static_cast<long>(rng() % 400);
            std::atomic<bool> stop{false};
            std::thread bystander([&] {
                while (!stop.load()) {
                    try {
                        if (!same(run_case(cases[(c + 1) % cases.size()]), clean[(c + 1) % cases.size()])) {
                            fail("a bystander search gave a wrong result");
                        }
                    } catch (const std::bad_alloc&) {
                    }
                }
            });
            allocations_left.store(k);
            try {
                EdgeStorage got = run_case(cases[c]);
                allocations_left.store(-1);
                if (!same(got, clean[c])) fail(cases[c].name + ": a search that completed gave a wrong result");
                ++completed;
            } catch (const std::bad_alloc&) {
                allocations_left.store(-1);
                ++faults;
            }
            stop.store(true);
            bystander.join();
            if (!same(run_case(cases[c]), clean[c])) fail(cases[c].name + ": wrong result after a fault");
        }
    }
    std::printf("allocation faults: %zu raised, %zu calls completed\n", faults, completed);
    if (faults == 0) fail("no allocation fault was ever raised");
    std::printf("fault stress: ok\n");
    return 0;
}
