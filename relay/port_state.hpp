#pragma once
// What must outlive the process: for each worker port, until when its worker may still
// answer an exchange that a relay started. A worker serves one request at a time and
// answers whoever listens on p + 1, so a relay started after a stop, a restart or a crash
// must keep such a port out of its pool until that time, or it would take the old reply
// for a new client's.
//
// Each port has a small file in the state directory, written whole (one pwrite) at each
// change: the kernel keeps it when the process dies, and a file truncated or replaced
// under the relay costs at most that record, never the process (a mapping would fault).
// Its deadline is kept on two clocks that every process of the host reads alike, whatever
// time namespace it runs in: the boot's clock and the wall clock, and a reader honours the
// later of the two. Records are keyed by port, so relays on one host with ports of their
// own never meet. A relay locks its worker ports, their reply ports and its HTTP port for
// as long as it lives, by names that no file system operation can take away: a second
// relay on the same state directory with any of those among its worker or reply ports is
// refused, since the two would take each other's replies or payments.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/durations.hpp"

namespace relay {

// Where the records live (the configuration chooses it), and the variable that names one.
inline constexpr const char* stateDirectoryVariable = "KESTRUNE_RELAY_STATE_DIRECTORY";
struct StateDirectory {
    std::filesystem::path path;
    // Under /tmp, where another user may have made it first: a refusal then says how to
    // name another.
    bool shared = false;
};

class PortState {
public:
    using Clock = relay::Clock;

    // Opens (creating where needed) and locks the record of each port in `directory`,
    // itself created if missing. Throws std::runtime_error with the reason, at start-up.
    // A hold an earlier process left runs on its time for at most `longestOwnHold` (the
    // longest this relay holds a port for one exchange of its own), however much longer
    // its record asks; one that lasts while its worker listens lasts so after that too.
    PortState(const StateDirectory& directory, const std::vector<std::int64_t>& ports,
              Clock::duration longestOwnHold = longestHold);
    PortState(const std::filesystem::path& directory, const std::vector<std::int64_t>& ports,
              Clock::duration longestOwnHold = longestHold)
        : PortState(StateDirectory{directory}, ports, longestOwnHold) {}
    ~PortState();
    PortState(const PortState&) = delete;
    PortState& operator=(const PortState&) = delete;

    // What an earlier process left for `p`, as read at start-up, before this process
    // recorded anything.
    struct Inherited {
        // Until when its exchange may still bring a reply, whatever else is known.
        Clock::time_point until;
        // Its worker held a whole payment it had not answered: the port stays out after
        // `until` for as long as the same socket listens on p.
        bool whileListening = false;
        std::uint64_t workerSocket = 0;
        // The tag of the keyed payment it was (Idempotency-Key), so that its late reply
        // finds its record; 0: none.
        std::uint32_t paymentTag = 0;
    };
    std::optional<Inherited> inheritedHold(std::int64_t p) const;
    // The socket listening on p when an earlier process last sent it a payment, and
    // whether that worker was seen to close a payment's connection before it replied.
    struct WorkerHabit {
        std::uint64_t socket = 0;
        bool closesFirst = false;
    };
    WorkerHabit inheritedHabit(std::int64_t p) const;
    // False when the boot could not be told (no /proc): a record from before a reboot
    // cannot then be told from one of this boot, and every one is honoured.
    bool knowsBoot() const { return knowsBoot_; }

