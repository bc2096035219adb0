// The only file that calls the operating system's page interface.
#include "core/memory.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/pool.hpp"

namespace genograph::memory {

#ifdef MAP_ANONYMOUS
namespace {

constexpr std::size_t small_page = 4096;

// The bytes mapped for a block of `bytes`: whole 4 KiB pages, and for a
// block on huge pages, whole huge pages where the last would be mostly used.
std::size_t mapped_size(std::size_t bytes) noexcept {
    const std::size_t pages = (bytes + small_page - 1) / small_page * small_page;
    if (bytes < huge_mapped_bytes || pages % huge_page < huge_mapped_bytes) return pages;
    return (pages + huge_page - 1) / huge_page * huge_page;
}

void* map_anonymous(std::size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

}  // namespace

void* map_pages(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) - 2 * huge_page) throw std::bad_alloc();
    const std::size_t size = mapped_size(bytes);
    if (bytes < huge_mapped_bytes) return map_anonymous(size);
    // A huge page more than needed, then the unaligned ends given back, so
    // that the block begins on a huge page's boundary.
    const std::size_t span = size + huge_page;
    const auto start = reinterpret_cast<std::uintptr_t>(map_anonymous(span));
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    if (aligned > start) munmap(reinterpret_cast<void*>(start), aligned - start);
    if (start + span > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), start + span - aligned - size);
#ifdef MADV_HUGEPAGE
    // Advice only: where it fails, the block has 4 KiB pages.
    madvise(reinterpret_cast<void*>(aligned), size / huge_page * huge_page, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void unmap_pages(void* block, std::size_t bytes) noexcept { munmap(block, mapped_size(bytes)); }
#else
// No anonymous mappings on this system: page-aligned, zeroed blocks from
// the C heap, as mapped pages would be.
void* map_pages(std::size_t bytes) {
    constexpr std::size_t page = 4096;
    const std::size_t rounded = (bytes + page - 1) / page * page;
    void* block = std::aligned_alloc(page, rounded);
    if (block == nullptr) throw std::bad_alloc();
    std::memset(block, 0, rounded);
    return block;
}

void unmap_pages(void* block, std::size_t) noexcept { std::free(block); }
#endif

void* allocate_huge_aligned(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) - huge_page) throw std::bad_alloc();
    void* storage = nullptr;
    if (bytes >= huge_page_bytes) {
        storage = std::aligned_alloc(huge_page, (bytes + huge_page - 1) / huge_page * huge_page);
#ifdef MADV_HUGEPAGE
        if (storage != nullptr) madvise(storage, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    } else {
        storage = std::malloc(bytes);
    }
    if (storage == nullptr) throw std::bad_alloc();
    return storage;
}

void free_huge_aligned(void* block) noexcept { std::free(block); }

void prefault_pages(void* block, std::size_t bytes) {
    constexpr std::uintptr_t page = 4096;
    if (bytes == 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    // Windows aligned in the address space, so that few threads fault
    // pages under the same page-table lock (one per 2 MiB) at once, and no
    // huge page is split between two; 512 KiB windows of 4 KiB pages were
    // faster here than both smaller and whole 2 MiB ones.
    const std::uintptr_t window = bytes >= huge_page_bytes ? huge_page : std::uintptr_t{512} << 10;
    const std::uintptr_t first = begin & ~(window - 1);
    const std::size_t windows = static_cast<std::size_t>((begin + bytes - first + window - 1) / window);
    pool::run(windows, [&](std::size_t k) {
        const std::uintptr_t from = std::max<std::uintptr_t>(begin, first + k * window);
        const std::uintptr_t to = std::min<std::uintptr_t>(begin + bytes, first + (k + 1) * window);
        if (to <= from) return;
        // One write a page; the values are overwritten later. Where the C
        // library hands back pages that an earlier result left mapped (most
        // calls after the first), a write finds its page present and costs
        // a store, while asking the kernel to populate the window
        // (MADV_POPULATE_WRITE) still walked all of its pages: that took
        // 0.2 to 0.9 ms a call at 15 threads on results of 6 to 20 MB, the
        // writes under 0.05 ms. On fresh pages the writes' faults, taken by
        // all threads at once, cost no more than the populating did.
        for (std::uintptr_t at = from; at < to; at = (at & ~(page - 1)) + page) {
            *reinterpret_cast<volatile unsigned char*>(at) = 0;
        }
    });
}

}  // namespace genograph::memory
