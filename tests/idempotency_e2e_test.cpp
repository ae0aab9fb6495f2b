// Keyed payments through the real binary, to workers over TCP: a client that lost its
// answer asks again with the same Idempotency-Key and never pays twice, whether the first
// attempt was answered, is still under way, never went out, got its reply too late, or
// died with its relay.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/time_scale.hpp"

using namespace testing_support;

namespace {

std::optional<HttpResponse> keyed(std::int64_t port, std::string_view keyField,
                                  std::string_view body, std::string_view target = "/pay",
                                  std::chrono::milliseconds bound = 30s) {
    HttpConnection connection(port);
    const auto extra = std::string("Idempotency-Key: ").append(keyField).append("\r\n");
    if (!connection.send(requestText("POST", target, body, extra))) return std::nullopt;
    return connection.readResponse(bound);
}

// Asks again with the same key, as a client told 409 does, until the answer is another.
std::optional<HttpResponse> retryPast409(std::int64_t port, std::string_view keyField,
                                         std::string_view body) {
    std::optional<HttpResponse> answer;
    waitUntil(
        [&] {
            answer = keyed(port, keyField, body);
            return answer && answer->status != 409;
        },
        10s, 20ms);
    return answer;
}

// The first attempt's reply, replayed: the worker is not asked again.
void expectReplayed(const std::optional<HttpResponse>& replay, const std::string& reply) {
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 200);
    EXPECT_EQ(replay->body, reply);
    EXPECT_EQ(replay->header("Idempotency-Replayed"), "true");
}

std::string keyOf(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// A state directory, and with it the store, shared by the relays of one test.
struct SharedState {
    SharedState() : path(make()), variable("KESTRUNE_RELAY_STATE_DIRECTORY", path) {}
    ~SharedState() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    static std::string make() {
        char name[] = "/tmp/relay-idempotency-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        return name;
    }
    std::string path;
    ScopedEnvironment variable;
};

// What a keyed request is answered, case by case, against a worker that echoes.
struct AnswerCase {
    const char* name;
    // The requests, in order: the key's field and the body.
    std::vector<std::pair<std::string, std::string>> requests;
    // What the last one gets.
    int status;
    std::string bodyHas;
    bool replayed;
    std::size_t payments;  // that reached the worker, in all
};
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyedAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(KeyedAnswers, PayOnceAndTellTheRetryWhy) {
    const auto& c = GetParam();
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    std::optional<HttpResponse> last;
    for (const auto& [field, body] : c.requests) {
        last = keyed(relay.httpPort(), field, body);
        ASSERT_TRUE(last) << relay.log();
    }
    EXPECT_EQ(last->status, c.status) << last->body << relay.log();
    EXPECT_NE(last->body.find(c.bodyHas), std::string::npos) << last->body;
    EXPECT_EQ(last->header("Idempotency-Replayed").has_value(), c.replayed);
    EXPECT_EQ(worker.requests().size(), c.payments);
}

INSTANTIATE_TEST_SUITE_P(
    Idempotency, KeyedAnswers,
    testing::Values(
        AnswerCase{"firstPays", {{keyOf("a"), "pay 1"}}, 200, "pay 1", false, 1},
        AnswerCase{
            "retryReplays", {{keyOf("a"), "pay 1"}, {keyOf("a"), "pay 1"}}, 200, "pay 1", true, 1},
        AnswerCase{"bareTokenIsTheSameKey",
                   {{keyOf("a"), "pay 1"}, {"a", "pay 1"}},
                   200,
                   "pay 1",
                   true,
                   1},
        AnswerCase{"otherPaymentIs422",
                   {{keyOf("a"), "pay 1"}, {keyOf("a"), "pay 2"}},
                   422,
                   "another payment",
                   false,
                   1},
        AnswerCase{"otherKeysPayApart",
                   {{keyOf("a"), "pay 1"}, {keyOf("b"), "pay 1"}},
                   200,
                   "pay 1",
                   false,
                   2},
        AnswerCase{"keyTooLongIs400",
                   {{keyOf(std::string(256, 'k')), "pay"}},
                   400,
                   "longer than 255",
                   false,
                   0},
        AnswerCase{"emptyKeyIs400", {{keyOf(""), "pay"}}, 400, "empty", false, 0},
        AnswerCase{"keyListIs400", {{R"("a", "b")", "pay"}}, 400, "one", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Idempotency, TwoKeyFieldsAre400AndPayNothing) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    HttpConnection connection(relay.httpPort());
    ASSERT_TRUE(connection.send(
        requestText("POST", "/", "pay", "Idempotency-Key: \"a\"\r\nIdempotency-Key: \"b\"\r\n")));
    const auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(worker.calls(), 0);
}

TEST(Idempotency, ARetryWhileTheFirstIsAtItsWorkerIs409) {
    const auto p = freeWorkerPort();
    Gate mayAnswer;
    FakeWorker worker(p, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        mayAnswer.wait();
        call.reply("paid " + request);
    });
    OpenAtTheEnd opened(mayAnswer);
    RelayProcess relay({p});
    auto first =
        std::async(std::launch::async, [&] { return keyed(relay.httpPort(), keyOf("slow"), "x"); });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 1; }));
    const auto retry = keyed(relay.httpPort(), keyOf("slow"), "x");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->status, 409);
    EXPECT_NE(retry->body.find("still in flight"), std::string::npos) << retry->body;
    mayAnswer.open();
    const auto answered = first.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "paid x");
    // Its reply is stored before it is passed on: a retry at once gets it.
    expectReplayed(keyed(relay.httpPort(), keyOf("slow"), "x"), "paid x");
    EXPECT_EQ(worker.requests().size(), 1u);
}

