// The HTTP front end of the real binary: routing, keep-alive, framing. Its read and write
// limits are waited out in process (in_process_front_test.cpp, in_process_relay_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/fake_worker.hpp"
#include "support/gate.hpp"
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

// A chunked body's trailer of `count` one-line fields.
std::string trailerFields(int count) {
    std::string trailer;
    for (int i = 0; i < count; ++i) trailer += "t:\r\n";
    return trailer;
}

// A file for a child process to read or write, removed at the end.
class TempFile {
public:
    explicit TempFile(std::string_view contents = {}) {
        char pathTemplate[] = "/tmp/relay-test-file-XXXXXX";
        const int fd = mkstemp(pathTemplate);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = pathTemplate;
        std::ofstream(path_, std::ios::binary) << contents;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }
    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::string path_;
};

TEST_F(HttpFront, UncleanPathsAreRedirectedWithoutReachingAWorker) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string location;
    };
    // Clients follow a 301 with a GET and no body: only GET and HEAD may have it.
    for (const auto& c : std::vector<Case>{{"GET", "//a", "", 301, "/a"},
                                           {"GET", "/a/../b?x=1", "", 301, "/b?x=1"},
                                           {"GET", "/pay/./now/", "", 301, "/pay/now/"},
                                           {"HEAD", "/api//pay", "", 301, "/api/pay"},
                                           {"POST", "/api//pay", "amount=1", 308, "/api/pay"},
                                           {"PUT", "/a/../b?x=1", "amount=2", 308, "/b?x=1"},
                                           {"DELETE", "/pay/./now/", "", 308, "/pay/now/"}}) {
        auto response = httpRequest(relay.httpPort(), c.method, c.target, c.body);
        ASSERT_TRUE(response) << c.method << " " << c.target;
        EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response->header("Location"), c.location) << c.method << " " << c.target;
    }
    auto star = httpRequest(relay.httpPort(), "OPTIONS", "*");
    ASSERT_TRUE(star);
    EXPECT_EQ(star->status, 400);
    EXPECT_EQ(worker.calls(), 0);
}

// A real client that follows redirects repeats the request at the clean path with its
// method and body, and gets the worker's reply to that body.
TEST_F(HttpFront, AClientFollowingTheRedirectDeliversItsBody) {
    const std::string curl = CURL_BINARY;
    ASSERT_TRUE(std::filesystem::exists(curl))
        << "curl is needed (scripts/install-deps installs it)";
    // The large body makes curl wait for 100 Continue, which the redirect never sends.
    for (const auto& body : {std::string("amount=12.50&currency=EUR"), std::string(2 << 20, 'p')}) {
        const auto before = worker.calls();
        TempFile request(body);
        TempFile reply;
        ChildProcess client(
            curl, {"-q", "-sS", "-L", "--noproxy", "*", "--max-time", "30", "--data-binary",
                   "@" + request.path(), "-o", reply.path(), "-w",
                   "%{stderr}status %{http_code} after %{num_redirects}\n",
                   "http://127.0.0.1:" + std::to_string(relay.httpPort()) + "/api//pay?x=1"});
        ASSERT_EQ(client.waitExit(40s), 0) << client.stderrText();
        EXPECT_NE(client.stderrText().find("status 200 after 1"), std::string::npos)
            << client.stderrText();
        EXPECT_TRUE(reply.contents() == body) << "reply of " << reply.contents().size() << " bytes";
        EXPECT_EQ(worker.calls(), before + 1);
        ASSERT_FALSE(worker.requests().empty());
        EXPECT_TRUE(worker.requests().back() == body)
            << "worker got " << worker.requests().back().size() << " bytes";
    }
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

// Chunk data is the payment's own bytes, bare line feeds and all, whichever spelling of
// a lone chunked coding frames it, and a trailer may have as many lines as a head.
TEST_F(HttpFront, ChunkedDataIsRelayedByteForByte) {
    std::string data;
    for (int i = 0; i < 300; ++i) data += "\n" + std::to_string(i) + "\n\r\n\n\r";
    // Chunk sizes that put line feeds at both ends of chunks.
    std::string chunks;
    const std::size_t sizes[] = {1, 2, 13, 64, 1000};
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        const auto piece = data.substr(at, sizes[i % std::size(sizes)]);
        chunks += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        at += piece.size();
    }
    // With the last-chunk line and the empty line, as many lines as a head may have.
    const auto trailer = trailerFields(254);
    HttpConnection connection(relay.httpPort());
    for (const std::string coding : {"chunked", "Chunked", ",\tchunked ,"}) {
        ASSERT_TRUE(connection.send("POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                                    "\r\n\r\n" + chunks + "0\r\n" + trailer + "\r\n"));
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << coding;
        EXPECT_EQ(response->status, 200) << coding;
        EXPECT_TRUE(response->body == data) << coding << ": " << response->body.size() << " bytes";
        ASSERT_FALSE(worker.requests().empty());
        EXPECT_TRUE(worker.requests().back() == data) << coding;
    }
    EXPECT_EQ(worker.calls(), 3);
}

// At least one empty line before a request line is ignored, at the start of a
// connection and between pipelined requests alike.
TEST_F(HttpFront, EmptyLinesBeforeARequestAreIgnored) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send("\r\n" + requestText("POST", "/", "one") + "\r\n\r\n\n" +
                                requestText("POST", "/", "two") + std::string(1000, '\n') +
                                requestText("POST", "/", "three")));
    for (const std::string body : {"one", "two", "three"}) {
        auto response = connection.readResponse();
        ASSERT_TRUE(response) << body;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, body);
    }
}

