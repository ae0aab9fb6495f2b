#pragma once
// A client connection as the server's parts share it: the socket and its one deadline.
// Internal to the server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include "http/response.hpp"
#include "http/server.hpp"

namespace relay::http {

using Clock = std::chrono::steady_clock;

// Moving the deadline later is a plain store; a watcher sleeps until the deadline it last
// saw and acts once the current one has passed. Requests thus cost no timer operations;
// only a deadline moved earlier re-arms the timer.
struct Connection : std::enable_shared_from_this<Connection> {
    // What the deadline does: a read limit stops reading but leaves the connection open,
    // so that the answer to a request cut off there can still go out within the write
    // limit; the write limit resets the connection, so that a response logged as cut off
    // does not reach the client after all; any other limit closes the connection.
    enum class OnExpiry { close, stopReading, reset };

    explicit Connection(boost::asio::ip::tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}

    void expiresAt(Clock::time_point t, OnExpiry what = OnExpiry::close) {
        deadline = t;
        onExpiry = what;
        if (t < armed) {
            armed = t;
            timer.expires_at(t);  // wakes the watcher, which re-arms for `t`
        }
    }

    // How the client's side stood while its request was being handled: a client that
    // ends its stream may only have half-closed and still read, one that reset is gone.
    enum class ClientEnd { open, ended, reset };

    // Notices the client's end while the response is being made, without reading: a
    // read would take the next pipelined request off the socket.
    void watchClient();
    void stopWatchingClient();

    void finish() {
        finished = true;
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
    OnExpiry onExpiry = OnExpiry::close;
    bool readsStopped = false;  // the read limit has passed for the current request
    bool idle = false;          // waiting between requests: a stop may close it
    // In its loop's list of connections that wait for a request with nothing of it read
    // (the first, or the next on a kept-alive connection), since `waitingSince`: those a
    // listener at its cap may close to let in new ones.
    boost::intrusive::list_member_hook<
        boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
        waitingHook;
    Clock::time_point waitingSince;
    bool finished = false;
    bool watching = false;
    bool clientSentMore = false;  // the watch saw bytes after the body: it could look no further
    unsigned watchGeneration = 0;
    ClientEnd clientEnd = ClientEnd::open;
};

// The connections of one event loop, touched only on that loop's thread.
struct ConnectionSet {
    std::unordered_set<Connection*> members;
    // Those waiting for a request with nothing of it read, longest waiting first.
    boost::intrusive::list<
        Connection,
        boost::intrusive::member_hook<Connection, decltype(Connection::waitingHook),
                                      &Connection::waitingHook>,
        boost::intrusive::constant_time_size<false>>
        waiting;

    // For a stop: those waiting between requests are closed, their wait ends at once.
    void closeIdle();

    // Around the wait for a request's first bytes.
    void startedWaiting(Connection& c, Clock::time_point now) {
        c.waitingSince = now;
        waiting.push_back(c);
    }
    static void stoppedWaiting(Connection& c) { c.waitingHook.unlink(); }

    // Since when the `count` longest waiting have waited (fewer if fewer wait), longest
    // first.
    std::vector<Clock::time_point> longestWaiting(std::size_t count) const;
    // Closes the `count` longest waiting (fewer if fewer wait), their wait ending at once;
    // one whose request has begun to arrive is passed over. How many it closed.
    std::size_t closeLongestWaiting(std::size_t count);
};

// What every connection of a server shares.
struct ServerContext {
    const Handler& handler;
    const ServerSettings& settings;
    ServerControl& control;
    ConnectionSet& connections;  // of the loop the connection runs on
};

// Acts on the connection's deadline until the connection is finished.
void watchDeadline(std::shared_ptr<Connection> c);

// Serves every request of one client connection, one after another. `server` must
// outlive it.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ServerContext server);

// Writes a response and reports whether all of it went out by `writeDeadline`. A
// response that did not is logged with how much of it was sent, why, and what it
// carried, so that a payment whose reply never reached its client can be reconciled:
// that includes a response to a client that reset its connection (nothing is written)
// or had ended its stream and turns out to be gone (its host refuses the bytes).
// With `sentBytes`, how many bytes got out is stored there.
boost::asio::awaitable<bool> writeResponse(Connection& c, const Response& response,
                                           const ResponseFraming& framing,
                                           Clock::time_point writeDeadline,
                                           std::size_t* sentBytes = nullptr);

}  // namespace relay::http