    // `p` may receive a reply until `until`. Safe from any thread for different ports;
    // a port is only ever recorded by the one exchange that holds it.
    void hold(std::int64_t p, Clock::time_point until);
    // The exchange on `p` is settled: nothing more can come back for it.
    void settle(std::int64_t p);
    // The socket listening on `p` that took the payment, and what is known of its habit.
    // Written with the next hold() or settle(): each caller makes one before it waits.
    void worker(std::int64_t p, const WorkerHabit& habit);
    // Holds `p` past its time for as long as its worker's socket listens (see Inherited).
    void holdWhileListening(std::int64_t p);
    // The payment on `p` went out whole (or, with false, no answer to it is awaited past the
    // time any more): a process that dies meanwhile leaves the port held while its worker's
    // socket listens, past its time. True is written with the next hold(), which each
    // caller makes before it waits; false at once.
    void sentWhole(std::int64_t p, bool whole = true);
    // The payment about to go out on `p` is keyed, under `tag` in the idempotency store (0:
    // it is not). Written with the next hold(), which comes before the send; cleared when the
    // exchange settles.
    void paymentTag(std::int64_t p, std::uint32_t tag);
    // Ports whose record is open now.
    std::vector<std::int64_t> heldPorts() const;

    // Makes again each record file removed under the relay (its state directory cleaned up
    // by someone, say), or replaced by another file (restored from a copy, rewritten by a
    // tool), with what it must say now: a process started after this one ends would
    // otherwise find none of its holds, or another file's. Logs each one made again, and
    // once each that cannot be made. Any thread.
    void restoreRemoved();

    // Locks the port this relay serves HTTP on, as its worker ports are locked: another
    // relay with it among its worker or reply ports would send payments to this relay.
    // Throws std::runtime_error, at start-up.
    void lockServedPort(std::int64_t port);

    const std::filesystem::path& directory() const { return directory_; }

    // One port's record as it lies in its file (the current layout).
    struct Record {
        char magic[16];
        char bootId[48];
        std::int64_t bootUntil;  // CLOCK_BOOTTIME, nanoseconds; 0 when settled
        std::int64_t wallUntil;  // CLOCK_REALTIME, nanoseconds
        std::uint64_t workerSocket;
        std::uint32_t flags;
        std::uint32_t paymentTag;  // 0 in records older than the tag: no keyed payment
    };

private:
    struct Slot {
        // Held while the record changes or is written: restoreRemoved() may write it from
        // another thread. Never contended otherwise.
        std::mutex mutex;
        int fd = -1;
        std::filesystem::path path;
        Record record{};   // as it stands
        Record written{};  // as last written
        bool writeFailed = false;
        bool restoreFailed = false;  // its record is gone and could not be made again
        std::optional<Inherited> inherited;
        WorkerHabit habit;
    };
    void open();
    void release();
    // The name lock of `port` for `role`; throws, naming `who`, if another relay has it.
    void lockName(std::int64_t port, const char* role, const std::string& who);
    // Writes `slot`'s record whole, under its mutex; logs a failure once, until a write
    // succeeds again.
    void write(std::int64_t p, Slot& slot);
    std::filesystem::path directory_;
    std::vector<std::int64_t> ports_;
    Clock::duration longestOwnHold_;
    std::unordered_map<std::int64_t, Slot> records_;
    std::vector<int> locks_;  // held for the process's life: files and names
    bool shared_ = false;
    bool knowsBoot_ = false;
};

// Keeps `p` recorded as held while this object lives; settles it when it ends, on every
// path. Must end before the port goes back to the pool.
class PortHold {
public:
    PortHold(PortState* state, std::int64_t p) : state_(state), p_(p) {}
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold() { settle(); }
    // Nothing more can come back: settled now rather than when the hold ends.
    void settle() {
        if (auto* state = std::exchange(state_, nullptr)) state->settle(p_);
    }
    void until(PortState::Clock::time_point t) {
        if (state_) state_->hold(p_, t);
    }
    void worker(const PortState::WorkerHabit& habit) {
        if (state_) state_->worker(p_, habit);
    }
    void whileListening() {
        if (state_) state_->holdWhileListening(p_);
    }
    void sentWhole(bool whole = true) {
        if (state_) state_->sentWhole(p_, whole);
    }

private:
    PortState* state_;
    std::int64_t p_;
};

}  // namespace relay
