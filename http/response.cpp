// The response writer handlers fill, and the writing of responses to the client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iterator>

#include "http/connection.hpp"
#include "log.hpp"

namespace asio = boost::asio;

namespace relay::http {

void ResponseWriter::writeHeader(int status) {
    if (finished_ || status_) return;
    status_ = status;
}

bool ResponseWriter::write(std::string bytes) {
    if (finished_) return false;
    if (!status_) status_ = 200;
    if (body_.empty()) {
        body_ = std::move(bytes);
    } else {
        body_ += bytes;
    }
    return true;
}

void ResponseWriter::setHeader(std::string name, std::string value) {
    if (finished_ || status_) return;
    headers_.emplace_back(std::move(name), std::move(value));
}

namespace {

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default:
            return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

// A client that reuses an idle connection just as the server closes it loses that
// request to a reset or an early close. "Keep-Alive: timeout=N" lets it retire the
// connection first: N is the idle limit (the read timeout) less this margin, which
// covers the response's way to the client and the client's own timer, in whole seconds.
constexpr Clock::duration keepAliveMargin = std::chrono::seconds(1);

std::string keepAliveHeader(Clock::duration idleTimeout) {
    const auto announced = std::chrono::floor<std::chrono::seconds>(idleTimeout - keepAliveMargin);
    return fmt::format("timeout={}", std::max<std::chrono::seconds::rep>(announced.count(), 0));
}

// The status line and header block, written by hand: it is small, and knowing its size
// tells how much of the body a cut-off response got out.
std::string responseHead(const ResponseWriter& w, const ResponseFraming& framing) {
    const auto status = w.status();
    const auto version = framing.version;
    fmt::memory_buffer head;
    auto out = std::back_inserter(head);
    fmt::format_to(out, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                   reasonPhrase(status));
    for (auto& [name, value] : w.headers()) fmt::format_to(out, "{}: {}\r\n", name, value);
    fmt::format_to(out, "Content-Length: {}\r\n", w.body().size());
    if (version >= 11 && !framing.keepAlive) {
        fmt::format_to(out, "Connection: close\r\n");
    } else if (version < 11 && framing.keepAlive) {
        fmt::format_to(out, "Connection: keep-alive\r\n");
    }
    if (framing.keepAlive) {
        fmt::format_to(out, "Keep-Alive: {}\r\n", keepAliveHeader(framing.idleTimeout));
    }
    fmt::format_to(out, "\r\n");
    return fmt::to_string(head);
}

}  // namespace

asio::awaitable<bool> writeResponse(Connection& c, ResponseWriter& w,
                                    const ResponseFraming& framing,
                                    Clock::time_point writeDeadline) {
    const auto head = responseHead(w, framing);
    const std::size_t total = head.size() + (framing.headOnly ? 0 : w.body().size());
    std::size_t sent = 0;
    boost::system::error_code ec;
    if (Clock::now() < writeDeadline) {
        c.expiresAt(writeDeadline);
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), framing.headOnly ? asio::const_buffer() : asio::buffer(w.body())};
        std::tie(ec, sent) =
            co_await asio::async_write(c.socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return true;
    }
    const auto why = Clock::now() >= writeDeadline ? std::string("the response time limit passed")
                                                   : ec.message();
    logf("response {} cut off: sent {} of {} bytes, {}{}{}", w.status(), sent, total, why,
         w.logContext().empty() ? "" : "; it carried ", w.logContext());
    co_return false;
}

}  // namespace relay::http
