#pragma once
// What the observer learns of one request, from its head to its response, and the id that
// names it to the client. Internal to the server.
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/clock.hpp"
#include "http/connection.hpp"
#include "http/handler.hpp"
#include "http/request_reader.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

namespace relay::http {

// What became of a response: whether all of it got out, how many bytes did, and whether
// it answered a HEAD (a response without its body).
struct Delivery {
    bool whole = false;
    std::size_t sent = 0;
    bool headOnly = false;
};

class RequestTrace {
public:
    // Begun once the head has been read (or refused).
    RequestTrace(Connection& c, const RequestReader& reader, const ServerSettings& settings,
                 ServerControl& control);

    // Names the request in its response.
    void stamp(Response& response) const;

    // The response has been written, whole or not; `how` tells what ended the request
    // when the handler did not. `toldGone`: the handler learnt that the client had gone,
    // and said so in its own outcome, before the response was made.
    void end(const RequestReader& reader, const Response& response, Delivery delivery,
             RequestEnd how, bool toldGone = false) const;

    HandlerNotes& notes() { return notes_; }

private:
    const ServerSettings& settings_;
    ServerControl& control_;
    const Clock::time_point start_ = Clock::now();
    std::string id_;
    mutable std::string forwardedFor_;  // a forwarded-for list joined from several lines
    std::optional<boost::asio::ip::tcp::endpoint> client_;
    HandlerNotes notes_;
};

}  // namespace relay::http
