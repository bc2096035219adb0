// The array borrow registry: a process-wide record of the NumPy data ranges
// that calls currently read. Borrows are shared (read-only); a shared borrow
// is refused only while an exclusive borrow of overlapping data is held. The
// registry is touched only with the interpreter lock held, which is what
// serialises it.
#pragma once

#include <cstdint>
#include <utility>

namespace genograph {

// One granted borrow. Ends the borrow when destroyed.
class Borrow {
public:
    Borrow() noexcept = default;
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow(Borrow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Borrow& operator=(Borrow&& other) noexcept;

    // Record a shared borrow of the bytes [begin, end). Returns an empty
    // borrow (false) when an exclusive borrow overlaps; throws std::bad_alloc
    // when the registry cannot grow.
    static Borrow shared(std::uintptr_t begin, std::uintptr_t end);

    explicit operator bool() const noexcept { return id_ != 0; }

private:
    explicit Borrow(std::uint64_t id) noexcept : id_(id) {}
    std::uint64_t id_ = 0;  // 0: no borrow held
};

}  // namespace genograph
