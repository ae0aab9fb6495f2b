#pragma once
// What a handler sees of a request, and what it gives back.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "http/clock.hpp"
#include "http/response.hpp"

namespace relay::http {

class RequestReader;  // the connection's reading state, private to the server
class Connection;     // the client's connection, private to the server

// A request body and its share of the memory budget.
struct Body {
    std::string bytes;
    MemoryCharge charge;
};

// Why a body could not be read.
enum class BodyFailure {
    broken,           // the client was too slow, or broke the connection
    malformed,        // its framing is broken
    tooLarge,         // larger than the whole memory budget
    trailerTooLarge,  // a trailer field too large
    budgetBusy,       // the memory budget is spent by other requests for now
};

// The status a refused body is answered with.
constexpr int statusOf(BodyFailure failure) {
    constexpr int statuses[] = {500, 400, 413, 431, 503};
    return statuses[static_cast<int>(failure)];
}

// The body, or why there is none.
struct BodyResult {
    std::optional<Body> body;
    BodyFailure failure = BodyFailure::broken;
};

// What a handler tells of its work, for the access log.
struct HandlerNotes {
    std::int64_t workerPort = 0;  // the last port tried; none: 0
    Clock::duration portWait{};
    Clock::duration exchange{};
    std::size_t bytesIn = 0;  // of the request body
    // What ended the request, a fixed name such as "reply"; empty: the handler did not say.
    std::string_view outcome;
    // The request's id (X-Request-Id), for the handler's own lines; empty: none.
    std::string_view requestId;
    // The request's Idempotency-Key, as the handler read it (bounded by the handler), and
    // whether the response replays an earlier one; empty: none.
    std::string idempotencyKey;
    bool replayed = false;
};

// Valid only while the handler runs.
class Request {
public:
    Request(RequestReader& reader, HandlerNotes& notes, Connection& connection)
        : reader_(reader), notes_(notes), connection_(connection) {}
    std::string_view method() const;
    std::string_view target() const;
    // The first line of the field `name`, if any; `repeated` says whether it has more.
    std::optional<std::string_view> field(std::string_view name, bool& repeated) const;
    // Reads the whole body (plain or chunked), charging it to the memory budget as it
    // arrives.
    boost::asio::awaitable<BodyResult> readBody();
    HandlerNotes& notes() { return notes_; }
    // Whether the client is known to be gone, so that no response can reach it: it reset
    // its connection since its body was read. A client that only ended its stream is not
    // gone (it may have half-closed and still read). Never waits; costs nothing while the
    // server's watch of the client's end can tell. Once this has said so, the server
    // writes nothing: the handler's own log line and outcome tell of the request, and a
    // response that carries nothing to pass on is not logged as cut off.
    bool clientGone();
    // Whether clientGone() has said so.
    bool toldClientGone() const { return toldGone_; }

private:
    RequestReader& reader_;
    HandlerNotes& notes_;
    Connection& connection_;
    bool toldGone_ = false;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace relay::http
