#pragma once
// What a server tells whoever watches it (counters, a log of requests): each connection
// it takes, and each request as it ends. The server holds a pointer to its observer that
// is null when no one watches, so that it then pays nothing.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/clock.hpp"
#include "http/handler.hpp"

namespace relay::http {

// How a request ended: refused at its head, settled by routing before any handler ran,
// answered by its handler (whose notes may say more), or its response cut off on the way
// out or sent without the body it carried (the response to HEAD has none).
enum class RequestEnd { refused, badRequest, notAllowed, redirect, handled, cutOff, headRequest };

// One request, from its head to its response. Its views are valid only during the call
// that passes it.
struct RequestRecord {
    std::string_view requestId;  // empty: the server gives no request ids
    // The client's address and port, when the observer asks for it and the socket could
    // still tell.
    std::optional<boost::asio::ip::tcp::endpoint> client;
    // Its X-Forwarded-For field as it came (the first, if several), when the observer asks
    // for the client; for the observer to trust or not, by who `client` is.
    std::string_view forwardedFor;
    std::string_view method;  // these two empty: the head could not be parsed
    std::string_view target;
    int status = 0;
    std::size_t bytesOut = 0;  // of the response, head included, that got out
    Clock::duration total{};   // from the head to the response written
    RequestEnd end = RequestEnd::handled;
    // The response said what it carries (its log context): what was cut off or dropped
    // was something a client was owed.
    bool carried = false;
    const HandlerNotes* notes = nullptr;  // what the handler told (nothing, where none ran)
};

class ServerObserver {
public:
    ServerObserver(const ServerObserver&) = delete;
    ServerObserver& operator=(const ServerObserver&) = delete;

    // A client connection was accepted.
    virtual void clientConnected() = 0;
    // A request has ended: its response was written, whole or not, or there was no one
    // left to write it to.
    virtual void requestEnded(const RequestRecord& record) = 0;

    // A TLS handshake failed, for a reason of the small fixed set `net::HandshakeFailure`
    // labels (its connection then ends).
    virtual void tlsHandshakeFailed(std::string_view reason) { (void)reason; }

    // Whether the records should name the client: that costs a system call a request.
    bool wantsClient() const { return wantsClient_; }

protected:
    explicit ServerObserver(bool wantsClient) : wantsClient_(wantsClient) {}
    ~ServerObserver() = default;

private:
    const bool wantsClient_;
};

}  // namespace relay::http
