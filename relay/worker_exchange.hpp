#pragma once
// One exchange with a worker: the request goes out on a connection to port p, the
// reply comes back on a connection the worker opens to the reply port p + 1. Both
// messages are opaque bytes ended by the sender's close.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/memory_budget.hpp"
#include "relay/durations.hpp"
#include "relay/expiry.hpp"
#include "relay/outcome.hpp"
#include "relay/port_rules.hpp"

namespace relay {

// Whether `ec` says this host ran out of something (descriptors, buffers, memory, local
// ports): whichever worker is asked, the same would happen.
bool isLocalShortage(const boost::system::error_code& ec);

// Opens `ln` on p + 1 on every local interface. SO_REUSEADDR lets the next request
// on the same worker re-open it at once, whatever the last one left in TIME_WAIT.
boost::system::error_code openReplyListener(boost::asio::ip::tcp::acceptor& ln, std::int64_t p);

// How sendRequest ended.
enum class SendResult {
    sent,          // the whole request, then a clean end of stream
    notConnected,  // nothing reached the worker
    broken,        // the worker may hold part of it, ended by a reset
};

// Why a request never reached its worker.
struct ConnectFailure {
    std::string reason;     // such as "connection refused"
    bool timedOut = false;  // the bound passed while connecting
    bool local = false;     // this host ran out of something (descriptors, ports, memory)
};

// Connects `conn` to the worker at 127.0.0.1:p and writes the whole request, within
// `bound`: a worker whose listen queue is full, or that stops reading, cannot hold a
// request for ever. Only a request written whole ends with a clean end of stream, and
// only in the direction of the worker: `conn` stays open for the worker's own close (see
// RequestEnd). Any other outcome resets the connection, so the worker can never take a
// truncated request for a complete one. With `mayReachItself` (p lies in the kernel's
// range for outgoing ports) a connection whose two ends are one socket counts as refused:
// with no worker listening, the kernel can connect a socket to itself. With `failure`, a
// request that never reached the worker says why there.
boost::asio::awaitable<SendResult> sendRequest(boost::asio::ip::tcp::socket& conn, std::int64_t p,
                                               const std::string& body,
                                               Clock::duration bound,
                                               bool mayReachItself = false,
                                               ConnectFailure* failure = nullptr);

// Whether a close of `socket` resets the connection (a zero linger) or ends it cleanly. Set
// by the system call itself, so that it holds through the socket's destruction as well.
void resetOnClose(boost::asio::ip::tcp::socket& socket, bool on);

// Ends a request written whole on `conn` with a clean end of stream, the worker's way
// back still open, so that the worker's close of its end can be watched (RequestEnd).
void endRequest(boost::asio::ip::tcp::socket& conn);

// The payment's connection once the payment is written: the worker's close of its end is
// its receipt. A worker that closes that connection before it replies cannot have
// answered this payment before the receipt, so a reply connection that comes earlier
// answers someone else (a stray connection to the worker port, an earlier payment).
//
// Shared with the watch on the socket, whose completion may run after the exchange has
// ended: the watch keeps this alive, and does nothing once `end` has been called.
class RequestEnd : public std::enable_shared_from_this<RequestEnd> {
public:
    // `replyListener`: the exchange's reply listener, asked whether a reply connection is
    // already waiting at the moment the receipt is seen.
    RequestEnd(boost::asio::ip::tcp::socket conn, boost::asio::ip::tcp::acceptor& replyListener);
    // Starts watching for the worker's close; bytes the worker writes on this connection
    // (it never should) are read and dropped.
    void watch();
    // Whether the worker has let go of its end (closed or reset), as the kernel knows it now.
    bool receipt();
    // Whether the worker's process has closed its end, though the close may not have reached
    // this one yet: as the kernel's socket table shows the worker's own socket.
    bool closedByWorker();
    // Whether the watch has seen the worker's close: judged by this, reply connections are
    // weighed against the receipt in the order the loop was told of the two, not by when
    // the relay got round to them. The kernel tells the loop of sockets that became ready
    // between two of its looks in no set order, so a close and a reply within one look
    // can still be seen either way round (see ReplyArrivals).
    bool receiptSeen() const { return receiptSeen_; }
    // When the watch saw it.
    Clock::time_point receiptSeenAt() const { return receiptSeenAt_; }
    // The receipt came while no reply connection had been accepted or was waiting: the
    // worker closed before it replied, unambiguously.
    bool receiptBeforeAnyReply() const { return receiptBeforeAnyReply_; }
    // A reply connection has been accepted for this exchange.
    void replyArrived() { replyArrived_ = true; }
    // The worker reset the connection rather than closing it: it let go of the payment
    // without reading it whole, and no reply to it is to come. Not a receipt.
    bool resetByWorker() const { return resetByWorker_; }
    // The exchange is over: the connection is closed and the watch stands down.
    void end();
    // Whether the watch is to tell receiptBeforeAnyReply, which costs a look at the
    // listener's queue at the receipt: only while the worker's habit is being learned.
    void learning(bool on) { learning_ = on; }

private:
    // Reads what is there without waiting; true once the worker's end is closed.
    bool readEnd();
    boost::asio::ip::tcp::socket conn_;
    int replyListener_;
    bool receipt_ = false;
    bool receiptSeen_ = false;
    Clock::time_point receiptSeenAt_{};
    bool resetByWorker_ = false;
    bool learning_ = true;
    bool receiptBeforeAnyReply_ = false;
    bool replyArrived_ = false;
    bool ended_ = false;
};

// What a reply connection must show to be taken for this exchange's reply.
struct ReplyGate {
    // The payment's connection, while the exchange has one.
    RequestEnd* request = nullptr;
    // The worker closes before replying: a reply connection before the receipt is a stray.
    bool requireReceipt = false;
    // The owner of the socket listening on p: a reply from a socket of another user is a
    // forgery. Unknown where the kernel's socket table cannot be read.
    std::optional<std::uint32_t> workerUid;
    // The reply port, p + 1; 0 when not known.
    std::uint16_t replyPort = 0;
    // The request whose reply this is, named by the lines about its connections; empty:
    // none.
    std::string_view requestId;
    // How long a connection that came with the receipt waits for another (settleFor).
    Clock::duration settle = std::chrono::milliseconds(1);
    // Told of each refusal, to log and count it; may be empty.
    std::function<void(Refusal, const boost::asio::ip::tcp::endpoint& peer,
                       std::optional<std::uint32_t> uid)>
        refused;
};

// True when a peer address is this host: a loopback address (IPv4, IPv6 or IPv4-mapped),
// or the very address the connection was accepted on.
bool isThisHost(const boost::asio::ip::address& peer, const boost::asio::ip::address& local);

// How a reply connection was judged.
enum class Admission {
    taken,
    refused,  // told to `gate.refused`, and closed unread
    // Before the receipt as the loop was told of it, but with the worker's close already
    // in the kernel: the kernel tells the loop of what became ready between two of its
    // looks in no set order, so this may be the reply that came just after the close as
    // well as a stray's that came just before it. Kept unread: another reply connection
    // after the receipt shows it was a stray's (the worker answers in turn), and none
    // within `gate.settle` that it was the reply.
    inDoubt,
};

// Whether `rConn`, just accepted from `peer`, may be this exchange's reply: from this host,
// not before the receipt where one is required, and not from another user's socket.
// `owner` is set to the owner of its far end, if the kernel still knows it.
Admission admitReply(const ReplyGate& gate, boost::asio::ip::tcp::socket& rConn,
                     const boost::asio::ip::tcp::endpoint& peer,
                     std::optional<std::uint32_t>& owner);

// The reply side's waits (ReplyArrivals::next, readReply, discardReply) are bounded by
// `expiry`: once it has passed, the operation in flight and every later one end with
// Error::boundPassed, leaving everything as it was so that a later call (a drain with a
// new expiry) carries on where they stopped.

// Reply connections, accepted as they arrive on the reply listener from before the
// payment goes out, and judged then. Each is accepted only when the loop reports the
// listener readable, never on a guess at the moment the accepting is asked for: a
// connection already queued would otherwise be judged ahead of a worker's close that came
// before it and is still to be reported (a fast worker's reply turned away), or, found
// only once the close has been seen, judged after it although it came first (a stray's
// reply taken for the payment's). So the two are weighed in the order the kernel reported
// them, which is the order they came in, except for a close and a reply connection that
// both came between two looks of the loop: the kernel reports those in no set order.
// Those that pass wait here to be taken.
class ReplyArrivals : public std::enable_shared_from_this<ReplyArrivals> {
public:
    explicit ReplyArrivals(const boost::asio::any_io_executor& executor);
    // Accepts on `ln`, judged by `gate`, until stop(); both must outlive the accepting.
    // The wait for the first connection is in place when this returns.
    void start(boost::asio::ip::tcp::acceptor& ln, const ReplyGate& gate);
    // The next connection that passed, into `rConn`, with the owner of its far end as
    // known at its arrival; Error::boundPassed if `expiry` comes first. A connection that
    // has waited here is judged again against what the gate knows by now.
    boost::asio::awaitable<boost::system::error_code> next(boost::asio::ip::tcp::socket& rConn,
                                                           std::optional<std::uint32_t>& owner,
                                                           Expiry& expiry);
    // Stops accepting; connections still waiting are closed.
    void stop();
    // An accept failed (no descriptor, say) at least once; the accepting went on.
    bool acceptFailed() const { return acceptFailed_; }
    // When the connection taken for the reply passed; none before.
    Clock::time_point takenAt() const { return takenAt_; }
    // It was taken once its doubt had settled, not on its own showing.
    bool takenInDoubt() const { return takenInDoubt_; }

private:
    struct Arrival {
        boost::asio::ip::tcp::socket socket;
        boost::asio::ip::tcp::endpoint peer;
        std::optional<std::uint32_t> owner;
    };
    // Waits for the listener to be readable, unless a connection is waiting to be taken or
    // none is wanted. Called only from the loop's own handlers, never with a wait pending.
    void arm();
    void readable(const boost::system::error_code& ec);
    void arrived(Arrival arrival);
    // Turns away the connection in doubt, if any.
    void refuseInDoubt();
    boost::asio::ip::tcp::acceptor* ln_ = nullptr;
    const ReplyGate* gate_ = nullptr;
    std::deque<Arrival> waiting_;
    boost::asio::steady_timer arrived_;
    boost::asio::steady_timer pause_;
    // The connection in doubt, and the wait for another.
    std::optional<Arrival> inDoubt_;
    boost::asio::steady_timer settle_;
    unsigned doubts_ = 0;  // connections put in doubt so far
    // None is accepted while one waits or after one was taken, since the exchange ends
    // with the one it takes unless that one fails; so at most one waits, and a flood holds
    // no more descriptors than that.
    bool wanted_ = true;
    bool armed_ = false;
    Clock::time_point takenAt_{};
    bool takenInDoubt_ = false;
    bool stopped_ = false;
    bool acceptFailed_ = false;
};

// Reads `rConn` to the end of the stream, appending to `rBody`, whose memory is charged
// to `charge` as it grows. A reply larger than the charge could ever hold fails with
// Error::bodyTooLarge; one it cannot hold while others hold the budget, with
// Error::budgetExhausted. Either way `rBody` holds every byte read so far, and the rest
// of the reply is still on `rConn`, to be read and dropped (discardReply).
boost::asio::awaitable<boost::system::error_code> readReply(boost::asio::ip::tcp::socket& rConn,
                                                            std::string& rBody,
                                                            MemoryCharge& charge, Expiry& expiry);

// Reads `rConn` to the end of the stream, keeping nothing but the count of bytes read.
boost::asio::awaitable<boost::system::error_code> discardReply(boost::asio::ip::tcp::socket& rConn,
                                                               std::size_t& count, Expiry& expiry);

}  // namespace relay
