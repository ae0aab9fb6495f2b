#pragma once
// Reading requests off a client connection: the head, checked before it is parsed,
// and the body, charged to the memory budget as it arrives. Internal to the server;
// the only part of it that sees the HTTP parser.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "http/connection.hpp"
#include "http/server.hpp"

namespace relay::http {

struct HeadResult {
    enum class Kind { request, ended, refused };
    Kind kind = Kind::ended;
    int status = 0;  // for refused: the status to answer with before closing
};

class RequestReader {
public:
    RequestReader(Connection& c, const ServerSettings& settings);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Waits for the first bytes of the next request, unless some are already buffered.
    // While it waits the connection holds no read buffer. False: the connection ended.
    boost::asio::awaitable<bool> awaitRequest();

    // Reads and checks the next request head; afterwards the accessors below describe it.
    boost::asio::awaitable<HeadResult> readHead();

    // The body must have arrived by `readDeadline`; once it has, the handler has
    // `handlerTimeout` to produce the response, and the client is watched meanwhile.
    void setDeadlines(Clock::time_point readDeadline, Clock::duration handlerTimeout);
    boost::asio::awaitable<BodyResult> readBody();

    // Whether the last head was parsed: the accessors below may be used only then.
    bool headParsed() const;
    std::string_view method() const;
    std::string_view target() const;
    // The first field of that name; nothing if there is none.
    std::optional<std::string_view> field(std::string_view name) const;
    // The same, and whether the head has more than one line of it.
    std::optional<std::string_view> field(std::string_view name, bool& repeated) const;
    // Every line of a field the head may repeat, in order, joined as one list ("a, b"): in
    // `joined` when there is more than one, else the one line itself.
    std::string_view fieldList(std::string_view name, std::string& joined) const;
    unsigned version() const;
    bool keepAlive() const;
    bool chunked() const;
    // The whole body has been taken off the connection (or there was none): the next
    // bytes can start another request.
    bool bodyConsumed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace relay::http
