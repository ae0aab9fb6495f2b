#include "base/memory_budget.hpp"

#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

namespace relay {

bool MemoryBudget::tryTake(std::size_t bytes, bool small) {
    const auto usable = small ? total_ : total_ - total_ / reserveShare;
    auto used = inUse_.load(std::memory_order_relaxed);
    do {
        if (used > usable || bytes > usable - used) return false;
    } while (!inUse_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

std::size_t MemoryBudget::largestCharge() const {
    if (total_ <= smallBody) return total_;
    return std::max(smallBody, total_ - total_ / reserveShare);
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

MemoryCharge::Grow MemoryCharge::grow(std::size_t bytes) {
    // Most requests hold nothing past what a connection holds uncharged: no atomic
    // operation on the shared count for them.
    if (bytes == 0) return Grow::ok;
    if (budget_ == nullptr) {
        held_ += bytes;
        return Grow::ok;
    }
    if (bytes > budget_->largestCharge() - held_) return Grow::tooLarge;
    if (!budget_->tryTake(bytes, held_ + bytes <= MemoryBudget::smallBody)) return Grow::exhausted;
    held_ += bytes;
    return Grow::ok;
}

MemoryCharge::Grow MemoryCharge::holdExactly(std::size_t bytes) {
    if (bytes >= held_) return grow(bytes - held_);
    if (budget_ != nullptr) budget_->giveBack(held_ - bytes);
    held_ = bytes;
    return Grow::ok;
}

MemoryCharge::Grow MemoryCharge::holdOutsideReserve(std::size_t bytes) {
    release();
    if (budget_ != nullptr && bytes > 0) {
        if (bytes > budget_->largestCharge()) return Grow::tooLarge;
        if (!budget_->tryTake(bytes, false)) return Grow::exhausted;
    }
    held_ = bytes;
    return Grow::ok;
}

std::size_t MemoryCharge::limit() const {
    return budget_ != nullptr ? budget_->largestBody() : std::numeric_limits<std::size_t>::max();
}

void MemoryCharge::release() {
    if (budget_ != nullptr && held_ > 0) budget_->giveBack(held_);
    held_ = 0;
}

MemoryCharge::Grow reserveCharged(std::string& bytes, std::size_t needed, MemoryCharge& charge) {
    using Grow = MemoryCharge::Grow;
    if (needed > charge.limit()) return Grow::tooLarge;
    if (needed <= bytes.capacity()) return Grow::ok;
    // While a body moves to a larger block, the old one is still there: the move is
    // charged for both. Doubling keeps the copies linear in the body's size; near the
    // budget's end the step halves until it fits, so growth stays geometric to the end.
    // What the charge holds beyond the string (room set aside ahead) covers the move too.
    const auto held = charge.held();
    const auto doubled = std::max(needed, 2 * bytes.capacity());
    auto target = doubled;
    for (;;) {
        const auto result = charge.holdExactly(std::max(held, bytes.capacity() + target));
        if (result == Grow::ok) break;
        if (target == needed) return result;
        target = needed + (target - needed) / 2;
    }
    if (target == doubled) {
        bytes.reserve(target);
    } else {
        // reserve() would round up to twice the old capacity: allocate to the byte.
        std::string exact;
        exact.reserve(target);
        exact.append(bytes);
        bytes.swap(exact);
    }
    // The old block is gone: what is held now is what the allocator gave.
    return charge.holdExactly(std::max(held, bytes.capacity()));
}

std::optional<std::size_t> parseMemorySize(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    if (digits == 0 || digits > 19) return std::nullopt;
    std::size_t shift = 0;
    const auto suffix = text.substr(digits);
    if (suffix == "K" || suffix == "k") {
        shift = 10;
    } else if (suffix == "M" || suffix == "m") {
        shift = 20;
    } else if (suffix == "G" || suffix == "g") {
        shift = 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    const auto value = std::stoull(text.substr(0, digits));
    if (value == 0 || value > (std::numeric_limits<std::size_t>::max() >> shift)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(value) << shift;
}

namespace {

std::optional<std::size_t> readLimit(const std::string& path) {
    std::ifstream file(path);
    std::string value;
    if (!(file >> value) || value == "max") return std::nullopt;
    return parseMemorySize(value);
}

}  // namespace

std::size_t defaultMemoryBudget() {
    const auto pages = sysconf(_SC_PHYS_PAGES);
    const auto pageSize = sysconf(_SC_PAGE_SIZE);
    std::size_t limit = pages > 0 && pageSize > 0
                            ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize)
                            : std::size_t{1} << 30;
    // cgroup v2: "0::/path" names this process's group; a limit set on any group above
    // it binds too.
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.rfind("0::", 0) != 0) continue;
        std::string group = line.substr(3);
        for (;;) {
            if (auto max = readLimit("/sys/fs/cgroup" + group + "/memory.max")) {
                limit = std::min(limit, *max);
            }
            if (group.empty() || group == "/") break;
            group = group.substr(0, group.rfind('/'));
        }
    }
    return std::max<std::size_t>(limit / 2, 1);
}

void keepLargeBodiesOutOfTheHeap() {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing that threshold also fixes the heap's trim threshold at 128 KiB, and a crowd of
    // requests moves the top of the heap by more than that on every request: each would
    // hand pages back to the system and fault them in again. A few MiB kept is cheap.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TOP_PAD, 1024 * 1024);
}

}  // namespace relay
