// The bit-flip path's block search for one-word rows: the positions
// are cut into cutoff + 1 blocks, and two rows within the cutoff differ in at
// most cutoff of them, so they agree exactly on at least one block. Rows are
// grouped by each block's value and compared only within their groups, each
// pair counted at the first block it agrees on. This beats looking up every
// flip when the groups are small, as in scattered clouds of mutants; the
// caller gives a budget of compares past which it does not start. Pure C++.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "search/bitflip/bitflip_search.hpp"
#include "search/chunk_list.hpp"
#include "core/call_control.hpp"
#include "core/cpu.hpp"
#include "core/memory.hpp"
#include "core/phase_timer.hpp"
#include "core/placement.hpp"
#include "core/pool.hpp"

namespace genograph {

// Which pairs a block search keeps: those of bitflip_edges() (1 <= d <=
// cutoff, and no row repeated later as the later member), or every pair of
// the Hamming search (d <= cutoff, equal rows included).
enum class PairRule { flips, hamming };

// The edges of bitflip_edges() (or, with PairRule::hamming, of the Hamming
// search) for rows of one word (fewer than 2^32 - 1 of them) at cutoff 1 or
// 2, compared with the inner loop of `isa`; or nothing when the groups would
// take more than `budget` row compares, found out after grouping the rows
// and before comparing any. Once the groups are taken, `rows` is not read
// again and `release` (if given) is called, so that the caller can free it
// before the result is allocated. With `output`, the pairs are placed as it
// asks (each pair's distance kept as it is verified, when asked).
std::optional<EdgeStorage> block_pair_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa, double budget,
                                            PairRule rule = PairRule::flips,
                                            const std::function<void()>& release = {},
                                            const PairOutput& output = {});

// A span of a group of block `block`: the rows at positions [first, last)
// of the group, each compared with the rows after it up to the group's
// `end`; or, where `from` is past `last`, query rows each compared with the
// group's reference rows [from, end) alone (PairOutput::query_rows). A task
// of a block search is a run of consecutive spans. Positions are below
// 2^32 (a search's rows are), and a span takes 20 bytes: a search of many
// small groups holds one or more a group.
struct GroupSpan {
    std::uint32_t block;
    std::uint32_t first, last, end;
    std::uint32_t from = 0;

    static GroupSpan of(std::size_t block, std::size_t first, std::size_t last, std::size_t end,
                        std::size_t from = 0) noexcept {
        return GroupSpan{static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(first),
                         static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(end),
                         static_cast<std::uint32_t>(from)};
    }
};

// The pairs (a, b), a < b, that a block search keeps, in chunks that double
// in size from 256 words up to 8192: the storage grows without copying, and
// few pairs take little memory. A span finds the pairs of one row a one
// after the other, so they are stored as runs: a marker word, a, then each
// b (4 bytes a pair where the rows have several neighbours in a group,
// instead of 8). Rows are below 2^32 - 1, the marker.
class PairChunks {
public:
    void push(std::uint32_t a, std::uint32_t b) {
        // A new row, or a full chunk: a run starts, with room for its marker,
        // its row and one pair.
        if (a != last_ || used_ == capacity_) {
            if (used_ + 3 > capacity_) {
                const std::size_t next = chunks_.size() >= doublings ? largest : smallest << chunks_.size();
                // Owned before the lists grow, so that a failure to grow
                // them frees it.
                std::unique_ptr<std::uint32_t[]> chunk(new std::uint32_t[next]);
                if (!chunks_.empty()) ends_.push_back(static_cast<std::uint32_t>(used_));
                chunks_.push_back(std::move(chunk));
                capacity_ = next;
                used_ = 0;
            }
            chunks_.back()[used_++] = marker;
            chunks_.back()[used_++] = a;
            last_ = a;
        }
        chunks_.back()[used_++] = b;
        ++pairs_;
    }
    std::size_t size() const noexcept { return pairs_; }
    // Calls visit(a, b) for every pair, in the order pushed.
    template <class Visit>
    void for_each(Visit&& visit) const {
        std::uint32_t a = 0;
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            const std::uint32_t* words = chunks_[c].get();
            const std::size_t count = c + 1 == chunks_.size() ? used_ : ends_[c];
            for (std::size_t k = 0; k < count; ++k) {
                if (words[k] == marker) {
                    a = words[++k];
                } else {
                    visit(a, words[k]);
                }
            }
        }
    }
    void clear() noexcept {
        chunks_.clear();
        chunks_.shrink_to_fit();
        ends_.clear();
        ends_.shrink_to_fit();
        used_ = capacity_ = 0;
        pairs_ = 0;
        last_ = marker;
    }

