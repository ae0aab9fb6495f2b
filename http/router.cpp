#include "http/router.hpp"

#include <vector>

namespace relay::http {
namespace {

// The lexical clean of a path, rooted: repeated slashes folded, "." dropped, ".."
// removing the segment before it and never climbing above the root.
std::string cleanRooted(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        const std::string_view segment = path.substr(start, i - start);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (const auto segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    // Segments are read the same whether or not the path starts with a slash.
    std::string cleaned = cleanRooted(path);
    if (path.back() == '/' && cleaned != "/") cleaned += '/';
    return cleaned;
}

RouteDecision route(std::string_view method, std::string_view target) {
    using Kind = RouteDecision::Kind;
    if (target == "*") return {Kind::badRequest, {}};
    // A tunnel is not something a payment worker can be: any 2xx would tell the client
    // (or a proxy) that one is open.
    if (method == "CONNECT") return {Kind::notAllowed, {}};

    std::string_view pathAndQuery = target;
    if (const auto scheme = target.find("://");
        scheme != std::string_view::npos && target[0] != '/') {
        // Absolute form: route by the path after the authority.
        const auto pathStart = target.find_first_of("/?", scheme + 3);
        pathAndQuery = pathStart == std::string_view::npos ? std::string_view{}
                                                           : target.substr(pathStart);
        if (pathAndQuery.empty() || pathAndQuery[0] == '?') return {Kind::handler, {}};
    } else if (target.empty() || target[0] != '/') {
        return {Kind::badRequest, {}};
    }

    const auto queryStart = pathAndQuery.find('?');
    const std::string_view path = pathAndQuery.substr(0, queryStart);
    std::string cleaned = cleanPath(path);
    if (cleaned == path) return {Kind::handler, {}};
    if (queryStart != std::string_view::npos) cleaned += pathAndQuery.substr(queryStart);
    const int status = method == "GET" || method == "HEAD" ? 301 : 308;
    return {Kind::redirect, std::move(cleaned), status};
}

}  // namespace relay::http
