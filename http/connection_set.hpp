#pragma once
// The connections of one event loop, touched only on that loop's thread: those a stop
// closes between requests, and those a listener at its cap may close to let in new ones.
// Internal to the server.
#include <boost/intrusive/list.hpp>

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "http/clock.hpp"
#include "http/connection.hpp"

namespace relay::http {

class ConnectionSet {
public:
    void add(Connection& c) { members_.insert(&c); }
    void remove(Connection& c) {
        stoppedWaiting(c);
        members_.erase(&c);
    }

    // For a stop: those waiting between requests are closed, their wait ends at once.
    void closeIdle();

    // Around the wait for a request's first bytes, since `now`; `betweenRequests`: a
    // kept-alive connection's wait for its next request, which a stop may cut short.
    void startedWaiting(Connection& c, Clock::time_point now, bool betweenRequests) {
        c.idle_ = betweenRequests;
        c.waitingSince_ = now;
        waiting_.push_back(c);
    }
    static void stoppedWaiting(Connection& c) {
        c.waitingHook_.unlink();
        c.idle_ = false;
    }

    // Since when the `count` longest waiting have waited (fewer if fewer wait), longest
    // first.
    std::vector<Clock::time_point> longestWaiting(std::size_t count) const;
    // Closes the `count` longest waiting (fewer if fewer wait), their wait ending at once;
    // one whose request has begun to arrive is passed over. How many it closed.
    std::size_t closeLongestWaiting(std::size_t count);

private:
    std::unordered_set<Connection*> members_;
    // Those waiting for a request with nothing of it read, longest waiting first.
    boost::intrusive::list<
        Connection,
        boost::intrusive::member_hook<Connection, decltype(Connection::waitingHook_),
                                      &Connection::waitingHook_>,
        boost::intrusive::constant_time_size<false>>
        waiting_;
};

}  // namespace relay::http