// An HTTP/1.0 client that sent a chunked body may not frame what follows it the way we
// read it: its connection ends with the response, even when it asked to keep it.
TEST_F(HttpFront, Http10WithAChunkedBodyClosesAfterItsResponse) {
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(
        "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n"));
    auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "abc");
    EXPECT_TRUE(connection.waitClosed(5s));
}

// Bytes the client sent after its last request must not turn the close into a reset
// that destroys the response still on its way.
TEST(HttpFrontClose, AClosingResponseArrivesWholeWhateverFollowedItsRequest) {
    const auto p = freeWorkerPort();
    std::atomic<bool> requestTaken{false};
    // The reply waits until the bytes that follow the request are at the relay.
    Gate followingSent;
    FakeWorker worker(p, [&](WorkerCall& call) {
        auto request = call.readRequest();
        requestTaken = true;
        followingSent.wait();
        call.reply(request);
    });
    const OpenAtTheEnd workerGoesOn(followingSent);
    RelayProcess relay({p});
    const std::string big(1 << 20, 'p');
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(requestText("POST", "/", big, "Connection: close\r\n")));
    ASSERT_TRUE(waitUntil([&] { return requestTaken.load(); })) << relay.log();
    // Arrives while the relay waits for the reply, and is never read.
    ASSERT_TRUE(connection.send(requestText("POST", "/", "never read")));
    followingSent.open();
    auto response = connection.readResponse(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == big) << response->body.size() << " bytes";
    EXPECT_TRUE(connection.waitClosed(5s));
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
// and nothing of it reaches a worker. The whole request is there, so the answer comes at
// once, not at the 10 s read limit.
TEST_P(RefusedRequests, AreAnsweredAndTheConnectionClosed) {
    HttpConnection connection(relay.httpPort());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.send(GetParam().request));
    auto response = connection.readResponse(15s);
    ASSERT_TRUE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(response->status, GetParam().status);
    EXPECT_TRUE(connection.waitClosed(5s));
    EXPECT_EQ(worker.calls(), 0);
}

const std::string smuggled = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nsmugl";

std::string headWithCoding(std::string_view codings) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(codings) + "\r\n\r\n";
}
const std::string chunkedHead = headWithCoding("Transfer-Encoding: chunked");

