#pragma once
// A response as a value: what a handler returns and the server writes.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_budget.hpp"
#include "http/clock.hpp"

namespace relay::http {

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body's share of the memory budget, held until the response has been sent.
    MemoryCharge charge;
    // What the response carries, for the log line if it cannot be passed on in full.
    std::string logContext;
};

// A response with a status and nothing else.
inline Response statusOnly(int status) {
    Response response;
    response.status = status;
    return response;
}

// How a response goes out on its connection.
struct ResponseFraming {
    unsigned version = 11;
    bool headOnly = false;  // a response to HEAD: the length of a body, but no body
    bool keepAlive = false;
    Clock::duration idleTimeout{};  // announced on responses that keep the connection
};

std::string_view reasonPhrase(int status);

// The status line and header block, written by hand: it is small, and knowing its size
// tells how much of the body a cut-off response got out.
std::string responseHead(const Response& response, const ResponseFraming& framing);

}  // namespace relay::http
