/*
 * Checks in two tables how a request target is cleaned and routed. The first feeds raw paths to
 * cleanPath() and compares the cleaned form; the second feeds a method and a target to route() and
 * compares the whole decision. The two are linked: a path that is not clean, such as //a, is
 * expected to redirect to its clean form, with a status that depends on the method.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace relay::http {
namespace {

struct CleanCase {
    std::string path;
    std::string cleaned;
};
// The brackets keep the empty path visible in a failure message, as [].
void PrintTo(const CleanCase& c, std::ostream* out) { *out << "[" << c.path << "]"; }

class CleanPath : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPath, GivesTheCleanForm) {
    EXPECT_EQ(cleanPath(GetParam().path), GetParam().cleaned);
    // Cleaning is idempotent.
    EXPECT_EQ(cleanPath(GetParam().cleaned), GetParam().cleaned);
}

// Only whole segments of one or two dots are special, so /.a/..b/... stays as it is. A .. at the
// root has nothing to remove: /../../x/ gives /x/. A trailing slash survives, but a final dot
// segment adds none: /a/b/.. gives /a.
INSTANTIATE_TEST_SUITE_P(Router, CleanPath,
                         testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"},
                                         CleanCase{"a", "/a"}, CleanCase{"//a", "/a"},
                                         CleanCase{"/a//b", "/a/b"}, CleanCase{"/a/../b", "/b"},
                                         CleanCase{"/a/./b/", "/a/b/"}, CleanCase{"/a/.", "/a"},
                                         CleanCase{"/..", "/"}, CleanCase{"/../../x/", "/x/"},
                                         CleanCase{"/a/b/..", "/a"}, CleanCase{"/./", "/"},
                                         CleanCase{"/.a/..b/...", "/.a/..b/..."},
                                         CleanCase{"/pay/", "/pay/"}));

struct RouteCase {
    std::string method;
    std::string target;
    RouteDecision::Kind kind;
    std::string location;
    int status = 0;  // a redirect's; none otherwise
};
void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.method << " [" << c.target << "]";
}

class Route : public testing::TestWithParam<RouteCase> {};

// Location and status are compared for every kind, so a decision that is no redirect must leave
// them empty and 0.
TEST_P(Route, Decides) {
    const auto& c = GetParam();
    const auto decision = route(c.method, c.target);
    EXPECT_EQ(decision.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(decision.location, c.location);
    EXPECT_EQ(decision.status, c.status);
}

using Kind = RouteDecision::Kind;
// Only the path is cleaned: the dots in the query r=/../ survive. An absolute target loses its
// scheme and host in the location, and one without a path goes to the handler instead of
// redirecting to /. CONNECT gets notAllowed even for //a, which redirects other methods.
INSTANTIATE_TEST_SUITE_P(
    Router, Route,
    testing::Values(RouteCase{"GET", "/", Kind::handler, ""},
                    RouteCase{"POST", "/pay?x=1", Kind::handler, ""},
                    RouteCase{"PUT", "/x/y", Kind::handler, ""},
                    RouteCase{"OPTIONS", "*", Kind::badRequest, ""},
                    RouteCase{"GET", "*", Kind::badRequest, ""},
                    RouteCase{"GET", "pay", Kind::badRequest, ""},
                    RouteCase{"GET", "//a", Kind::redirect, "/a", 301},
                    RouteCase{"HEAD", "//a", Kind::redirect, "/a", 301},
                    // Any other method must be repeated with its body: 308.
                    RouteCase{"POST", "/a/../b?q=1&r=/../", Kind::redirect, "/b?q=1&r=/../", 308},
                    RouteCase{"PUT", "/api//pay", Kind::redirect, "/api/pay", 308},
                    RouteCase{"DELETE", "/a/.", Kind::redirect, "/a", 308},
                    RouteCase{"PATCH", "//a", Kind::redirect, "/a", 308},
                    RouteCase{"OPTIONS", "//a", Kind::redirect, "/a", 308},
                    // Methods are case-sensitive: "get" is some other method.
                    RouteCase{"get", "//a", Kind::redirect, "/a", 308},
                    RouteCase{"GET", "/a/./b/", Kind::redirect, "/a/b/", 301},
                    RouteCase{"GET", "/a?", Kind::handler, ""},
                    RouteCase{"CONNECT", "example.com:443", Kind::notAllowed, ""},
                    RouteCase{"CONNECT", "//a", Kind::notAllowed, ""},
                    RouteCase{"GET", "http://example.com/pay?x", Kind::handler, ""},
                    RouteCase{"GET", "http://example.com", Kind::handler, ""},
                    RouteCase{"GET", "http://example.com//a/../b?x", Kind::redirect, "/b?x", 301},
                    RouteCase{"POST", "http://example.com//a", Kind::redirect, "/a", 308}));

}  // namespace
}  // namespace relay::http
