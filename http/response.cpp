#include "http/response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace relay::http {

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default:
            return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

namespace {

// A client that reuses an idle connection just as the server closes it loses that
// request to a reset or an early close. "Keep-Alive: timeout=N" lets it retire the
// connection first: N is the idle limit (the read timeout) less this margin, which
// covers the response's way to the client and the client's own timer, in whole seconds.
constexpr std::chrono::steady_clock::duration keepAliveMargin = std::chrono::seconds(1);

std::string keepAliveHeader(std::chrono::steady_clock::duration idleTimeout) {
    const auto announced = std::chrono::floor<std::chrono::seconds>(idleTimeout - keepAliveMargin);
    return fmt::format("timeout={}", std::max<std::chrono::seconds::rep>(announced.count(), 0));
}

}  // namespace

std::string responseHead(const Response& response, const ResponseFraming& framing) {
    const auto status = response.status;
    const auto version = framing.version;
    fmt::memory_buffer head;
    auto out = std::back_inserter(head);
    fmt::format_to(out, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                   reasonPhrase(status));
    for (auto& [name, value] : response.headers) {
        head.append(name);
        head.append(std::string_view(": "));
        head.append(value);
        head.append(std::string_view("\r\n"));
    }
    fmt::format_to(out, "Content-Length: {}\r\n", response.body.size());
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

}  // namespace relay::http
