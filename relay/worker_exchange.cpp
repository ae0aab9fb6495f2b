#include "relay/worker_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "net/listen_socket.hpp"
#include "net/native_socket.hpp"
#include "base/line_rate.hpp"
#include "base/log.hpp"
#include "net/socket_table.hpp"

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace relay {
namespace {

// The first read of a reply kept, and every read of one dropped: small enough to sit on a
// coroutine's frame; a kept reply that fills it is read on in larger steps.
constexpr std::size_t readChunk = 16 * 1024;

void closeFully(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Closes with a reset instead of an end of stream: the peer sees a broken connection.
void abort(tcp::socket& socket) {
    error_code ignored;
    if (!socket.is_open()) return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// "Connection refused" as a log line's reason: "connection refused".
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// One line every few seconds for reply accepts that failed, however many exchanges saw one.
LineRate acceptFailureLines(std::chrono::seconds(5));

}  // namespace

bool isLocalShortage(const error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space ||
           ec == boost::system::errc::not_enough_memory ||
           ec == boost::system::errc::address_not_available;
}

error_code openReplyListener(tcp::acceptor& ln, std::int64_t p) {
    if (!hasReplyPort(p)) {
        return asio::error::make_error_code(asio::error::invalid_argument);
    }
    return net::listenOn(ln, static_cast<unsigned short>(p + 1));
}

asio::awaitable<SendResult> sendRequest(tcp::socket& conn, std::int64_t p,
                                        const std::string& body,
                                        Clock::duration bound,
                                        bool mayReachItself, ConnectFailure* failure) {
    const auto notConnected = [failure](std::string reason, bool timedOut = false,
                                        bool local = false) {
        if (failure) *failure = ConnectFailure{std::move(reason), timedOut, local};
        return SendResult::notConnected;
    };
    if (!isValidPort(p)) co_return notConnected("not a port");
    const tcp::endpoint worker(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p));
    // One bound for connecting and writing together.
    Expiry expiry(conn.get_executor(), Clock::now() + bound);
    // Until the request is whole, any close, the process's end included, is a reset: the
    // kernel would otherwise end a half-sent request, or one not begun, with a clean FIN.
    // Set before the connect, so that no moment after the worker's kernel has accepted is
    // left without it.
    {
        error_code ec;
        if (!conn.is_open()) ec = net::openSocket(conn, worker.protocol());
        if (ec) co_return notConnected(lowerFirst(ec.message()), false, isLocalShortage(ec));
        // With the system call itself: a linger set through Asio is turned off again when
        // the socket is destroyed, and a socket destroyed mid-send (an exception unwinding
        // the exchange) would then end the half-sent request with a clean FIN.
        resetOnClose(conn, true);
    }
    {
        // Over loopback the connect has mostly ended before it would wait.
        error_code ec;
        if (expiry.passed() || !net::connectNow(conn, worker, ec)) {
            std::tie(ec) = co_await expiry.within(net::asyncConnect(conn, worker, asio::deferred));
        }
        if (ec || expiry.passed()) {
            // A connection the worker's kernel completed just as the bound ran out
            // must still not look like an empty request.
            const bool mayHaveReachedWorker = !ec;
            abort(conn);
            if (mayHaveReachedWorker) co_return SendResult::broken;
            if (ec == Error::boundPassed) co_return notConnected("connect timed out", true);
            co_return notConnected(lowerFirst(ec.message()), false, isLocalShortage(ec));
        }
    }
    if (mayReachItself) {
        error_code localError;
        const auto local = conn.local_endpoint(localError);
        if (!localError && local == worker) {
            abort(conn);
            co_return notConnected("connection refused");  // nobody listens: it met itself
        }
    }
    // A payment mostly fits the socket's buffer: it goes at once, and only what is left
    // waits in the loop.
    error_code ec;
    std::size_t sent = 0;
    if (!expiry.passed() && !body.empty()) sent = net::sendNow(conn, asio::buffer(body), ec);
    if (ec == asio::error::would_block) ec = {};
    if (!ec && (sent < body.size() || expiry.passed())) {
        std::tie(ec, std::ignore) = co_await expiry.within(
            asio::async_write(conn, asio::buffer(body) + sent, asio::deferred));
    }
    if (ec || expiry.passed()) {
        abort(conn);
        co_return SendResult::broken;
    }
    endRequest(conn);
    co_return SendResult::sent;
}

void resetOnClose(tcp::socket& socket, bool on) {
    const ::linger linger{on ? 1 : 0, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
}

void endRequest(tcp::socket& conn) {
    // The end of the stream ends the request: the worker reads until it. Only this
    // direction is closed, so that the worker's own close can still be seen.
    error_code ignored;
    resetOnClose(conn, false);
    conn.shutdown(tcp::socket::shutdown_send, ignored);
}

bool isThisHost(const asio::ip::address& peer, const asio::ip::address& local) {
    const auto peerAddress = net::unmapped(peer);
    return peerAddress.is_loopback() || peerAddress == net::unmapped(local);
}

RequestEnd::RequestEnd(tcp::socket conn, tcp::acceptor& replyListener)
    : conn_(std::move(conn)), replyListener_(replyListener.is_open() ? replyListener.native_handle() : -1) {}

bool RequestEnd::readEnd() {
    if (receipt_) return true;
    if (!conn_.is_open()) return false;
    // Bounded, so that a worker writing on this connection cannot keep the loop here.
    std::array<char, 4096> scratch;
    for (int reads = 0; reads < 16; ++reads) {
        const auto got = ::recv(conn_.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // The end of the stream, or a reset: either way the worker has let go of it; only
        // the end of the stream says it read the payment whole.
        receipt_ = true;
        resetByWorker_ = got < 0;
        return true;
    }
    return false;
}

bool RequestEnd::receipt() {
    if (ended_) return receipt_;
    return readEnd();
}

bool RequestEnd::closedByWorker() {
    if (!conn_.is_open()) return receipt_;
    error_code localError, remoteError;
    const auto local = conn_.local_endpoint(localError);
    const auto remote = conn_.remote_endpoint(remoteError);
    // No far end any more: the close has reached this side.
    if (localError || remoteError) return receipt();
    sockaddr_storage localAddress{}, remoteAddress{};
    std::memcpy(&localAddress, local.data(), local.size());
    std::memcpy(&remoteAddress, remote.data(), remote.size());
    return net::closedByItsProcess(
        net::peerOf(net::endpointOf(remoteAddress), net::endpointOf(localAddress)));
}

void RequestEnd::watch() {
    if (ended_ || receipt_ || !conn_.is_open()) return;
    conn_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (ec == asio::error::operation_aborted || self->ended_) return;
        // A wait that ends in an error (the connection reset, say) is read like any other:
        // the read says what became of the worker's end.
        if (!self->readEnd()) return self->watch();
        // A reply connection made before the worker closed is either taken in already or
        // still in the listener's queue (the kernel reports the two events, and the loop
        // runs their handlers, not always in the order they happened): the queue is asked.
        // One made after the close, but before the loop heard of it, counts the same way:
        // it teaches nothing either.
        bool waiting = false;
        if (self->learning_ && self->replyListener_ >= 0) {
            pollfd queued{self->replyListener_, POLLIN, 0};
            waiting = ::poll(&queued, 1, 0) != 0;
        }
        self->receiptSeen_ = !self->resetByWorker_;
        self->receiptSeenAt_ = Clock::now();
        self->receiptBeforeAnyReply_ =
            self->learning_ && self->receiptSeen_ && !self->replyArrived_ && !waiting;
        error_code ignored;
        self->conn_.close(ignored);
    });
}

void RequestEnd::end() {
    ended_ = true;
    error_code ignored;
    conn_.close(ignored);
}

namespace {

Admission refuse(const ReplyGate& gate, tcp::socket& rConn, const tcp::endpoint& peer,
                 Refusal why, std::optional<std::uint32_t> uid = {}) {
    if (gate.refused) gate.refused(why, peer, uid);
    closeFully(rConn);
    return Admission::refused;
}

}  // namespace

Admission admitReply(const ReplyGate& gate, tcp::socket& rConn, const tcp::endpoint& peer,
                     std::optional<std::uint32_t>& owner) {
    const auto refuse = [&](Refusal why, std::optional<std::uint32_t> uid = {}) {
        return relay::refuse(gate, rConn, peer, why, uid);
    };
    // Replies come over loopback; only another address needs the one this connection
    // was accepted on, which costs a system call. Without it (the peer has already
    // gone) only loopback counts.
    error_code localError;
    tcp::endpoint local;
    bool fromThisHost = isThisHost(peer.address(), asio::ip::address());
    if (!fromThisHost) {
        local = rConn.local_endpoint(localError);
        fromThisHost = !localError && isThisHost(peer.address(), local.address());
    }
    // Anyone who can reach the reply port could otherwise hand us a forged reply.
    if (!fromThisHost) return refuse(Refusal::notThisHost);
    // The far end's owner, while its process still holds it; a peer that has already
    // closed is no one's any more, and passes on the checks above alone.
    owner.reset();
    sockaddr_storage remoteAddress{};
    std::memcpy(&remoteAddress, peer.data(), peer.size());
    const auto remote = net::endpointOf(remoteAddress);
    // A worker connects to 127.0.0.1, and from it: this side of its connection is then
    // that address at the reply port, which spares asking the socket for it when the guess
    // finds the peer. Found nowhere, the peer may have reached another local address: only
    // this side's real address can tell.
    net::LookupResult found;
    net::Endpoint guessed = remote;
    guessed.port = gate.replyPort;
    const bool fromLoopback = !remote.v6 && remote.address[0] == 127 && remote.address[1] == 0 &&
                              remote.address[2] == 0 && remote.address[3] == 1 &&
                              gate.replyPort != 0;
    if (local == tcp::endpoint{} && fromLoopback) found = net::peerOf(remote, guessed);
    if (found.status != net::Lookup::found) {
        if (local == tcp::endpoint{}) local = rConn.local_endpoint(localError);
        sockaddr_storage localAddress{};
        std::memcpy(&localAddress, local.data(), local.size());
        const auto actual = net::endpointOf(localAddress);
        const bool askedAlready = fromLoopback && !actual.v6 && actual.port == guessed.port &&
                                  std::memcmp(actual.address, guessed.address, 4) == 0;
        if (!localError && !askedAlready) found = net::peerOf(remote, actual);
    }
    if (found.status == net::Lookup::found) owner = found.owner.uid;
    if (gate.workerUid && owner && *owner != *gate.workerUid) {
        return refuse(Refusal::foreignUser, owner);
    }
    // Before the receipt the worker cannot have answered this payment: what comes earlier
    // answers someone else. Asked after the owner, so that another user's connection is
    // never taken for a turned-away reply of the worker's.
    if (gate.requireReceipt && !(gate.request && gate.request->receiptSeen())) {
        // Only while the worker still holds its end did this come first, certainly: its
        // close may be in the kernel already, or still on its way here.
        const bool closed = gate.request &&
                            ((gate.request->receipt() && !gate.request->resetByWorker()) ||
                             gate.request->closedByWorker());
        return closed ? Admission::inDoubt : refuse(Refusal::beforeReceipt);
    }
    return Admission::taken;
}

ReplyArrivals::ReplyArrivals(const asio::any_io_executor& executor)
    : arrived_(executor, Clock::time_point::max()), pause_(executor), settle_(executor) {}

void ReplyArrivals::start(tcp::acceptor& ln, const ReplyGate& gate) {
    ln_ = &ln;
    gate_ = &gate;
    // Accepting only ever follows a readiness report, so an accept finding nothing (a
    // connection that gave up in the queue) must say so rather than wait for the next: the
    // accept is the kernel's own, on a non-blocking listener (as listenOn makes them).
    error_code ignored;
    if (!ln.native_non_blocking()) ln.native_non_blocking(true, ignored);
    arm();
}

void ReplyArrivals::arm() {
    if (armed_ || stopped_ || !wanted_ || !waiting_.empty()) return;
    armed_ = true;
    ln_->async_wait(tcp::acceptor::wait_read,
                    [self = shared_from_this()](const error_code& ec) { self->readable(ec); });
}

void ReplyArrivals::readable(const error_code& ec) {
    armed_ = false;
    // Stopped, the listener and the gate may be gone already.
    if (stopped_) return;
    error_code acceptError = ec;
    tcp::socket rConn(arrived_.get_executor());
    tcp::endpoint peer;
    if (!acceptError) acceptError = net::acceptWaiting(*ln_, rConn, peer);
    if (acceptError == asio::error::would_block || acceptError == asio::error::try_again) {
        return arm();
    }
    if (acceptError) {
        // No descriptor to accept with, say: this host's shortage, not the worker's; the
        // reply may still come, so accepting goes on, paced.
        acceptFailed_ = true;
        if (const auto held = acceptFailureLines.admit(Clock::now())) {
            logAbout(gate_->requestId,
                     "could not open connection on listener for port {}: {}; accepting again "
                     "within the reply wait{}",
                     gate_->replyPort, acceptError.message(),
                     *held == 0 ? std::string()
                                : fmt::format(" ({} more since the last such line)", *held));
        }
        pause_.expires_after(std::chrono::milliseconds(50));
        pause_.async_wait([self = shared_from_this()](const error_code& paused) {
            if (!paused) self->arm();
        });
        return;
    }
    std::optional<std::uint32_t> owner;
    switch (admitReply(*gate_, rConn, peer, owner)) {
        case Admission::refused:
            return arm();
        case Admission::taken:
            return arrived(Arrival{std::move(rConn), peer, owner});
        case Admission::inDoubt:
            break;
    }
    // Of two in doubt, the earlier came before the later, so before the close.
    refuseInDoubt();
    inDoubt_.emplace(Arrival{std::move(rConn), peer, owner});
    settle_.expires_after(gate_->settle);
    // A wait that had already ended when its connection was turned away must not take the
    // next one in doubt before that one's own settle.
    settle_.async_wait([self = shared_from_this(), doubt = ++doubts_](const error_code& ec) {
        if (ec || self->stopped_ || !self->inDoubt_ || doubt != self->doubts_) return;
        auto arrival = std::move(*self->inDoubt_);
        self->inDoubt_.reset();
        self->arrived(std::move(arrival));
        self->takenInDoubt_ = true;
    });
    arm();
}

void ReplyArrivals::arrived(Arrival arrival) {
    // A reply after the receipt: what was in doubt answered someone else.
    refuseInDoubt();
    if (gate_->request) gate_->request->replyArrived();
    takenAt_ = Clock::now();
    waiting_.push_back(std::move(arrival));
    wanted_ = false;
    arrived_.cancel();
}

void ReplyArrivals::refuseInDoubt() {
    if (!inDoubt_) return;
    auto arrival = std::move(*inDoubt_);
    inDoubt_.reset();
    settle_.cancel();
    if (gate_->refused) gate_->refused(Refusal::beforeReceipt, arrival.peer, std::nullopt);
    closeFully(arrival.socket);
}

asio::awaitable<error_code> ReplyArrivals::next(tcp::socket& rConn,
                                                std::optional<std::uint32_t>& owner,
                                                Expiry& expiry) {
    for (;;) {
        if (waiting_.empty() && !wanted_) {
            wanted_ = true;
            arm();
        }
        while (waiting_.empty()) {
            auto [ec] = co_await expiry.within(arrived_.async_wait(asio::deferred));
            if (ec == Error::boundPassed) co_return ec;
        }
        auto arrival = std::move(waiting_.front());
        waiting_.pop_front();
        // Taken in before the worker was known (it connected back before the payment had
        // gone out): its owner is weighed now.
        if (gate_->workerUid && arrival.owner && *arrival.owner != *gate_->workerUid) {
            if (gate_->refused) gate_->refused(Refusal::foreignUser, arrival.peer, arrival.owner);
            closeFully(arrival.socket);
            continue;
        }
        rConn = std::move(arrival.socket);
        owner = arrival.owner;
        co_return error_code{};
    }
}

void ReplyArrivals::stop() {
    stopped_ = true;
    // Nothing that reached the reply port goes unsaid: what was never taken is counted.
    const auto unread = waiting_.size() + (inDoubt_ ? 1 : 0);
    if (unread != 0 && gate_) {
        logAbout(gate_->requestId,
                 "closed {} reply connections to port {} unread: its exchange was over", unread,
                 gate_->replyPort);
    }
    for (auto& arrival : waiting_) closeFully(arrival.socket);
    waiting_.clear();
    if (inDoubt_) closeFully(inDoubt_->socket);
    inDoubt_.reset();
    settle_.cancel();
    arrived_.cancel();
    pause_.cancel();
    // The pending wait holds this object until it ends; a listener left open for a while
    // would otherwise keep it.
    if (armed_ && ln_) {
        error_code ignored;
        ln_->cancel(ignored);
    }
}

asio::awaitable<error_code> readReply(tcp::socket& rConn, std::string& rBody,
                                      MemoryCharge& charge, Expiry& expiry) {
    constexpr std::size_t firstRead = readChunk;
    constexpr std::size_t largestRead = 256 * 1024;
    for (;;) {
        // Reads straight into the reply, growing it with what has arrived: each read
        // may take as much again as has been read so far.
        const auto size = rBody.size();
        // Never asks for room past the largest reply the budget can hold: a reply of
        // exactly that size still fits, and only a byte more fails.
        const auto room = std::min(std::clamp(size, firstRead, largestRead),
                                   charge.limit() - std::min(size, charge.limit()));
        if (room == 0) {
            // Only looked at, not taken: the caller reads the rest, this byte included.
            char probe;
            auto [ec, n] = co_await expiry.within(rConn.async_receive(
                asio::buffer(&probe, 1), tcp::socket::message_peek, asio::deferred));
            if (ec == asio::error::eof) co_return error_code{};
            if (ec) co_return ec;
            co_return Error::bodyTooLarge;
        }
        if (const auto grown = reserveCharged(rBody, size + room, charge);
            grown != MemoryCharge::Grow::ok) {
            co_return grown == MemoryCharge::Grow::tooLarge ? Error::bodyTooLarge
                                                            : Error::budgetExhausted;
        }
        rBody.resize(size + room);  // within the capacity just charged
        // Keeps only what arrived, however this read ends.
        struct Trim {
            std::string& bytes;
            std::size_t keep;
            ~Trim() { bytes.resize(keep); }
        } trim{rBody, size};
        const auto into = asio::buffer(rBody.data() + size, room);
        // What has come is taken at once; only a read that finds nothing waits in the loop.
        error_code ec;
        std::size_t n = 0;
        if (!expiry.passed()) n = net::receiveNow(rConn, into, ec);
        if (expiry.passed() || ec == asio::error::would_block) {
            std::tie(ec, n) = co_await expiry.within(rConn.async_read_some(into, asio::deferred));
        }
        trim.keep = size + n;
        if (ec == asio::error::eof) co_return error_code{};
        if (ec) co_return ec;
    }
}

asio::awaitable<error_code> discardReply(tcp::socket& rConn, std::size_t& count,
                                         Expiry& expiry) {
    std::array<char, readChunk> scratch;
    for (;;) {
        auto [ec, n] =
            co_await expiry.within(rConn.async_read_some(asio::buffer(scratch), asio::deferred));
        count += n;
        if (ec == asio::error::eof) co_return error_code{};
        if (ec) co_return ec;
    }
}

}  // namespace relay