private:
    static constexpr std::size_t smallest = 256, doublings = 5, largest = smallest << doublings;
    static constexpr std::uint32_t marker = 0xFFFFFFFFu;
    std::vector<std::unique_ptr<std::uint32_t[]>> chunks_;
    std::vector<std::uint32_t> ends_;  // words used in each chunk before the last
    std::size_t used_ = 0;             // words used in the last chunk
    std::size_t capacity_ = 0;         // words the last chunk holds
    std::size_t pairs_ = 0;
    std::uint32_t last_ = marker;
};

// The distances of the pairs a block search keeps, one byte each in the
// order the pairs came.
using DistanceChunks = ChunkList<std::uint8_t>;

// Pairs that one thread of a block search keeps, and the edges they give
// each row range of 2^shift consecutive rows: counted as the pairs come, by
// the thread that has them in its cache, so that placing them needs no pass
// of its own to count. Each pair gives an edge to both of its rows, or, for
// pairs that are edges as they are (`first_only`, PairOutput::upper), to
// its first row alone.
class KeptPairs {
public:
    // Each pair's b is kept less `second_base` (PairOutput::query_rows).
    KeptPairs(std::size_t rows, unsigned shift, bool first_only = false, std::size_t second_base = 0)
        : counts_(rows, shift), first_only_(first_only), second_base_(static_cast<std::uint32_t>(second_base)) {}
    void push(std::uint32_t a, std::uint32_t b) {
        pairs_.push(a, b - second_base_);
        if (first_only_) {
            counts_.add_first(a);
        } else {
            counts_.add(a, b);
        }
    }
    // A pair with its distance d (below 256): the searches that keep
    // distances push every pair so.
    void push(std::uint32_t a, std::uint32_t b, std::uint8_t d) {
        push(a, b);
        distances_.push(d);
    }
    const PairChunks& pairs() const noexcept { return pairs_; }
    const DistanceChunks& distances() const noexcept { return distances_; }
    const EdgeCounts& counts() const noexcept { return counts_; }
    void clear() noexcept {
        clear_pairs();
        counts_.clear();
    }
    // Frees the pairs (and distances) alone: more may be pushed after.
    void clear_pairs() noexcept {
        pairs_.clear();
        distances_.clear();
    }

private:
    PairChunks pairs_;
    DistanceChunks distances_;
    EdgeCounts counts_;
    bool first_only_;
    std::uint32_t second_base_;
};

// The sorted directed edges of the pairs in `kept` (over `rows` rows, all
// counted by row ranges of the same size), leaving out those whose b is
// marked in `dropped` (may be null); empties `kept`. On the pool when
// `shared`, else on the calling thread. With `output`, the pairs once and
// their distances, when asked (the pairs were then kept with them).
EdgeStorage place_block_pairs(std::size_t rows, std::vector<KeptPairs>& kept, const std::uint8_t* dropped,
                              bool shared, const PairOutput& output = {});

