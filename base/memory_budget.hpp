#pragma once
// The memory that request and reply bodies, and the request heads still being read, may
// hold at any one time, shared by every connection and exchange. Charges grow with what
// actually arrives, so that no client can make the relay hold more than the budget.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace relay {

// A body that grows past `smallBody` may not take the last `total / reserveShare` bytes:
// they are kept for ordinary payments, so that one large upload or reply cannot turn
// every other request away.
class MemoryBudget {
public:
    static constexpr std::size_t smallBody = 256 * 1024;
    static constexpr std::size_t reserveShare = 16;

    explicit MemoryBudget(std::size_t total) : total_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t total() const { return total_; }
    // The most one charge may hold: the budget less its reserve.
    std::size_t largestCharge() const;
    // The largest body that could ever be held: half of that, since a body that grows
    // holds its old and its new block for a moment.
    std::size_t largestBody() const { return largestCharge() / 2; }
    std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
    // Takes `bytes` if that many are free now and, unless `small`, the reserve stays free.
    bool tryTake(std::size_t bytes, bool small);
    void giveBack(std::size_t bytes) { inUse_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::size_t total_;
    std::atomic<std::size_t> inUse_{0};
};

// What one body holds of a budget; given back when the charge ends. A charge without a
// budget never refuses.
class MemoryCharge {
public:
    enum class Grow { ok, tooLarge, exhausted };

    MemoryCharge() = default;
    explicit MemoryCharge(MemoryBudget* budget) : budget_(budget) {}
    MemoryCharge(MemoryCharge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    ~MemoryCharge() { release(); }

    // Holds `bytes` more. tooLarge: more than any body may ever hold; exhausted: others
    // hold what is left.
    Grow grow(std::size_t bytes);
    // Holds exactly `bytes`, less or more than now.
    Grow holdExactly(std::size_t bytes);
    // Holds exactly `bytes`, all of them taken anew as a large body's are, leaving the
    // reserve free: for what may wait on a client for as long as the read limit allows
    // (a head not yet whole), so that a crowd of such waits never holds the memory kept
    // for ordinary payments. Refused, it holds nothing.
    Grow holdOutsideReserve(std::size_t bytes);
    std::size_t held() const { return held_; }
    // The most this charge could ever hold.
    std::size_t limit() const;
    void release();

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t held_ = 0;
};

// Makes room in `bytes` for `needed` bytes, charging `charge` for exactly what is
// allocated: by doubling while the budget allows, else to the byte. Nothing is
// allocated when the charge is refused.
MemoryCharge::Grow reserveCharged(std::string& bytes, std::size_t needed, MemoryCharge& charge);

// The environment variable that sets the budget, in bytes, with an optional K, M or G
// (powers of 1024).
inline constexpr const char* memoryBudgetVariable = "KESTRUNE_RELAY_MEMORY_BUDGET";

// Parses a budget such as "67108864", "512M" or "2G"; nothing when it is not one.
std::optional<std::size_t> parseMemorySize(const std::string& text);

// Large bodies come and go: keeps them in mappings of their own, so that the memory a
// body held goes back to the system when it is freed and resident memory follows the
// budget (glibc would otherwise raise its mapping threshold to the largest body seen and
// keep freed bodies in its heap). For the whole process, once, at start-up.
void keepLargeBodiesOutOfTheHeap();

// Half of the memory this process may use: the lower of the machine's memory and the
// memory.max of its cgroup and the cgroups above it.
std::size_t defaultMemoryBudget();

}  // namespace relay
