#include "http/response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/request_id.hpp"
#include "http/response_writer.hpp"

namespace relay::http {
namespace {

using namespace std::chrono_literals;

// A response as the case gives it; responses themselves hold a charge and are not copied.
struct Shape {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HeadCase {
    std::string name;
    Shape response;
    ResponseFraming framing;
    std::string head;
};
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

Shape withBody(int status, std::string body) { return {status, std::move(body), {}}; }
Shape withHeader(int status, std::string name, std::string value) {
    return {status, "", {{std::move(name), std::move(value)}}};
}
Shape statusOnly(int status) { return {status, "", {}}; }

class ResponseHead : public testing::TestWithParam<HeadCase> {};

// The head frames the body for the client: its length, and whether the connection stays.
TEST_P(ResponseHead, FramesTheBodyAndTheConnection) {
    const auto& c = GetParam();
    Response response;
    response.status = c.response.status;
    response.body = c.response.body;
    response.headers = c.response.headers;
    EXPECT_EQ(responseHead(response, c.framing), c.head);
}

INSTANTIATE_TEST_SUITE_P(
    Response, ResponseHead,
    testing::Values(
        HeadCase{"ReplyOnAKeptConnection", withBody(200, "reply"), {11, false, true, 10s},
                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=9\r\n\r\n"},
        HeadCase{"ClosingHttp11", statusOnly(503), {11, false, false, 10s},
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        // An HTTP/1.0 client closes unless told otherwise, and reads to the close.
        HeadCase{"KeptHttp10", statusOnly(500), {10, false, true, 10s},
                 "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: "
                 "keep-alive\r\nKeep-Alive: timeout=9\r\n\r\n"},
        HeadCase{"ClosingHttp10", statusOnly(400), {10, false, false, 10s},
                 "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        // A response to HEAD announces the length of the body it does not carry.
        HeadCase{"HeadOnly", withBody(200, "0123456789"), {11, true, true, 10s},
                 "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nKeep-Alive: timeout=9\r\n\r\n"},
        HeadCase{"HandlerHeaderFirst", withHeader(308, "Location", "/pay?x=1"), {11, false, true, 10s},
                 "HTTP/1.1 308 Permanent Redirect\r\nLocation: /pay?x=1\r\nContent-Length: "
                 "0\r\nKeep-Alive: timeout=9\r\n\r\n"},
        // An idle limit under the margin still announces a time, never a negative one.
        HeadCase{"ShortIdleLimit", statusOnly(200), {11, false, true, 300ms},
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nKeep-Alive: timeout=0\r\n\r\n"},
        HeadCase{"UnknownStatus", statusOnly(502), {11, false, false, 10s},
                 "HTTP/1.1 502 Internal Server Error\r\nContent-Length: 0\r\nConnection: "
                 "close\r\n\r\n"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// The id a response names its request by: the client's own when it can be repeated in a
// header and a log line, else a fresh one.
TEST(RequestId, TakesTheClientsWhenFitElseAFreshOne) {
    EXPECT_EQ(requestIdFor("order-42/attempt 1"), "order-42/attempt 1");
    const std::string longest(longestRequestId, 'a');
    EXPECT_EQ(requestIdFor(longest), longest);
    // Held by name: a view of a temporary would dangle by the time it is read.
    const std::string tooLong = longest + "a";
    const std::optional<std::string_view> replaced[] = {
        std::nullopt,
        std::string_view(""),
        std::string_view(tooLong),
        std::string_view("line\r\nX-Injected: 1"),
        std::string_view("tab\there"),
        std::string_view("caf\xc3\xa9"),
    };
    for (const auto& fromClient : replaced) {
        const auto id = requestIdFor(fromClient);
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(freshRequestId(), freshRequestId());
}

// Whether a written response reached its client's host whole, from what the kernel tells
// of the connection: 1,000 bytes written over the connection's life.
struct ReceiptCase {
    const char* name;
    SendQueue queue;
    Receipt receipt;
};

TEST(ResponseReceipt, IsTheClientHostsAcknowledgementNotTheConnectionsState) {
    const ReceiptCase cases[] = {
        {"all acknowledged, then reset (closed with it unread)", {true, 0, 1000}, Receipt::whole},
        {"reset with some unacknowledged", {true, 0, 999}, Receipt::lost},
        {"reset where the kernel counts nothing", {true, 0, std::nullopt}, Receipt::lost},
        {"open, all acknowledged", {false, 0, 1000}, Receipt::whole},
        {"open, some still in flight", {false, 10, 990}, Receipt::pending},
        {"open, uncounted, queue empty", {false, 0, std::nullopt}, Receipt::whole},
        {"open, uncounted, queue not empty", {false, 10, std::nullopt}, Receipt::pending},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(receiptOf(c.queue, 1000), c.receipt) << c.name;
    }
}

}  // namespace
}  // namespace relay::http
