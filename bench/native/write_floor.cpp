// The floor of writing an edge list: the time to map E x 16 fresh bytes and
// write every one of them once, page faults included, with T threads each
// writing one stretch. No search that returns E directed edges can be faster.
// Measured with transparent huge pages asked for (MADV_HUGEPAGE) and refused
// (MADV_NOHUGEPAGE), each the best of several runs on fresh mappings.
//
//   g++ -O2 -pthread bench/native/write_floor.cpp -o write_floor
//   ./write_floor EDGES [THREADS [RUNS]]
//
// EDGES may carry a suffix b for bytes instead (e.g. 1048576b). Prints one
// line, a JSON object: the bytes, the threads allowed and those that wrote
// fastest (fewer, where waking them all costs more than a small answer's
// writes), the best seconds of each page mode, and their minimum as
// "floor_s".
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads started once and kept spinning between runs, as a search's pool
// is already running when it writes its answer: a run times the mapping,
// the writes and the wait for the last thread, not the thread starts.
class Writers {
public:
    explicit Writers(unsigned threads) : threads_(threads) {
        for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this, t] { serve(t); });
    }
    ~Writers() {
        stop_.store(true);
        for (std::thread& w : workers_) w.join();
    }

    // Maps `bytes` fresh bytes, advises the kernel on huge pages, writes
    // every 8-byte word with all threads and unmaps; returns the seconds
    // from the map to the last write.
    double write_once(std::size_t bytes, int advice) {
        const auto start = std::chrono::steady_clock::now();
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        madvise(memory, bytes, advice);
        words_ = static_cast<std::uint64_t*>(memory);
        count_ = bytes / 8;
        done_.store(0);
        round_.fetch_add(1);  // releases the spinning threads
        write(0);
        while (done_.load() != threads_ - 1) {
        }
        const auto end = std::chrono::steady_clock::now();
        // Read one word back so that the writes cannot be dropped.
        volatile std::uint64_t keep = words_[count_ / 2];
        (void)keep;
        munmap(memory, bytes);
        return std::chrono::duration<double>(end - start).count();
    }

private:
    void write(unsigned t) {
        const std::size_t first = count_ * t / threads_, last = count_ * (t + 1) / threads_;
        for (std::size_t k = first; k < last; ++k) words_[k] = k;
    }
    void serve(unsigned t) {
        unsigned seen = 0;
        while (!stop_.load()) {
            if (round_.load() == seen) continue;
            ++seen;
            write(t);
            done_.fetch_add(1);
        }
    }

    unsigned threads_;
    std::vector<std::thread> workers_;
    std::atomic<unsigned> round_{0};
    std::atomic<unsigned> done_{0};
    std::atomic<bool> stop_{false};
    std::uint64_t* words_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EDGES|BYTESb [THREADS [RUNS]]\n", argv[0]);
        return 2;
    }
    const std::string size = argv[1];
    std::size_t bytes = std::strtoull(size.c_str(), nullptr, 10);
    if (size.empty() || size.back() != 'b') bytes *= 16;
    bytes = std::max<std::size_t>(8, (bytes + 7) / 8 * 8);
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2])))
                                      : std::max(1u, std::thread::hardware_concurrency());
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    // With at most `threads` threads: a small answer can be written faster by
    // fewer threads than by waking them all, so fewer are tried too, halving,
    // down to one or to 64 MiB a thread (past which fewer threads only lose).
    double best_huge = 1e30, best_small = 1e30;
    unsigned used = threads;
    for (unsigned t = threads;; t = (t + 1) / 2) {
        Writers writers(t);
        double huge = 1e30, small = 1e30;
        for (int k = 0; k < runs; ++k) {
            // Alternated, so that both modes meet the same load.
            huge = std::min(huge, writers.write_once(bytes, MADV_HUGEPAGE));
            small = std::min(small, writers.write_once(bytes, MADV_NOHUGEPAGE));
        }
        if (std::min(huge, small) < std::min(best_huge, best_small)) {
            best_huge = huge;
            best_small = small;
            used = t;
        }
        if (t == 1 || bytes / ((t + 1) / 2) > (std::size_t{64} << 20)) break;
    }
    std::printf("{\"bytes\": %zu, \"threads\": %u, \"threads_used\": %u, \"huge_pages_s\": %.9f, "
                "\"small_pages_s\": %.9f, \"floor_s\": %.9f}\n",
                bytes, threads, used, best_huge, best_small, std::min(best_huge, best_small));
    return 0;
}
