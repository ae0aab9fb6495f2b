#pragma once
// What the relay knows of one worker's health, and what it makes of an exchange's end:
// whether the worker's port goes back to the queue or is set aside, until when, and
// whether that is a change worth a log line. A plain state machine: no I/O, no lock, no
// timer; every decision is made at the `now` it is given, so that it can be driven on
// simulated time.
//
// A port whose worker fails is set aside for a back-off rather than handed to the next
// request in its turn: 1 s, doubling with each set-aside in a row, at most 30 s (tests
// shorten both through WorkerBackoffs). When the
// back-off ends, the port goes to the head of the queue, and the request that draws it
// is the probe: its success brings the port back, its failure sets the port aside again.
// The relay never probes with a connection of its own, since a worker takes any
// connection for a payment; between payments it reads instead whether anything listens on
// the port (the kernel's table of listeners), and a port that nothing listens on waits
// aside for a listener, whatever its back-off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace relay {

// How the exchange on a leased port went, for its worker's record.
enum class Outcome {
    none,                // nothing that tells of the worker (such as no descriptor to spare)
    // This host cannot use the port for now (another socket holds its reply port): set
    // aside like a worker that cannot be reached, with its own back-off, and nothing told
    // of the worker, for or against it.
    unusableHere,
    reply,               // the worker answered
    connectFailed,       // the worker could not be reached: nothing was sent
    failedAfterConnect,  // a broken send, or a broken, missing or late reply
};

// The back-offs a port is set aside for: the first, doubled with each set-aside in a row
// up to the longest. The relay's are the defaults; a test that waits one out shortens them.
struct WorkerBackoffs {
    std::chrono::steady_clock::duration first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration longest = std::chrono::seconds(30);
};

class WorkerHealth {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    using Backoffs = WorkerBackoffs;
    // The relay's first back-off, its longest, and how many failed exchanges in a row set
    // a port aside.
    static constexpr Duration firstBackoff = Backoffs{}.first;
    static constexpr Duration longestBackoff = Backoffs{}.longest;
    static constexpr unsigned failuresInARow = 3;
    // The back-off after `previous` (none: the first set-aside in a row).
    static Duration nextBackoff(Duration previous, const Backoffs& backoffs = {});

    explicit WorkerHealth(Backoffs backoffs = {}) : backoffs_(backoffs) {}

    // What an exchange's end made of the port.
    struct Verdict {
        enum class Port {
            queued,         // back in the queue, at its tail
            setAside,       // out of the queue until `until`
            asideAsBefore,  // an early probe that told nothing new: aside until `until`, as it was
        };
        // Why a port was set aside, for its log line.
        enum class Because {
            outcome,      // what the caller said of its outcome (a refused connect, say)
            probeFailed,  // it failed again after it was set aside
            failedInARow, // `failuresInARow` failed exchanges in a row
        };
        // What to log: each change once, so that a worker that stays down is not logged
        // on every request.
        enum class Change {
            none,
            back,      // it had been set aside, and answered
            setAside,  // set aside for a new back-off, `backoff`
        };
        Port port = Port::queued;
        TimePoint until{};
        Change change = Change::none;
        Duration backoff{};
        Because because = Because::outcome;
    };

    // Records how an exchange on the port ended, at `now`.
    Verdict settle(Outcome outcome, TimePoint now);

    // Set aside now: until when.
    std::optional<TimePoint> asideUntil() const { return asideUntil_; }
    // Whether a port set aside may come back at `now`; a port not set aside always may,
    // and one that waits for a listener never does by time.
    bool dueBy(TimePoint now) const {
        return !awaitsListener_ && (!asideUntil_ || *asideUntil_ <= now);
    }
    // Its back-off has ended, or something listens on it again, and it is queued again:
    // the next request to draw it is the probe.
    void returned() {
        asideUntil_.reset();
        awaitsListener_ = false;
    }

    // What the kernel's table of listening sockets shows of the port: whether anything
    // takes connections on it. A reply since says more, and clears it.
    void heard(bool listens) { withoutListener_ = !listens; }
    // The last table read showed nothing listening on the port.
    bool withoutListener() const { return withoutListener_; }
    // Out of the queue until something listens on the port: a payment sent there could
    // only fail, and a worker that starts there is seen at the next read of the table,
    // without a payment to find it. Only for a port that no exchange holds. False when it
    // already waited so.
    bool awaitListener() { return !std::exchange(awaitsListener_, true); }
    bool awaitsListener() const { return awaitsListener_; }
    // Taken before its back-off ended, every port being set aside: a failure then tells
    // nothing new, and leaves the back-off as it was.
    void takenEarly() { earlyProbe_ = true; }

private:
    // Sets the port aside for the back-off after `backoff` (the worker's or the host's).
    Verdict setAside(Duration& backoff, TimePoint now, Verdict verdict);

    Backoffs backoffs_;
    unsigned failedInARow_ = 0;    // exchanges failed after the connect
    unsigned setAsideInARow_ = 0;  // set-asides since its last reply: the back-off grows
    Duration backoff_{};
    std::optional<TimePoint> asideUntil_;  // while set aside
    bool earlyProbe_ = false;  // taken early (takenEarly)
    // This host's own set-asides in a row and their back-off, kept apart from the
    // worker's, which they leave as it was.
    unsigned hostAsideInARow_ = 0;
    Duration hostBackoff_{};
    bool withoutListener_ = false;  // as the last table read showed
    bool awaitsListener_ = false;   // set aside until something listens
};

// The log line for a verdict on `port`, empty when there is nothing new to say; `reason`
// is what the caller gave for the outcome (such as "connection refused").
std::string healthLine(std::int64_t port, const WorkerHealth::Verdict& verdict, Outcome outcome,
                       std::string_view reason);

// The log line for a port set aside because nothing listens on it (`listens` false), or
// back because something does again.
std::string listenerLine(std::int64_t port, bool listens);

}  // namespace relay