INSTANTIATE_TEST_SUITE_P(
    HttpFront, RefusedRequests,
    testing::Values(
        RefusedCase{"NoHost", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi" + smuggled, 400},
        RefusedCase{"TwoHosts",
                    "POST / HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 2\r\n\r\nhi" + smuggled,
                    400},
        RefusedCase{"TransferEncodingNotChunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
        // The worker would take the coded bytes for the payment.
        RefusedCase{"CodingBeforeChunked",
                    headWithCoding("Transfer-Encoding: gzip, chunked") + "3\r\nabc\r\n0\r\n\r\n" + smuggled,
                    501},
        RefusedCase{"CodingInAnotherField",
                    headWithCoding("Transfer-Encoding: X-Pack ,\tdeflate\r\nTransfer-Encoding: Chunked") +
                        "3\r\nabc\r\n0\r\n\r\n" + smuggled,
                    501},
        // Where the body ends cannot be told, whatever other coding is listed.
        RefusedCase{"ChunkedNotLast",
                    headWithCoding("Transfer-Encoding: chunked, gzip") + "3\r\nabc\r\n0\r\n\r\n" + smuggled,
                    400},
        RefusedCase{"ChunkedTwice",
                    headWithCoding("Transfer-Encoding: gzip, chunked, chunked") +
                        "3\r\nabc\r\n0\r\n\r\n" + smuggled,
                    400},
        RefusedCase{"LengthAndChunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n0\r\n\r\n" + smuggled,
                    400},
        RefusedCase{"TwoLengths",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"
                    "abcd",
                    400},
        // Any 2xx to CONNECT would open a tunnel in the client's eyes.
        RefusedCase{"Connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
                    405},
        // Empty lines before a request are skipped, but count against the head limit.
        RefusedCase{"EmptyLinesPastTheHeadLimit",
                    std::string((1 << 20) + 2, '\n') + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        RefusedCase{"BadChunkSize",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
                    400},
        RefusedCase{"HeaderFolding",
                    "POST / HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n Content-Length: 5\r\n\r\n" +
                        smuggled,
                    400},
        RefusedCase{"MalformedRequestLine", "GARBAGE\r\n\r\n", 400},
        RefusedCase{"BareLineFeeds", "POST / HTTP/1.1\nHost: x\nContent-Length: 1\n\nx", 400},
        RefusedCase{"BareLineFeedsInChunkLines", chunkedHead + "5\nhello\n0\n\n", 400},
        RefusedCase{"BareLineFeedsInTheTrailer", chunkedHead + "5\r\nhello\r\n0\r\nX-Sum: 5\n\n", 400},
        // A trailer costs the parser as much per line as a head does, and has the same cap
        // (one line over it here), whether it arrives whole or never ends.
        RefusedCase{"TrailerOverTheLineCap",
                    chunkedHead + "5\r\nhello\r\n0\r\n" + trailerFields(255) + "\r\n" + smuggled, 431},
        RefusedCase{"UnfinishedTrailerOverTheLineCap",
                    chunkedHead + "5\r\nhello\r\n0\r\n" + trailerFields(256), 431},
        RefusedCase{"OtherExpectation",
                    "POST / HTTP/1.1\r\nHost: x\r\nExpect: gold\r\nContent-Length: 1\r\n\r\nx", 417},
        RefusedCase{"HeaderBlockOver1MiB",
                    "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
                    431}),
    [](const auto& info) { return info.param.name; });

struct KeepAliveCase {
    std::string name;
    std::string request;
    bool kept;
};
void PrintTo(const KeepAliveCase& c, std::ostream* out) { *out << c.name; }

class KeepAliveAnnouncement : public HttpFront,
                              public testing::WithParamInterface<KeepAliveCase> {};

// A client told how long an idle connection is kept retires it before the relay closes
// it; a response that ends the connection announces nothing.
TEST_P(KeepAliveAnnouncement, IsOnEveryResponseThatKeepsTheConnection) {
    const auto& c = GetParam();
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(c.request));
    auto response = connection.readResponse(10s, c.request.starts_with("HEAD"));
    ASSERT_TRUE(response);
    if (!c.kept) {
        EXPECT_EQ(response->header("Keep-Alive"), std::nullopt);
        EXPECT_TRUE(connection.waitClosed(5s));
        return;
    }
    const auto announced = keepAliveTimeout(*response);
    ASSERT_TRUE(announced) << response->header("Keep-Alive").value_or("no Keep-Alive header");
    // Under the 10 s idle limit.
    EXPECT_GT(*announced, 0s);
    EXPECT_LT(*announced, 10s);
    ASSERT_TRUE(connection.send(requestText("POST", "/", "again")));
    auto again = connection.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "again");
}

INSTANTIATE_TEST_SUITE_P(
    HttpFront, KeepAliveAnnouncement,
    testing::Values(
        KeepAliveCase{"Http11", requestText("POST", "/", "x"), true},
        KeepAliveCase{"Http10AskingForKeepAlive",
                      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
                      true},
        KeepAliveCase{"Head", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        KeepAliveCase{"Redirect", requestText("GET", "//a", ""), true},
        KeepAliveCase{"ClientAsksToClose", requestText("POST", "/", "x", "Connection: close\r\n"),
                      false},
        KeepAliveCase{"Http10", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", false},
        KeepAliveCase{"RedirectLeavingTheBodyUnread", requestText("POST", "//a", "x"), false},
        KeepAliveCase{"TargetStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", false}),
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

}  // namespace