// Rows grouped by a key of one block: group g is rows[starts[g],
// starts[g + 1]), ascending within the group.
struct KeyGroups {
    LargeVector<std::uint32_t> rows;
    LargeVector<std::size_t> starts;
    double compares = 0;  // pairs within groups
    // The groups cut into spans, and the spans into tasks
    // (cut_block_tasks): task k is spans [task_begin[k], task_begin[k + 1]).
    std::vector<GroupSpan> spans;
    std::vector<std::size_t> task_begin;
};

// Cuts the groups of block `block` (of `blocks`) into spans and tasks of
// about as many compares each, enough of them for each of `threads` threads
// to have several: done by the thread that grouped the block, while its
// groups are in its cache. With `query_rows` (PairOutput::query_rows), the
// spans hold a group's query rows, compared with its reference rows alone,
// and the group's compares are counted so.
void cut_block_tasks(KeyGroups& groups, std::size_t block, std::size_t blocks, std::size_t threads,
                     std::size_t query_rows = 0);

// The fewest compares that grouping `rows` rows by a key of `key_bits` bits
// can give: the rows in at most 2^key_bits groups, as even as can be.
double least_compares(std::size_t rows, std::size_t key_bits) noexcept;

// Writes values[r - first] = (key << 32) | r for every row r in [first,
// end), with `key` the row's key for block `block`.
using BlockKeys = std::function<void(std::size_t block, std::size_t first, std::size_t end, std::uint64_t* values)>;

// Told that positions [first, last) of block `block`'s groups have their
// rows in `groups.rows`, on the thread that wrote them, so that a search
// can lay out what it reads of those rows beside them.
using GroupedRows = std::function<void(std::size_t block, const KeyGroups& groups, std::size_t first, std::size_t last)>;

// Groups the `rows` rows by each block's key of key_bits[b] bits (at most
// 32), keys() giving the keys, into groupings[b] (sized to the blocks), and
// cuts each block's groups into tasks (as cut_block_tasks with
// `query_rows`); on the pool when `shared`. Returns whether the compares
// within the groups of all blocks stay within `budget`.
bool group_blocks(std::vector<KeyGroups>& groupings, std::size_t rows, const std::vector<unsigned>& key_bits,
                  bool shared, double budget, const BlockKeys& keys, const GroupedRows& grouped = {},
                  std::size_t query_rows = 0);

// Compares the rows within the groups of every block (groupings[b] those of
// block b, KeyGroups or a type derived from it, cut into spans and tasks
// by cut_block_tasks): one worker a thread claims the tasks one after the
// other, each worker with a Scratch and KeptPairs of its own, and
// compare(span, scratch, out) keeps a span's pairs. Then drops the
// groupings, calls `done` (which may free what the compares read) and
// places the pairs, leaving out those whose second row is marked in
// `dropped` (may be null; it may be written by the compares), as `output`
// asks: or hands them to output.sink, as each worker's part fills where no
// row can be dropped. On the pool when `shared`.
template <class Scratch, class Groups, class Compare, class Done>
EdgeStorage compare_in_groups(std::size_t rows, std::vector<Groups>& groupings, bool shared, const Compare& compare,
                              const Done& done, const std::uint8_t* dropped = nullptr,
                              const PairOutput& output = {});

// Whether a block search of `rows` rows goes to the pool: below this, waking
// the pool would cost more than the whole search.
inline bool shares_block_search(std::size_t rows) noexcept { return rows >= 4096; }

// Writes to `hits` the positions y in (x, end) of `words` with
// popcount(words[x] ^ words[y]) <= cutoff (equal words included), ascending,
// and returns how many. `hits` has room for end - x + 16 entries: the vector
// paths store whole vectors past the last hit. One version per instruction
// set.
using GroupScanner = std::size_t (*)(const std::uint64_t* words, std::size_t x, std::size_t end, std::uint64_t cutoff,
                                     std::uint32_t* hits);
GroupScanner group_scanner(Isa isa) noexcept;

