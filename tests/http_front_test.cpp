// The HTTP front end of the real binary: routing, keep-alive, framing, timeouts.
#include <gtest/gtest.h>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

class HttpFront : public testing::Test {
protected:
    std::int64_t workerPort = freeWorkerPort();
    FakeWorker worker{workerPort};
    RelayProcess relay{{workerPort}};
};

TEST_F(HttpFront, UncleanPathsAreRedirectedWithoutReachingAWorker) {
    for (const auto& [target, location] :
         std::vector<std::pair<std::string, std::string>>{{"//a", "/a"},
                                                          {"/a/../b?x=1", "/b?x=1"},
                                                          {"/pay/./now/", "/pay/now/"}}) {
        auto response = httpRequest(relay.httpPort(), "GET", target);
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 301) << target;
        EXPECT_EQ(response->header("Location"), location) << target;
    }
    auto star = httpRequest(relay.httpPort(), "OPTIONS", "*");
    ASSERT_TRUE(star);
    EXPECT_EQ(star->status, 400);
    EXPECT_EQ(worker.calls(), 0);
}

TEST_F(HttpFront, KeepAliveAndPipelinedRequestsAreServedInOrder) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/pay", "first")));
    auto first = connection.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first");

    // Three requests in one write, one of them a redirect.
    ASSERT_TRUE(connection.send(requestText("POST", "/a", "second") +
                                requestText("GET", "//x", "") +
                                requestText("PUT", "/b", "third")));
    for (const auto& [status, body] :
         std::vector<std::pair<int, std::string>>{{200, "second"}, {301, ""}, {200, "third"}}) {
        auto response = connection.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, body);
    }
}

TEST_F(HttpFront, Http10ClosesUnlessAskedToKeepAlive) {
    HttpConnection closing(relay.httpPort());
    ASSERT_TRUE(closing.send("POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\none"));
    auto response = closing.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version, "HTTP/1.0");
    EXPECT_EQ(response->body, "one");
    EXPECT_TRUE(closing.waitClosed(5s));

    HttpConnection kept(relay.httpPort(), /*ipv6=*/true);
    for (const std::string body : {"two", "three"}) {
        ASSERT_TRUE(kept.send("POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
        auto reply = kept.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, body);
    }
}

TEST_F(HttpFront, ChunkedBodiesAreRelayedWhole) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(
        "POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\nTrailer: x\r\n\r\n"));
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello world!");
}

TEST_F(HttpFront, ExpectContinueGetsAnInterimResponseBeforeTheBody) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(
        "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    auto interim = connection.readResponse(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.send("body"));
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "body");
}

struct RefusedCase {
    std::string name;
    std::string request;
    int status;
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedRequests : public HttpFront, public testing::WithParamInterface<RefusedCase> {};

// Each is answered and the connection closed, so nothing after it is read as a request,
// and nothing of it reaches a worker.
TEST_P(RefusedRequests, AreAnsweredAndTheConnectionClosed) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(GetParam().request));
    auto response = connection.readResponse(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, GetParam().status);
    EXPECT_TRUE(connection.waitClosed(5s));
    EXPECT_EQ(worker.calls(), 0);
}

const std::string smuggled = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nsmugl";

INSTANTIATE_TEST_SUITE_P(
    HttpFront, RefusedRequests,
    testing::Values(
        RefusedCase{"NoHost", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi" + smuggled, 400},
        RefusedCase{"TransferEncodingNotChunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
        RefusedCase{"LengthAndChunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n0\r\n\r\n" + smuggled,
                    400},
        RefusedCase{"TwoLengths",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"
                    "abcd",
                    400},
        RefusedCase{"BadChunkSize",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
                    500},
        RefusedCase{"HeaderFolding",
                    "POST / HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n Content-Length: 5\r\n\r\n" +
                        smuggled,
                    400},
        RefusedCase{"MalformedRequestLine", "GARBAGE\r\n\r\n", 400},
        RefusedCase{"BareLineFeeds", "POST / HTTP/1.1\nHost: x\nContent-Length: 1\n\nx", 400},
        RefusedCase{"OtherExpectation",
                    "POST / HTTP/1.1\r\nHost: x\r\nExpect: gold\r\nContent-Length: 1\r\n\r\nx", 417},
        RefusedCase{"HeaderBlockOver1MiB",
                    "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
                    431}),
    [](const auto& info) { return info.param.name; });

// A client that stops sending in the middle of its next request head is done: the
// connection is closed at once rather than held until the read timeout.
TEST_F(HttpFront, HalfClosedClientIsAnsweredAndLetGo) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", "whole") + "POST / HT"));
    connection.halfClose();
    auto response = connection.readResponse(5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "whole");
    EXPECT_TRUE(connection.waitClosed(3s));
}

TEST_F(HttpFront, SlowAndIdleConnectionsAreClosedAfterTheReadTimeout) {
    HttpConnection idle(relay.httpPort());
    ASSERT_TRUE(idle.send(requestText("POST", "/", "once")));
    ASSERT_TRUE(idle.readResponse());
    HttpConnection slowHead(relay.httpPort());
    ASSERT_TRUE(slowHead.send("POST / HTTP/1.1\r\nHost: x\r\n"));
    HttpConnection slowBody(relay.httpPort());
    ASSERT_TRUE(slowBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));

    const auto start = std::chrono::steady_clock::now();
    for (auto* connection : {&idle, &slowHead, &slowBody}) {
        EXPECT_TRUE(connection->waitClosed(20s));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GT(elapsed, 7s);
        EXPECT_LT(elapsed, 16s);
    }
    // Meanwhile, and after, other clients are served.
    auto response = httpRequest(relay.httpPort(), "POST", "/", "still here");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "still here");
    EXPECT_TRUE(relay.waitForLog("failed to read body"));
}

}  // namespace
