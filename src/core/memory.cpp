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
void* map_pages(std::size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept { munmap(block, bytes); }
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
#ifdef MADV_POPULATE_WRITE
        const std::uintptr_t aligned = from & ~(page - 1);
        if (madvise(reinterpret_cast<void*>(aligned), to - aligned, MADV_POPULATE_WRITE) == 0) return;
#endif
        // Linux before 5.14: one write per page. The values are overwritten later.
        for (std::uintptr_t at = from; at < to; at = (at & ~(page - 1)) + page) {
            *reinterpret_cast<volatile unsigned char*>(at) = 0;
        }
    });
}

}  // namespace genograph::memory