TEST(Idempotency, APaymentThatNeverWentOutGivesItsKeyBack) {
    const auto p = freeWorkerPort();
    RelayProcess relay({p});
    // Nothing listens on p: nothing is sent.
    const auto unsent = keyed(relay.httpPort(), keyOf("k"), "pay");
    ASSERT_TRUE(unsent);
    EXPECT_GE(unsent->status, 500);
    FakeWorker worker(p);
    std::optional<HttpResponse> paid;
    ASSERT_TRUE(waitUntil(
        [&] {
            paid = keyed(relay.httpPort(), keyOf("k"), "pay");
            return paid && paid->status == 200;
        },
        10s, 50ms))
        << (paid ? paid->status : 0) << relay.log();
    EXPECT_EQ(paid->body, "pay");
    EXPECT_FALSE(paid->header("Idempotency-Replayed"));
    EXPECT_EQ(worker.requests().size(), 1u);
}

// The reply's store write fails (another process holds the store past its busy wait): the
// reply goes to its client, and a retry is told the outcome is not known, as the log says,
// never that it is still in flight, nor paid again.
TEST(Idempotency, AReplyThatCouldNotBeStoredLeavesItsKeyUnknown) {
    SharedState state;
    const auto p = freeWorkerPort();
    Gate mayAnswer;
    FakeWorker worker(p, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        mayAnswer.wait();
        call.reply("paid " + request);
    });
    OpenAtTheEnd opened(mayAnswer);
    RelayProcess relay({p}, {"-timeout", "20"});
    auto first = std::async(std::launch::async,
                            [&] { return keyed(relay.httpPort(), keyOf("f"), "x", "/pay", 40s); });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 1; }));
    sqlite3* holder = nullptr;
    const auto file = state.path + "/idempotency.sqlite";
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(holder, 5000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    mayAnswer.open();
    const auto answered = first.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "paid x");
    EXPECT_TRUE(relay.waitForLog("a reply could not be stored under its key")) << relay.log();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    std::optional<HttpResponse> retry;
    ASSERT_TRUE(waitUntil(
        [&] {
            retry = keyed(relay.httpPort(), keyOf("f"), "x");
            return retry && retry->body.find("not known") != std::string::npos;
        },
        10s, 50ms))
        << (retry ? retry->body : "") << relay.log();
    EXPECT_EQ(retry->status, 409);
    EXPECT_EQ(worker.requests().size(), 1u);
}

