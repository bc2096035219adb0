// How much work this machine's threads do together, on a loop that touches
// no memory and shares nothing: the most that any search can gain from
// threads here. Each thread runs the same fixed number of steps; the
// throughput at T threads is T times the one-thread time over the T-thread
// time (T on a machine whose logical processors are all real, free cores).
//
//   g++ -O2 -pthread bench/native/thread_ceiling.cpp -o thread_ceiling
//   ./thread_ceiling [THREADS...]    default: 1, 2, 4, ... and every logical processor
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr long steps = 200'000'000;

// Integer work on registers only: an XOR, clearing of the lowest set bit
// and an add per step, as in the searches' inner loops.
std::uint64_t scalar_work(std::uint64_t seed) {
    std::uint64_t a = seed, b = seed * 3 + 1, total = 0;
    for (long k = 0; k < steps; ++k) {
        const std::uint64_t x = a ^ b;
        total += x & (x - 1);
        a += b;
        b ^= a >> 7;
    }
    return total;
}

// The same on 512-bit vectors, where the processor has them.
__attribute__((target("avx512f"))) std::uint64_t vector_work(std::uint64_t seed) {
    __m512i a = _mm512_set1_epi64(static_cast<long long>(seed));
    const __m512i b = _mm512_set1_epi64(static_cast<long long>(seed * 3 + 1));
    const __m512i minus_one = _mm512_set1_epi64(-1);
    __m512i total = _mm512_setzero_si512();
    for (long k = 0; k < steps; ++k) {
        const __m512i x = _mm512_xor_si512(a, b);
        total = _mm512_add_epi64(total, _mm512_and_si512(x, _mm512_add_epi64(x, minus_one)));
        a = _mm512_add_epi64(a, b);
    }
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, total);
    return lanes[0] + lanes[7];
}

template <class Work>
double seconds_on(unsigned threads, Work work) {
    std::vector<std::thread> pool;
    std::vector<std::uint64_t> results(threads);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&, t] { results[t] = work(t + 1); });
    for (std::thread& thread : pool) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t sink = 0;
    for (const std::uint64_t r : results) sink ^= r;
    if (sink == 42) std::puts("");  // keeps the work from being optimised away
    return seconds;
}

template <class Work>
void report(const char* name, const std::vector<unsigned>& counts, Work work) {
    const double one = seconds_on(1, work);
    for (const unsigned threads : counts) {
        const double seconds = threads == 1 ? one : seconds_on(threads, work);
        std::printf("%-7s threads %3u: %.3f s, throughput %5.2fx one thread (%.0f%% of linear)\n", name, threads,
                    seconds, one * threads / seconds, 100.0 * one / seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> counts;
    for (int k = 1; k < argc; ++k) counts.push_back(static_cast<unsigned>(std::strtoul(argv[k], nullptr, 10)));
    if (counts.empty()) {
        const unsigned all = std::thread::hardware_concurrency();
        for (unsigned t = 1; t < all; t *= 2) counts.push_back(t);
        counts.push_back(all);
    }
    report("scalar", counts, scalar_work);
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) report("avx512", counts, vector_work);
    return 0;
}
