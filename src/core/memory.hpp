// The buffers of a call, in one family. Every buffer that the searches size
// themselves comes from here, and every call to the operating system's page
// interface (mapping, huge-page advice, faulting pages in) is in memory.cpp,
// so that the rest of the code never sees it.
//
// - UnsetAllocator<T>: std::allocator, except that new elements are left
//   unset, for arrays that are written whole right after they are sized.
// - LargeAllocator<T>: the same, and blocks of 1 MiB or more are mapped from
//   the operating system directly and unmapped when freed, so that a call's
//   scratch arrays stop counting towards its resident memory as soon as they
//   are dropped, before the result is allocated; from 1.5 MiB on huge
//   pages (huge_mapped_bytes). (The C library keeps freed
//   blocks below its mapping threshold for reuse, and raises that threshold
//   as large blocks are freed, so through it they would stay.)
// - LineAligned<T>: zero-filled storage aligned to a cache line; large
//   blocks are mapped the same way (mapped pages come zeroed).
// - allocate_huge_aligned(): storage for a result, aligned to and advised
//   for huge pages when large, freed with free_huge_aligned().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace genograph {
namespace memory {

// Blocks of at least this size are mapped rather than taken from the heap.
inline constexpr std::size_t mapped_bytes = std::size_t{1} << 20;

// The size of a huge page, and the least size of a result put on them:
// below it, 4 KiB pages faulted by all threads at once were faster here, as
// a huge page's fault may wait for the operating system to compact memory.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;
inline constexpr std::size_t huge_page_bytes = std::size_t{64} << 20;

// Mapped blocks of at least this size are aligned to and advised for huge
// pages: a scratch array faulted in 2 MiB at a time costs its threads a
// fraction of 512 faults of 4 KiB (grouping 200,000 rows of 3 blocks took
// 9.0 ms on one thread with 4 KiB pages and 3.9 ms with huge ones, 5.2 and
// 2.6 ms on 15 threads). The last, partial huge page of a block is mapped
// whole where it is at least 3/4 of one (at most 512 KiB unused), else
// left to 4 KiB pages.
inline constexpr std::size_t huge_mapped_bytes = huge_page / 4 * 3;

// `bytes` of fresh, zeroed pages of their own. Throws std::bad_alloc.
void* map_pages(std::size_t bytes);
// Returns pages from map_pages(), given the same size.
void unmap_pages(void* block, std::size_t bytes) noexcept;

// `bytes` uninitialised: aligned to and advised for huge pages when at least
// huge_page_bytes, else from the heap; freed with free_huge_aligned. Throws
// std::bad_alloc.
void* allocate_huge_aligned(std::size_t bytes);
void free_huge_aligned(void* block) noexcept;

// Has the operating system provide every page of [block, block + bytes)
// now, the pool's threads each taking one aligned window of it, so that
// writes spread over the whole buffer afterwards meet no page fault.
// Without it, the threads of such writes fault the same fresh pages at once
// and wait for each other. The bytes' values are left unspecified.
void prefault_pages(void* block, std::size_t bytes);

}  // namespace memory

// What a buffer's storage comes from: the heap, or, for blocks of
// memory::mapped_bytes or more, pages mapped for it alone.
enum class Pages { heap, mapped_when_large };

// std::allocator, except that new elements are left unset
// (default-initialised): setting them to zero first would be a second pass
// over arrays that are written whole right after they are sized.
template <class T, Pages Source>
struct BufferAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BufferAllocator<U, Source>;
    };

    BufferAllocator() noexcept = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U, Source>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (Source == Pages::mapped_when_large && bytes >= memory::mapped_bytes) {
            return static_cast<T*>(memory::map_pages(bytes));
        }
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (Source == Pages::mapped_when_large && bytes >= memory::mapped_bytes) {
            memory::unmap_pages(block, bytes);
        } else {
            ::operator delete(block);
        }
    }

    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BufferAllocator<U, Source>&) const noexcept {
        return true;
    }
};

template <class T>
using UnsetAllocator = BufferAllocator<T, Pages::heap>;
template <class T>
using LargeAllocator = BufferAllocator<T, Pages::mapped_when_large>;
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// Zero-filled storage of `count` elements aligned to a cache line, so that
// 64-byte loads never straddle two lines. Throws std::bad_alloc.
template <class T>
class LineAligned {
public:
    LineAligned() = default;
    explicit LineAligned(std::size_t count) {
        if (count > (static_cast<std::size_t>(-1) - 64) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T) + 64;
        if (bytes >= memory::mapped_bytes) {
            storage_.reset(static_cast<unsigned char*>(memory::map_pages(bytes)));  // page-aligned
        } else {
            storage_.reset(static_cast<unsigned char*>(::operator new(bytes)));
            std::fill(storage_.get(), storage_.get() + bytes, static_cast<unsigned char>(0));
        }
        storage_.get_deleter().bytes = bytes;
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
        items_ = reinterpret_cast<T*>(storage_.get() + (64 - address % 64) % 64);
    }
    T* data() noexcept { return items_; }
    const T* data() const noexcept { return items_; }

private:
    struct Free {
        std::size_t bytes = 0;
        void operator()(unsigned char* block) const noexcept {
            if (bytes >= memory::mapped_bytes) {
                memory::unmap_pages(block, bytes);
            } else {
                ::operator delete(block);
            }
        }
    };
    std::unique_ptr<unsigned char, Free> storage_;
    T* items_ = nullptr;
};

}  // namespace genograph
