// Path cleaning is idempotent and its result is always clean; routing never crashes,
// a redirect always leads to a target that is routed to the handler, and only GET and
// HEAD are redirected with a status that clients may follow without the body (301).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace {

bool isClean(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.find("//") != std::string_view::npos) return false;
    if (path.find("/./") != std::string_view::npos) return false;
    if (path.find("/../") != std::string_view::npos) return false;
    return !path.ends_with("/.") && !path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto cleaned = relay::http::cleanPath(input);
    if (!isClean(cleaned) || relay::http::cleanPath(cleaned) != cleaned) __builtin_trap();

    // First line: method; the rest: the request target.
    const auto newline = input.find('\n');
    const auto method = input.substr(0, newline == std::string_view::npos ? 0 : newline);
    const auto target = newline == std::string_view::npos ? input : input.substr(newline + 1);
    const auto decision = relay::http::route(method, target);
    if (decision.kind == relay::http::RouteDecision::Kind::redirect) {
        if (decision.status != (method == "GET" || method == "HEAD" ? 301 : 308)) __builtin_trap();
        const auto path =
            std::string_view(decision.location).substr(0, decision.location.find('?'));
        if (!isClean(path)) __builtin_trap();
        if (relay::http::route(method, decision.location).kind !=
            relay::http::RouteDecision::Kind::handler) {
            __builtin_trap();
        }
    }
    return 0;
}