template <class Scratch, class Groups, class Compare, class Done>
EdgeStorage compare_in_groups(std::size_t rows, std::vector<Groups>& groupings, bool shared, const Compare& compare,
                              const Done& done, const std::uint8_t* dropped, const PairOutput& output) {
    const std::size_t blocks = groupings.size();
    struct Task {
        std::size_t block, first, last;  // spans [first, last) of the block
    };
    std::vector<Task> tasks;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::vector<std::size_t>& begin = groupings[b].task_begin;
        for (std::size_t k = 0; k + 1 < begin.size(); ++k) tasks.push_back(Task{b, begin[k], begin[k + 1]});
    }
    // One worker a thread, each claiming tasks until none is left, so that
    // a thread keeps its pairs together however the tasks fall. A worker
    // starts a new part of its pairs (KeptPairs) after every `part_pairs`
    // pairs or so, so that placing them, one part a task, is shared evenly
    // however unevenly the pairs fall. Edges are counted by row ranges of at
    // least 16 x workers rows: the first counts of all workers take at most
    // half a byte a row, and those of a later part at most half its pairs'
    // memory.
    const std::size_t workers = shared ? pool::thread_count() : 1;
    unsigned count_shift = 0;
    while ((std::size_t{1} << count_shift) < 16 * workers) ++count_shift;
    const std::size_t part_pairs = std::max<std::size_t>(std::size_t{1} << 15, rows / 4);
    std::vector<std::vector<KeptPairs>> kept_by_worker(workers);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // A sink takes each full part as it comes, where no later compare can
    // drop a pair: the pairs kept at once are then bounded by the rows.
    PairSink* const sink = dropped == nullptr ? output.sink : nullptr;
    auto hand_on = [&](KeptPairs& part) {
        part.pairs().for_each([&](std::uint32_t a, std::uint32_t b) { sink->take(a, b); });
        part.clear_pairs();
    };
    std::optional<phase_timer::Phase> comparing(std::in_place, "compare");
    run_tasks(shared, workers, [&](std::size_t worker) {
        Scratch scratch;
        std::vector<KeptPairs>& mine = kept_by_worker[worker];
        try {
            mine.emplace_back(rows, count_shift, output.upper, output.query_rows);
            // A worker runs as long as there are tasks: a cancelled call
            // stops it between tasks, and pool::run then throws Cancelled.
            for (std::size_t k; !failed.load(std::memory_order_relaxed) && !call_cancelled() &&
                                (k = next.fetch_add(1, std::memory_order_relaxed)) < tasks.size();) {
                if (mine.back().pairs().size() >= part_pairs) {
                    if (sink != nullptr) {
                        hand_on(mine.back());
                    } else {
                        mine.emplace_back(rows, count_shift, output.upper, output.query_rows);
                    }
                }
                const Task& task = tasks[k];
                const std::vector<GroupSpan>& spans = groupings[task.block].spans;
                for (std::size_t t = task.first; t < task.last; ++t) compare(spans[t], scratch, mine.back());
            }
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);  // the other workers stop at their next task
            throw;
        }
    });
    comparing.reset();
    throw_if_cancelled();  // the lanes ran on this thread: pool::run did not check
    const phase_timer::Phase phase("placement");
    std::vector<KeptPairs> kept;
    for (std::vector<KeptPairs>& mine : kept_by_worker) {
        for (KeptPairs& pairs : mine) kept.push_back(std::move(pairs));
    }
    std::vector<std::vector<KeptPairs>>().swap(kept_by_worker);
    // Free the groupings and spans before the result is allocated.
    std::vector<Groups>().swap(groupings);
    done();
    if (output.sink != nullptr) {
        run_tasks(shared, kept.size(), [&](std::size_t s) {
            kept[s].pairs().for_each([&](std::uint32_t a, std::uint32_t b) {
                if (dropped == nullptr || dropped[b] == 0) output.sink->take(a, b);
            });
            kept[s].clear();
        });
        return EdgeStorage{};
    }
    return place_block_pairs(rows, kept, dropped, shared, output);
}

}  // namespace genograph
