/*
 * Keeps one entry per live borrow in a flat list. A grant scans the list for an overlapping
 * exclusive entry, then appends its own; the Borrow carries that entry's id, and its destructor
 * removes the entry.
 */
#include "python/borrow.hpp"

#include <algorithm>
#include <vector>

namespace genograph {
namespace {

struct BorrowEntry {
    std::uint64_t id;
    std::uintptr_t begin;
    std::uintptr_t end;
    bool exclusive;
};

// Process-wide, guarded by the interpreter lock (every caller holds it).
struct Registry {
    std::vector<BorrowEntry> entries;
    std::uint64_t next_id = 1;
};

Registry& registry() {
    // Never destroyed: borrows may still end while the interpreter shuts down.
    static Registry* instance = new Registry();
    return *instance;
}

bool overlaps(const BorrowEntry& e, std::uintptr_t begin, std::uintptr_t end) {
    // Half-open ranges that only touch do not overlap: for [0, 8) and [8, 16), 8 < 8 fails.
    return e.begin < end && begin < e.end;
}

}  // namespace

Borrow Borrow::shared(std::uintptr_t begin, std::uintptr_t end) {
    Registry& reg = registry();
    for (const BorrowEntry& e : reg.entries) {
        if (e.exclusive && overlaps(e, begin, end)) return Borrow();
    }
    const std::uint64_t id = reg.next_id++;
    reg.entries.push_back(BorrowEntry{id, begin, end, false});
    return Borrow(id);
}

Borrow::~Borrow() {
    if (id_ == 0) return;
    std::vector<BorrowEntry>& entries = registry().entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [this](const BorrowEntry& e) { return e.id == id_; });
    if (it != entries.end()) {
        *it = entries.back();
        entries.pop_back();
    }
}

Borrow& Borrow::operator=(Borrow&& other) noexcept {
    if (this != &other) {
        // The previous borrow ends as `old` leaves this block.
        Borrow old(std::exchange(id_, std::exchange(other.id_, 0)));
    }
    return *this;
}

}  // namespace genograph
