// Storage for the large scratch arrays of a search. Blocks of 1 MiB or more
// are mapped from the kernel directly and unmapped when freed, so that a
// call's intermediate arrays stop counting towards its resident memory as
// soon as they are dropped, before the result is allocated. (The C library
// keeps freed blocks below its mapping threshold for reuse, and raises that
// threshold as large blocks are freed, so through it they would stay.)
// Elements are default-initialised: resizing a LargeVector of numbers
// leaves them unset, for arrays that are written whole (often by the pool)
// right after.
#pragma once

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace genograph {

// std::allocator, except that new elements are left unset
// (default-initialised), for arrays that are written whole right after they
// are sized: setting them to zero first would be a second pass over them.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <class T>
struct LargeAllocator : DefaultInitAllocator<T> {
    using value_type = T;
    static constexpr std::size_t mapped_bytes = std::size_t{1} << 20;

    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
#ifdef MAP_ANONYMOUS
        if (bytes < mapped_bytes) return static_cast<T*>(::operator new(bytes));
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
#else
        return static_cast<T*>(::operator new(bytes));  // no anonymous mappings: the C++ heap
#endif
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
#ifdef MAP_ANONYMOUS
        if (bytes < mapped_bytes) {
            ::operator delete(block);
        } else {
            munmap(block, bytes);
        }
#else
        (void)bytes;
        ::operator delete(block);
#endif
    }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace genograph
