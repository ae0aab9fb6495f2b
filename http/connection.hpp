#pragma once
// A client connection as the server's parts share it: its socket, its one deadline and
// what the deadline does when it passes, and the watch of the client's end while a
// response is being made. Internal to the server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list_hook.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/clock.hpp"
#include "net/tls.hpp"

namespace relay::http {

class ConnectionSet;

// Each stage of a request runs under a limit of its own, and the stage says what its
// passing does; every limit is one deadline, moved from stage to stage. Moving it later
// is a plain store: the watcher sleeps until the deadline it last saw and acts once the
// current one has passed. Requests thus cost no timer operations; only a deadline moved
// earlier re-arms the timer.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(boost::asio::ip::tcp::socket s)
        : socket_(std::move(s)), timer_(socket_.get_executor()) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // The connection's TLS session, if its listener has TLS: then every byte of a request
    // and a response goes through it. Null on a plain connection.
    ssl_st* tls() const { return tls_.get(); }
    void setTls(net::TlsSession session) { tls_ = std::move(session); }
    // What has arrived, taken without waiting, as recv(MSG_DONTWAIT) does.
    ssize_t receiveNow(void* data, std::size_t size);
    // Whether bytes are there that a wait for the socket would not be woken for (TLS reads
    // ahead, and decrypts whole records).
    bool receivedAhead() const { return tls_ && net::tlsPending(tls_.get()); }
    // What the next receive waits for: a TLS session may have to write before it can read.
    boost::asio::ip::tcp::socket::wait_type receiveWait() const {
        return tlsWantsWrite_ ? boost::asio::ip::tcp::socket::wait_write
                              : boost::asio::ip::tcp::socket::wait_read;
    }

    // Waiting for a request, and reading its head, until `deadline`: then the connection
    // closes, as nothing of the request can be answered yet.
    void startReading(Clock::time_point deadline) { limit(deadline, OnExpiry::close); }
    // Reading the body, until `deadline`: then reading stops (`readsStopped`) but the
    // connection stays open, so that the answer to a request cut off there can still go
    // out within the write limit.
    void startReadingBody(Clock::time_point deadline) {
        readsStopped_ = false;
        limit(deadline, OnExpiry::stopReading);
    }
    // Making the response, until `deadline`, a bound against a handler's fault: then the
    // connection closes.
    void startHandling(Clock::time_point deadline) { limit(deadline, OnExpiry::close); }
    // Writing the response, until `deadline`: then the connection is reset, so that a
    // response logged as cut off does not reach the client after all.
    void startWriting(Clock::time_point deadline) { limit(deadline, OnExpiry::reset); }
    // Closing a socket with request bytes still unread resets the connection, and the
    // reset can destroy the response before the client has read it: a client turned away
    // in the middle of its upload would see a broken connection instead of its 413 or
    // 503. So this direction ends first, and the rest of the request is read and dropped
    // for a moment, within bounds, before the close.
    boost::asio::awaitable<void> lingerClose();

    // The connection's current deadline.
    Clock::time_point deadline() const { return deadline_; }

    // The read limit of the body has passed: no more of it is read.
    bool readsStopped() const { return readsStopped_; }

    // Every byte the server has written to the client so far: what the client's host
    // must have acknowledged for the last response to have got out whole.
    void wrote(std::size_t bytes) { bytesWritten_ += bytes; }
    std::uint64_t bytesWritten() const { return bytesWritten_; }

    // Acts on the connection's deadline until the connection is finished. A handler rather
    // than a coroutine: an idle connection's deadline then costs one pending wait, not the
    // frames of a coroutine of its own.
    static void watchDeadline(std::shared_ptr<Connection> c);

    // How the client's side stood while its request was being handled: a client that
    // ends its stream may only have half-closed and still read, one that reset is gone.
    enum class ClientEnd { open, ended, reset };
    ClientEnd clientEnd() const { return clientEnd_; }
    // The watch saw bytes after the body (the next request, or part of it): it could look
    // no further, and the client may still end before the response.
    bool clientSentMore() const { return clientSentMore_; }

    // Notices the client's end while the response is being made, without reading: a
    // read would take the next pipelined request off the socket.
    void watchClient();
    void stopWatchingClient();
    // Whether the client is known to have reset its connection. Never waits; costs
    // nothing while the watch can tell.
    bool clientReset();

    void finish() {
        finished_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    friend class ConnectionSet;

    // What the deadline does when it passes.
    enum class OnExpiry { close, stopReading, reset };

    // The one place the deadline and its meaning are set.
    void limit(Clock::time_point t, OnExpiry what) {
        deadline_ = t;
        onExpiry_ = what;
        if (t < armed_) {
            armed_ = t;
            timer_.expires_at(t);  // wakes the watcher, which re-arms for `t`
        }
    }

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    net::TlsSession tls_;
    bool tlsWantsWrite_ = false;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    OnExpiry onExpiry_ = OnExpiry::close;
    bool readsStopped_ = false;
    bool finished_ = false;
    std::uint64_t bytesWritten_ = 0;

    // Kept by its loop's ConnectionSet: waiting between requests (a stop may close it),
    // and in the list of those that wait for a request with nothing of it read (the
    // first, or the next on a kept-alive connection) since `waitingSince_`, which a
    // listener at its cap may close to let in new ones.
    bool idle_ = false;
    boost::intrusive::list_member_hook<
        boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
        waitingHook_;
    Clock::time_point waitingSince_;

    bool watching_ = false;
    bool clientSentMore_ = false;
    unsigned watchGeneration_ = 0;
    ClientEnd clientEnd_ = ClientEnd::open;
};

}  // namespace relay::http