// The first attempt times out; its reply comes after the relay's wait, and is the key's
// (the worker keeps its reply connection until the relay closes it, so that the kernel can
// tell whose it is: see lateReplyKeptForItsKey).
TEST(Idempotency, ALateReplyIsStoredForTheRetry) {
    const ScopedBinaryLimits limits(BinaryLimits{.replyWait = scaled(300ms)});
    const auto p = freeWorkerPort();
    Gate mayAnswer;
    FakeWorker worker(p, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        call.closeRequest();
        mayAnswer.wait();
        call.replyAndWait("late reply to " + request);
    });
    OpenAtTheEnd opened(mayAnswer);
    RelayProcess relay({p});
    const auto first = keyed(relay.httpPort(), keyOf("late"), "pay");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    std::optional<HttpResponse> meanwhile;
    ASSERT_TRUE(waitUntil([&] {
        meanwhile = keyed(relay.httpPort(), keyOf("late"), "pay");
        return meanwhile && meanwhile->body.find("not known yet") != std::string::npos;
    })) << (meanwhile ? meanwhile->body : "")
        << relay.log();
    EXPECT_EQ(meanwhile->status, 409);
    mayAnswer.open();
    ASSERT_TRUE(
        relay.waitForLog("stored a late reply of 17 bytes from kestrune port " + std::to_string(p)))
        << relay.log();
    expectReplayed(retryPast409(relay.httpPort(), keyOf("late"), "pay"), "late reply to pay");
    EXPECT_EQ(worker.requests().size(), 1u);
}

// kill -9 while a keyed payment is at its worker: the next process inherits the port's
// hold, takes the late reply for the key, and the retry gets it; the worker was paid once.
TEST(Idempotency, AKilledRelaysLateReplyReachesTheRetry) {
    SharedState state;
    const ScopedBinaryLimits limits(BinaryLimits{.portWait = scaled(100ms)});
    const auto p = freeWorkerPort();
    std::atomic<bool> mayAnswer{false};
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            const auto request = call.readRecorded();
            waitUntil([&] { return mayAnswer.load(); }, 20s);
            call.replyAndWait("reply to " + request);
        },
        /*serial=*/true);
    auto first = std::make_unique<RelayProcess>(std::vector<std::int64_t>{p},
                                                std::vector<std::string>{"-timeout", "5"});
    auto lost = std::async(std::launch::async, [&] {
        return keyed(first->httpPort(), keyOf("killed"), "pay", "/pay", 20s);
    });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 1; }));
    first->process().kill();
    EXPECT_FALSE(lost.get());

    RelayProcess next({p}, {"-timeout", "5"});
    ASSERT_TRUE(next.waitForLog("may still answer an exchange of an earlier process"))
        << next.log();
    const auto meanwhile = keyed(next.httpPort(), keyOf("killed"), "pay");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->status, 409);
    EXPECT_NE(meanwhile->body.find("not known yet"), std::string::npos) << meanwhile->body;
    mayAnswer = true;
    ASSERT_TRUE(
        next.waitForLog("stored a late reply of 12 bytes from kestrune port " + std::to_string(p)))
        << next.log();
    expectReplayed(retryPast409(next.httpPort(), keyOf("killed"), "pay"), "reply to pay");
    EXPECT_EQ(worker.requests().size(), 1u);
}

TEST(Idempotency, AFullStoreTurnsKeyedPaymentsAwayAndNoOthers) {
    const ScopedEnvironment bound("KESTRUNE_RELAY_IDEMPOTENCY_STORE_BYTES", "1K");
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    const auto refused = keyed(relay.httpPort(), keyOf("k"), "pay");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "idempotency store full\n");
    EXPECT_TRUE(relay.waitForLog("idempotency store full"));
    const auto unkeyed = httpRequest(relay.httpPort(), "POST", "/", "pay");
    ASSERT_TRUE(unkeyed);
    EXPECT_EQ(unkeyed->status, 200);
    EXPECT_EQ(worker.requests().size(), 1u);
}

// The store on a file system that fills up: keyed payments get 503 once their record cannot
// be written, none is paid without one, and unkeyed payments go on. The file system is a
// small tmpfs in a mount namespace of the relay's own (root only).
TEST(Idempotency, AFullDiskRefusesKeyedPaymentsUnpaidAndNoOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    SharedState state;
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    const auto httpPort = freePort();
    const auto disk = state.path + "/disk";
    std::filesystem::create_directories(disk);
    const ScopedEnvironment store("KESTRUNE_RELAY_IDEMPOTENCY_STORE", disk + "/store.sqlite");
    ChildProcess relay("/usr/bin/unshare",
                       {"--mount", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=512k tmpfs " + disk + " && exec " + RELAY_BINARY +
                            " -http " + std::to_string(httpPort) + " -port " + std::to_string(p)});
    ASSERT_TRUE(relay.waitForStderr("starting server on port")) << relay.stderrText();
    ASSERT_TRUE(waitUntil([&] { return HttpConnection::canConnect(httpPort); }));
    const std::string big(32 * 1024, 'r');
    int paidKeyed = 0;
    std::optional<HttpResponse> refused;
    for (int i = 0; i < 100 && !refused; ++i) {
        auto response = keyed(httpPort, keyOf("fill-" + std::to_string(i)), big);
        ASSERT_TRUE(response);
        if (response->status == 200) {
            ++paidKeyed;
        } else {
            refused = response;
        }
    }
    ASSERT_TRUE(refused) << relay.stderrText();
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("cannot be written"), std::string::npos) << refused->body;
    EXPECT_NE(relay.stderrText().find("idempotency store: "), std::string::npos);
    const auto unkeyed = httpRequest(httpPort, "POST", "/", "pay");
    ASSERT_TRUE(unkeyed);
    EXPECT_EQ(unkeyed->status, 200);
    // The refused payment never reached the worker.
    EXPECT_EQ(worker.requests().size(), static_cast<std::size_t>(paidKeyed) + 1);
}

