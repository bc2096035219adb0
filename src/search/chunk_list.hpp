// A list of values that grows in chunks, for the searches that keep their
// pairs or distances as they find them. Pure C++.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace genograph {

// Values of type T in the order pushed, in chunks that double in size from
// 1 KiB up to 32 KiB: the list grows without copying what it holds, few
// values take little memory, and every chunk stays below the size from
// which malloc maps memory of its own. A vector that doubles instead maps,
// copies and unmaps its storage on every growth past that size, which costs
// several times the search itself where malloc returns freed memory to the
// system early (as in Dask's worker processes, started with
// MALLOC_TRIM_THRESHOLD_=65536).
template <class T>
class ChunkList {
public:
    void push(const T& value) {
        if (used_ == capacity_) add_chunk();
        chunks_.back()[used_++] = value;
        ++size_;
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Reads the values back in the order pushed, one after the other.
    class Reader {
    public:
        explicit Reader(const ChunkList& list) : list_(list) {}
        T next() noexcept {
            if (at_ == end_) {
                end_ = chunk_capacity(chunk_);
                values_ = list_.chunks_[chunk_++].get();
                at_ = 0;
            }
            return values_[at_++];
        }

    private:
        const ChunkList& list_;
        const T* values_ = nullptr;
        std::size_t chunk_ = 0, at_ = 0, end_ = 0;
    };

    // Calls visit(values, count) for each chunk's values, in order.
    template <class Visit>
    void for_each_chunk(Visit&& visit) const {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            visit(static_cast<const T*>(chunks_[c].get()), c + 1 == chunks_.size() ? used_ : chunk_capacity(c));
        }
    }

    void clear() noexcept {
        chunks_.clear();
        chunks_.shrink_to_fit();
        used_ = capacity_ = size_ = 0;
    }

private:
    static constexpr std::size_t smallest_bytes = 1024, doublings = 5;
    static constexpr std::size_t smallest = smallest_bytes / sizeof(T) > 0 ? smallest_bytes / sizeof(T) : 1;

    // The number of values chunk c holds.
    static constexpr std::size_t chunk_capacity(std::size_t c) noexcept {
        return c >= doublings ? smallest << doublings : smallest << c;
    }

    void add_chunk() {
        const std::size_t next = chunk_capacity(chunks_.size());
        // Owned before the list of chunks grows, so that a failure to grow it frees the chunk.
        std::unique_ptr<T[]> chunk(new T[next]);
        chunks_.push_back(std::move(chunk));
        capacity_ = next;
        used_ = 0;
    }

    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t used_ = 0;      // values in the last chunk
    std::size_t capacity_ = 0;  // values the last chunk holds
    std::size_t size_ = 0;
};

}  // namespace genograph
