#pragma once
// Routing done before any handler runs: the checks on the request target and the
// redirect of unclean paths. Pure functions, so that they can be tested as a table.
#include <string>
#include <string_view>

namespace relay::http {

// The clean form of a path: one slash between segments, no "." segments, ".."
// segments resolved, rooted. A trailing slash is kept (except on the root itself).
std::string cleanPath(std::string_view path);

struct RouteDecision {
    enum class Kind { handler, badRequest, redirect, notAllowed };
    Kind kind = Kind::handler;
    std::string location;  // for redirect: the cleaned path and the original query
    // For redirect: 301 for GET and HEAD; 308 for every other method, because clients
    // follow a 301 with a GET and no body, which would turn a payment into an empty one.
    int status = 0;
};

RouteDecision route(std::string_view method, std::string_view target);

}  // namespace relay::http
