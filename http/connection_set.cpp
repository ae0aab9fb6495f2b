#include "http/connection_set.hpp"

#include <sys/socket.h>

namespace relay::http {

void ConnectionSet::closeIdle() {
    for (auto* c : members_) {
        if (!c->idle_) continue;
        boost::system::error_code ignored;
        c->socket_.close(ignored);  // its wait for a request ends at once
    }
}

std::vector<Clock::time_point> ConnectionSet::longestWaiting(std::size_t count) const {
    std::vector<Clock::time_point> since;
    for (auto it = waiting_.begin(); it != waiting_.end() && since.size() < count; ++it) {
        if (it->socket_.is_open()) since.push_back(it->waitingSince_);
    }
    return since;
}

std::size_t ConnectionSet::closeLongestWaiting(std::size_t count) {
    std::size_t closed = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && closed < count;) {
        auto& c = *it;
        if (!c.socket_.is_open()) {  // closed already (by a stop), its wait not yet ended
            ++it;
            continue;
        }
        // Bytes there that the wait has not yet been woken for: a request is arriving.
        char byte = 0;
        const auto n = ::recv(c.socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            ++it;
            continue;
        }
        it = waiting_.erase(it);
        boost::system::error_code ignored;
        c.socket_.close(ignored);  // its wait for a request ends at once
        ++closed;
    }
    return closed;
}

}  // namespace relay::http