TEST(Idempotency, AStoreThatCannotBeOpenedEndsTheStart) {
    SharedState state;
    const auto directory = state.path + "/a-directory";
    std::filesystem::create_directories(directory);
    const ScopedEnvironment store("KESTRUNE_RELAY_IDEMPOTENCY_STORE", directory);
    ChildProcess relay(RELAY_BINARY, {"-http", "0", "-port", std::to_string(freeWorkerPort())});
    EXPECT_EQ(relay.waitExit(), 1);
    EXPECT_NE(relay.stderrText().find("idempotency store " + directory + ": "), std::string::npos)
        << relay.stderrText();
}

TEST(Idempotency, TheStoreIsReadableByTheRelaysUserAlone) {
    SharedState state;
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    ASSERT_TRUE(keyed(relay.httpPort(), keyOf("k"), "pay"));
    struct stat st {};
    ASSERT_EQ(stat((state.path + "/idempotency.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What an operator sees of keyed payments: each answer counted, the store's figures, and
// the key on the access line, quoted whatever it holds.
TEST(Idempotency, OperatorsSeeEachAnswerAndTheKeyOnTheAccessLine) {
    const auto metricsPort = freePort();
    const ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS",
                                    "127.0.0.1:" + std::to_string(metricsPort));
    const ScopedEnvironment accessLog("KESTRUNE_RELAY_ACCESS_LOG", "1");
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    RelayProcess relay({p});
    ASSERT_EQ(keyed(relay.httpPort(), keyOf("a b=c"), "one")->status, 200);
    ASSERT_EQ(keyed(relay.httpPort(), keyOf("a b=c"), "one")->status, 200);
    ASSERT_EQ(keyed(relay.httpPort(), keyOf("a b=c"), "two")->status, 422);
    ASSERT_EQ(keyed(relay.httpPort(), keyOf(""), "two")->status, 400);
    ASSERT_TRUE(waitForLines(relay, "idempotency_key=", 3)) << relay.log();
    const auto log = relay.log();
    EXPECT_EQ(countLines(log, R"(outcome=reply idempotency_key="a b=c" replayed=false)"), 1) << log;
    EXPECT_EQ(countLines(log, R"(outcome=replayed idempotency_key="a b=c" replayed=true)"), 1)
        << log;
    EXPECT_EQ(
        countLines(log, R"(outcome=idempotency_mismatch idempotency_key="a b=c" replayed=false)"),
        1)
        << log;
    // Unkeyed and unusable keys carry no key field.
    EXPECT_EQ(countLines(log, "outcome=idempotency_key_invalid idempotency_key"), 0) << log;
    const auto scrape = httpRequest(metricsPort, "GET", "/metrics");
    ASSERT_TRUE(scrape);
    for (const auto* series :
         {"kestrune_relay_idempotency_requests_total{answer=\"paid\"} 1",
          "kestrune_relay_idempotency_requests_total{answer=\"replayed\"} 1",
          "kestrune_relay_idempotency_requests_total{answer=\"mismatch\"} 1",
          "kestrune_relay_idempotency_requests_total{answer=\"invalid\"} 1",
          "kestrune_relay_idempotency_requests_total{answer=\"in_flight\"} 0",
          "kestrune_relay_idempotency_records 1", "kestrune_relay_idempotency_store_bytes ",
          "kestrune_relay_idempotency_late_replies_stored_total 0"}) {
        EXPECT_NE(scrape->body.find(series), std::string::npos) << series << "\n" << scrape->body;
    }
}

}  // namespace
