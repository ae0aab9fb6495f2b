// What an operator sees of the real binary: one scrape after a scripted mix of requests
// accounts for every one of them, /ready follows the relay's state, the access log has a
// line for each request, and real Prometheus tools read it all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "support/fake_worker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/shared_prometheus.hpp"
#include "support/time_scale.hpp"

using namespace testing_support;

namespace {

// The relay with its operators' listener on a port of the test's, and the access log on.
struct ObservedRelay {
    // The operators' listener on `metricsPort` when given, else on a free port.
    explicit ObservedRelay(const std::vector<std::int64_t>& workerPorts,
                           std::vector<std::string> args = {},
                           std::optional<std::int64_t> metricsPortGiven = std::nullopt)
        : metricsPort(metricsPortGiven ? *metricsPortGiven : freePort()),
          metricsVariable("KESTRUNE_RELAY_METRICS", "127.0.0.1:" + std::to_string(metricsPort)),
          accessLog("KESTRUNE_RELAY_ACCESS_LOG", "1"),
          relay(workerPorts, std::move(args)) {}

    std::optional<HttpResponse> get(const std::string& path) const {
        return httpRequest(metricsPort, "GET", path);
    }

    std::int64_t metricsPort;
    ScopedEnvironment metricsVariable;
    ScopedEnvironment accessLog;
    RelayProcess relay;
};

// Every sample of a scrape by its series, as the text format writes it.
std::map<std::string, double> samples(const std::string& scrape) {
    std::map<std::string, double> values;
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
}

double sample(const std::map<std::string, double>& values, const std::string& series) {
    const auto found = values.find(series);
    EXPECT_NE(found, values.end()) << "no series " << series;
    return found == values.end() ? -1 : found->second;
}

std::string exchanges(std::int64_t port, const std::string& outcome) {
    return "kestrune_relay_worker_exchanges_total{outcome=\"" + outcome + "\",port=\"" +
           std::to_string(port) + "\"}";
}

std::optional<HttpResponse> pay(std::int64_t httpPort, const std::string& requestId,
                                const std::string& target = "/pay") {
    HttpConnection connection(httpPort);
    connection.send(requestText("POST", target, "payment " + requestId,
                                "X-Request-Id: " + requestId + "\r\n"));
    auto response = connection.readResponse(20s);
    // The client's id comes back on whatever answered it.
    if (response) {
        EXPECT_EQ(response->header("X-Request-Id"), requestId);
    }
    return response;
}

// The access log's lines, each as its fields; a line that is not logfmt fails the test.
std::vector<std::map<std::string, std::string>> accessLines(const std::string& log) {
    static const std::regex pair(R"re(([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ "]*)(?: |$))re");
    std::vector<std::map<std::string, std::string>> lines;
    for (const auto& message : logMessages(log)) {
        if (message.rfind("request_id=", 0) != 0) continue;
        std::map<std::string, std::string> fields;
        std::size_t consumed = 0;
        for (std::sregex_iterator it(message.begin(), message.end(), pair), end; it != end; ++it) {
            EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << message;
            consumed = static_cast<std::size_t>(it->position() + it->length());
            auto value = (*it)[2].str();
            if (!value.empty() && value[0] == '"') value = value.substr(1, value.size() - 2);
            fields[(*it)[1].str()] = value;
        }
        EXPECT_EQ(consumed, message.size()) << "not logfmt: " << message;
        lines.push_back(std::move(fields));
    }
    return lines;
}

TEST(Operators, OneScrapeAccountsForAScriptedMix) {
    const auto ports = freeWorkerPorts(3);
    const auto a = ports[0], b = ports[1], c = ports[2];
    // Each worker's calls in turn: b answers its first payment only after the relay has
    // given up on it; each holds its second until the test lets it go.
    Gate lateReply, releaseA, releaseB, releaseC;
    auto workerA = std::make_unique<FakeWorker>(a, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        if (call.index == 1) releaseA.wait();
        call.reply("reply to " + request);
    });
    FakeWorker workerB(b, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        if (call.index == 0) lateReply.wait();
        if (call.index == 1) releaseB.wait();
        call.reply("reply to " + request);
    });
    FakeWorker workerC(c, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        if (call.index == 1) releaseC.wait();
        call.reply("reply to " + request);
    });
    // Short waits for a port and a reply, the reply wait long enough that the held payments
    // outlast the 503's wait for a port, with more than that to spare.
    const auto portWait = scaled(200ms);
    const auto replyWait = portWait + scaled(300ms);
    const ScopedBinaryLimits limits({.replyWait = replyWait, .portWait = portWait});
    ObservedRelay observed({a, b, c});
    const auto httpPort = observed.relay.httpPort();
    std::map<std::string, int> statusOf;  // by request id

    // A reply (from a; the pool turns to b, c, a).
    statusOf["mix-reply"] = pay(httpPort, "mix-reply").value().status;
    // A time-out on b, whose late reply comes once the client has its 500 and is
    // discarded (c, a, b).
    statusOf["mix-timeout"] = pay(httpPort, "mix-timeout").value().status;
    lateReply.open();
    ASSERT_TRUE(observed.relay.waitForLog("discarded a late reply")) << observed.relay.log();
    // A redirect, answered before any worker is asked.
    statusOf["mix-redirect"] = pay(httpPort, "mix-redirect", "//pay").value().status;
    // One without an id of its own (c; then a, b, c).
    const auto anonymous = httpRequest(httpPort, "POST", "/pay", "payment anonymous");
    ASSERT_TRUE(anonymous);
    // Three payments hold every worker, one after another so that each goes where the
    // pool's order says, and a fourth finds none within its wait: 503.
    std::vector<std::future<std::optional<HttpResponse>>> held;
    const std::pair<const char*, const FakeWorker*> heldAt[] = {
        {"mix-held-a", workerA.get()}, {"mix-held-b", &workerB}, {"mix-held-c", &workerC}};
    for (const auto& [id, worker] : heldAt) {
        held.push_back(std::async(std::launch::async, [=, id = id] { return pay(httpPort, id); }));
        ASSERT_TRUE(waitUntil([&, worker = worker] { return worker->requests().size() == 2; }));
    }
    statusOf["mix-busy"] = pay(httpPort, "mix-busy").value().status;
    // Let them go one at a time, so that the pool's order stays known (a, b, c).
    Gate* releases[] = {&releaseA, &releaseB, &releaseC};
    for (std::size_t i = 0; i < 3; ++i) {
        releases[i]->open();
        statusOf[heldAt[i].first] = held[i].get().value().status;
    }
    // a's worker is gone: the payment finds its port refused and goes on to b (c, b).
    workerA->stop();
    statusOf["mix-refused"] = pay(httpPort, "mix-refused").value().status;
    // A HEAD request's response carries no body: c's reply to it reaches nobody.
    {
        HttpConnection connection(httpPort);
        connection.send(requestText("HEAD", "/pay", "payment mix-head", "X-Request-Id: mix-head\r\n"));
        statusOf["mix-head"] = connection.readResponse(20s, true).value().status;
    }

    const std::map<std::string, int> expectedStatus{
        {"mix-reply", 200},    {"mix-timeout", 500},  {"mix-redirect", 308},
        {"mix-busy", 503},     {"mix-held-a", 200},   {"mix-held-b", 200},
        {"mix-held-c", 200},   {"mix-refused", 200},  {"mix-head", 200}};
    ASSERT_EQ(statusOf, expectedStatus) << observed.relay.log();

    // The last response is counted once it is written, which may be just after its client
    // has read it: scraped until every request has ended, within a bound.
    auto scrape = observed.get("/metrics");
    waitUntil([&] {
        scrape = observed.get("/metrics");
        return scrape &&
               sample(samples(scrape->body), "kestrune_relay_request_duration_seconds_count") >= 10;
    });
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    EXPECT_EQ(scrape->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto values = samples(scrape->body);
    const std::map<std::string, double> expected{
        {"kestrune_relay_http_responses_total{code=\"200\"}", 7},
        {"kestrune_relay_http_responses_total{code=\"308\"}", 1},
        {"kestrune_relay_http_responses_total{code=\"500\"}", 1},
        {"kestrune_relay_http_responses_total{code=\"503\"}", 1},
        {exchanges(a, "reply"), 2},
        {exchanges(a, "connect_failed"), 1},
        {exchanges(b, "timed_out"), 1},
        {exchanges(b, "reply"), 2},
        {exchanges(c, "reply"), 3},
        {exchanges(c, "connect_failed"), 0},
        {exchanges(c, "send_failed"), 0},
        {exchanges(c, "reply_failed"), 0},
        {"kestrune_relay_late_replies_total{outcome=\"discarded\"}", 1},
        {"kestrune_relay_late_replies_total{outcome=\"not_received\"}", 0},
        {"kestrune_relay_replies_undelivered_total{reason=\"request_ended\"}", 0},
        {"kestrune_relay_replies_undelivered_total{reason=\"cut_off\"}", 0},
        {"kestrune_relay_replies_undelivered_total{reason=\"head_request\"}", 1},
        {"kestrune_relay_access_log_dropped_total", 0},
        {"kestrune_relay_log_lines_dropped_total", 0},
        {"kestrune_relay_request_duration_seconds_count", 10},
        // Every request that got as far as a port: all but the redirect.
        {"kestrune_relay_port_wait_seconds_count", 9},
        {"kestrune_relay_worker_exchange_duration_seconds_count", 7},
        // And the one with which the test's start-up saw the relay accept.
        {"kestrune_relay_client_connections_total", 11},
        {"kestrune_relay_port_waiters", 0},
        {"kestrune_relay_ports{state=\"busy\"}", 0},
        {"kestrune_relay_ports{state=\"draining\"}", 0},
        {"kestrune_relay_build_info{version=\"0.1.0\"}", 1},
    };
    for (const auto& [series, value] : expected) {
        EXPECT_EQ(sample(values, series), value) << series;
    }
    // a may have come back from its back-off by now, but every port is somewhere.
    EXPECT_EQ(sample(values, "kestrune_relay_ports{state=\"free\"}") +
                  sample(values, "kestrune_relay_ports{state=\"set_aside\"}"),
              3);
    // The wait of the 503 is in its histogram: one of the nine waited the whole wait for a
    // port, past the histogram's boundary below half of it, where the other eight are.
    std::string boundary = "0.05";
    for (const auto* bound : {"0.1", "0.25", "0.5"}) {
        if (std::stod(bound) <= std::chrono::duration<double>(portWait).count() / 2) boundary = bound;
    }
    EXPECT_EQ(sample(values, "kestrune_relay_port_wait_seconds_bucket{le=\"" + boundary + "\"}"), 8)
        << boundary;
    EXPECT_GT(sample(values, "kestrune_relay_memory_budget_bytes"), 0);
    // The last reply's share of the budget goes back once its response is written, which
    // may be just after the client has read it.
    EXPECT_TRUE(waitUntil([&] {
        return sample(samples(observed.get("/metrics").value().body),
                      "kestrune_relay_memory_budget_used_bytes") == 0;
    }));
    EXPECT_GT(sample(values, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sample(values, "process_open_fds"), 0);
    EXPECT_GT(sample(values, "process_max_fds"), 0);
    EXPECT_GT(sample(values, "process_start_time_seconds"), 1.7e9);
    EXPECT_GE(sample(values, "process_cpu_seconds_total"), 0);

    // One access line per request, each logfmt, under the client's id where it sent one,
    // and that id on its response.
    const auto lines = accessLines(observed.relay.log());
    ASSERT_EQ(lines.size(), 10u) << observed.relay.log();
    std::map<std::string, std::map<std::string, std::string>> byId;
    for (const auto& fields : lines) {
        for (const auto* key : {"request_id", "client", "method", "path", "status", "bytes_in",
                                "bytes_out", "worker_port", "port_wait_ms", "exchange_ms",
                                "total_ms", "outcome"}) {
            EXPECT_TRUE(fields.count(key)) << key;
        }
        EXPECT_TRUE(byId.emplace(fields.at("request_id"), fields).second)
            << "two lines for " << fields.at("request_id");
    }
    for (const auto& [id, status] : expectedStatus) {
        ASSERT_TRUE(byId.count(id)) << id;
        EXPECT_EQ(byId[id]["status"], std::to_string(status)) << id;
        EXPECT_EQ(byId[id]["method"], id == "mix-head" ? "HEAD" : "POST") << id;
        EXPECT_TRUE(std::regex_match(byId[id]["client"], std::regex(R"(127\.0\.0\.1:\d+)")))
            << byId[id]["client"];
    }
    const std::map<std::string, std::pair<std::string, std::string>> outcomes{
        {"mix-reply", {"reply", std::to_string(a)}},
        {"mix-timeout", {"timed_out", std::to_string(b)}},
        {"mix-redirect", {"redirect", ""}},
        {"mix-busy", {"no_free_port", ""}},
        {"mix-refused", {"reply", std::to_string(b)}},
        {"mix-head", {"head_request", std::to_string(c)}},
    };
    for (const auto& [id, outcome] : outcomes) {
        EXPECT_EQ(byId[id]["outcome"], outcome.first) << id;
        EXPECT_EQ(byId[id]["worker_port"], outcome.second) << id;
    }
    EXPECT_EQ(byId["mix-reply"]["bytes_in"], std::to_string(std::string("payment mix-reply").size()));
    EXPECT_EQ(byId["mix-redirect"]["path"], "//pay");
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_GE(std::stod(byId["mix-busy"]["port_wait_ms"]), 0.9 * ms(portWait));
    EXPECT_GE(std::stod(byId["mix-timeout"]["exchange_ms"]), 0.9 * ms(replyWait));
    const auto anonymousId = anonymous->header("X-Request-Id");
    ASSERT_TRUE(anonymousId);
    EXPECT_TRUE(std::regex_match(*anonymousId, std::regex("[0-9a-f]{32}"))) << *anonymousId;
    EXPECT_TRUE(byId.count(*anonymousId));
    const auto echoed = pay(httpPort, "echo-me");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->header("X-Request-Id"), "echo-me");
}

// Two ends that cost a worker nothing tell themselves apart: a reply too large for the
// memory budget (read whole and dropped: the worker answered), and a client that reset
// while it waited for a port (no payment sent). Neither is a worker's failure.
TEST(Operators, AReplyOverTheBudgetAndAClientGoneAreTheirOwnOutcomes) {
    const auto p = freeWorkerPort();
    Gate release;
    FakeWorker worker(p, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        // More than an 8 MiB budget can hold for one body (3.75 MiB).
        if (request == "large") return (void)call.reply(std::string(6 << 20, 'r'));
        if (request == "payment hold") release.wait();
        call.reply("reply to " + request);
    });
    const ScopedEnvironment budget("KESTRUNE_RELAY_MEMORY_BUDGET", "8M");
    ObservedRelay observed({p});
    const auto httpPort = observed.relay.httpPort();
    {
        HttpConnection connection(httpPort);
        ASSERT_TRUE(connection.send(requestText("POST", "/pay", "large", "X-Request-Id: large\r\n")));
        const auto response = connection.readResponse(20s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 500);
    }
    // The only port busy with a held payment; the next client waits for it, and resets.
    auto holding = std::async(std::launch::async, [&] { return pay(httpPort, "hold"); });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 2; }));
    {
        HttpConnection leaving(httpPort);
        ASSERT_TRUE(leaving.send(requestText("POST", "/pay", "left", "X-Request-Id: gone\r\n")));
        ASSERT_TRUE(waitUntil([&] {
            const auto scrape = observed.get("/metrics");
            return scrape && sample(samples(scrape->body), "kestrune_relay_port_waiters") == 1;
        })) << observed.relay.log();
        leaving.close(/*reset=*/true);
    }
    release.open();
    ASSERT_EQ(holding.get().value().status, 200);
    ASSERT_TRUE(observed.relay.waitForLog("the client left before its payment was sent"))
        << observed.relay.log();
    EXPECT_EQ(pay(httpPort, "after").value().status, 200);
    EXPECT_EQ(worker.requests(),
              (std::vector<std::string>{"large", "payment hold", "payment after"}));

    const auto values = samples(observed.get("/metrics").value().body);
    EXPECT_EQ(sample(values, "kestrune_relay_replies_undelivered_total{reason=\"over_budget\"}"), 1);
    EXPECT_EQ(sample(values, exchanges(p, "reply")), 3);
    EXPECT_EQ(sample(values, exchanges(p, "reply_failed")), 0);
    EXPECT_EQ(sample(values, "kestrune_relay_ports{state=\"draining\"}"), 0);
    std::map<std::string, std::map<std::string, std::string>> byId;
    for (const auto& fields : accessLines(observed.relay.log())) byId[fields.at("request_id")] = fields;
    EXPECT_EQ(byId["large"]["outcome"], "reply_over_budget");
    EXPECT_EQ(byId["large"]["status"], "500");
    EXPECT_EQ(byId["gone"]["outcome"], "client_gone");
    EXPECT_EQ(byId["gone"]["worker_port"], std::to_string(p));
    EXPECT_EQ(byId["gone"]["bytes_out"], "0");
    EXPECT_EQ(observed.relay.log().find("cut off"), std::string::npos) << observed.relay.log();
}

// The binary's stop (SIGTERM) turns balancers away from its first moment, while the
// metrics go on. /ready while every port is set aside is the in-process relay's
// ReadyTurnsAwayBalancersWhileEveryPortIsSetAside, on short back-offs.
TEST(Operators, ReadyTurnsAwayBalancersAtTheStop) {
    const auto p = freeWorkerPort();
    Gate release;
    auto worker = std::make_unique<FakeWorker>(p, [&](WorkerCall& call) {
        const auto request = call.readRecorded();
        if (request == "payment in flight") release.wait();
        call.reply("reply to " + request);
    });
    ObservedRelay observed({p});
    auto ready = observed.get("/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ready\n");
    EXPECT_EQ(httpRequest(observed.relay.httpPort(), "POST", "/pay", "before").value().status, 200);

    // A stop: not ready from its first moment, while a payment is still at its worker.
    auto inFlight = std::async(std::launch::async, [&] {
        return httpRequest(observed.relay.httpPort(), "POST", "/pay", "payment in flight");
    });
    ASSERT_TRUE(waitUntil([&] { return worker->requests().size() == 2; }));
    ASSERT_EQ(kill(observed.relay.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(observed.relay.waitForLog("stopping on signal 15"));
    ready = observed.get("/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_NE(ready->body.find("stopping"), std::string::npos) << ready->body;
    EXPECT_EQ(observed.get("/metrics").value().status, 200) << "metrics stop with the stop";
    release.open();
    const auto answered = inFlight.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(observed.relay.process().waitExit(20s), 0);
}

// The access log names the client a trusted balancer passes on in X-Forwarded-For beside
// the peer, and believes no one else: here the balancer is 127.0.0.1, and a client on
// ::1 writing the field itself is logged as the peer it is.
TEST(Operators, AccessLogNamesTheClientATrustedProxyPassesOn) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    const ScopedEnvironment accessLog("KESTRUNE_RELAY_ACCESS_LOG", "1");
    const ScopedEnvironment trusted("KESTRUNE_RELAY_TRUSTED_PROXIES", "127.0.0.1");
    RelayProcess relay({p});
    for (const bool ipv6 : {false, true}) {
        HttpConnection connection(relay.httpPort(), ipv6);
        ASSERT_TRUE(connection.send(requestText(
            "POST", "/", "x",
            std::string("X-Request-Id: ") + (ipv6 ? "direct" : "proxied") +
                "\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n")));
        const auto response = connection.readResponse(10s);
        ASSERT_TRUE(response && response->status == 200) << relay.log();
    }
    // A client's own line first, then the one its proxy added (as HAProxy's forwardfor
    // does): the proxy's is the one believed.
    {
        HttpConnection connection(relay.httpPort());
        ASSERT_TRUE(connection.send(requestText("POST", "/", "x",
                                                "X-Request-Id: twolines\r\n"
                                                "X-Forwarded-For: 6.6.6.6\r\n"
                                                "X-Forwarded-For: 203.0.113.9\r\n")));
        const auto response = connection.readResponse(10s);
        ASSERT_TRUE(response && response->status == 200) << relay.log();
    }
    ASSERT_TRUE(waitForLines(relay, "request_id=", 3)) << relay.log();
    std::map<std::string, std::map<std::string, std::string>> byId;
    for (const auto& fields : accessLines(relay.log())) byId[fields.at("request_id")] = fields;
    ASSERT_EQ(byId.size(), 3u) << relay.log();
    EXPECT_EQ(byId["proxied"]["forwarded_for"], "203.0.113.7") << relay.log();
    EXPECT_EQ(byId["twolines"]["forwarded_for"], "203.0.113.9") << relay.log();
    EXPECT_EQ(byId["proxied"]["client"].rfind("127.0.0.1:", 0), 0u) << relay.log();
    EXPECT_EQ(byId["direct"].count("forwarded_for"), 0u) << relay.log();
    EXPECT_EQ(byId["direct"]["client"].rfind("[::1]:", 0), 0u) << relay.log();
}

// With the access log on, a reader of standard error that stalls (a log shipper stuck, a
// pipe nobody drains) holds up no payment and no readiness check.
TEST(Operators, AStalledLogReaderHoldsUpNoPayment) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    const auto httpPort = freePort();
    const auto metricsPort = freePort();
    const ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS",
                                    "127.0.0.1:" + std::to_string(metricsPort));
    const ScopedEnvironment accessLog("KESTRUNE_RELAY_ACCESS_LOG", "1");
    // A one-second reply wait: see below.
    ChildProcess relay(RELAY_BINARY,
                       {"-http", std::to_string(httpPort), "-port", std::to_string(p), "-timeout", "1"},
                       std::nullopt, {}, StandardError::stalledPipe);
    // Its start-up line cannot be waited for through a pipe nobody reads: both ports are asked.
    ASSERT_TRUE(waitUntil([&] {
        return HttpConnection::canConnect(httpPort) && HttpConnection::canConnect(metricsPort);
    }));
    // A pipe holds 64 KiB: a few hundred access lines fill it. Every payment is answered
    // within a few seconds, as if nobody logged. Under load the relay's loop can see a
    // reply connection before the worker's receipt and turn the real reply away (its own
    // race, nothing of the log's): that payment ends with a 500 at the reply wait, and its
    // port is held for a while (503s). Those answers are let pass only where the relay
    // counted such a refusal; a relay that waits on its log answers none at all.
    HttpConnection connection(httpPort);
    int notPaid = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(connection.send(requestText("POST", "/pay", "payment")));
        const auto response = connection.readResponse(10s);
        ASSERT_TRUE(response) << "payment " << i << " got no answer";
        if (response->status != 200) {
            ++notPaid;
            ASSERT_TRUE(response->status == 500 || response->status == 503)
                << "payment " << i << ": " << response->status;
        }
    }
    const auto scrape = httpRequest(metricsPort, "GET", "/metrics", {}, 10s);
    ASSERT_TRUE(scrape);
    if (notPaid > 0) {
        EXPECT_GT(sample(samples(scrape->body),
                         "kestrune_relay_reply_connections_refused_total{reason=\"before_receipt\"}"),
                  0)
            << notPaid << " payments not answered 200 with no reply turned away";
    }
    // Ready, once a port held after a reply turned away has come back.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto ready = httpRequest(metricsPort, "GET", "/ready", {}, 10s);
            return ready && ready->status == 200;
        },
        10s));
}

TEST(Operators, AnswersNothingElse) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    ObservedRelay observed({p});
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"}, {"POST", "/metrics"}, {"GET", "/pay"}, {"DELETE", "/ready"}}) {
        const auto response = httpRequest(observed.metricsPort, method, target,
                                          method == "POST" ? "payment" : "");
        ASSERT_TRUE(response) << method << " " << target;
        EXPECT_EQ(response->status, 404) << method << " " << target;
    }
    EXPECT_EQ(worker.calls(), 0) << "the operators' port reached a worker";
    // Its requests are not the payment side's.
    const auto values = samples(observed.get("/metrics").value().body);
    EXPECT_EQ(values.count("kestrune_relay_http_responses_total{code=\"404\"}"), 0u);
}

TEST(Operators, BadSettingsEndTheStart) {
    const auto workerPort = freeWorkerPort();
    const auto taken = LoopbackListener(16);
    struct Case {
        const char* variable;
        std::string value;
        std::string message;
    };
    const std::string workerPortText = std::to_string(workerPort);
    const Case cases[] = {
        {"KESTRUNE_RELAY_METRICS", "9464", "invalid KESTRUNE_RELAY_METRICS \"9464\""},
        {"KESTRUNE_RELAY_METRICS", "localhost:9464", "invalid KESTRUNE_RELAY_METRICS"},
        {"KESTRUNE_RELAY_METRICS", "127.0.0.1:70000", "invalid KESTRUNE_RELAY_METRICS"},
        {"KESTRUNE_RELAY_METRICS", "127.0.0.1:" + std::to_string(taken.port),
         "KESTRUNE_RELAY_METRICS: listen tcp 127.0.0.1:" + std::to_string(taken.port) + ": bind: "},
        {"KESTRUNE_RELAY_METRICS", "127.0.0.1:" + workerPortText,
         "port " + workerPortText + " is a kestrune port"},
        {"KESTRUNE_RELAY_METRICS", "127.0.0.1:" + std::to_string(workerPort + 1),
         "is the reply port of kestrune port " + workerPortText},
        {"KESTRUNE_RELAY_ACCESS_LOG", "yes", "invalid KESTRUNE_RELAY_ACCESS_LOG \"yes\""},
        {"KESTRUNE_RELAY_TRUSTED_PROXIES", "balancer.example",
         "invalid KESTRUNE_RELAY_TRUSTED_PROXIES \"balancer.example\": want IP addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ScopedEnvironment variable(c.variable, c.value);
        ChildProcess relay(RELAY_BINARY, {"-http", "0", "-port", workerPortText});
        EXPECT_EQ(relay.waitExit(), 1);
        EXPECT_NE(relay.stderrText().find(c.message), std::string::npos) << relay.stderrText();
    }
    // The metrics port is never the payment port.
    const auto httpPort = freePort();
    const ScopedEnvironment variable("KESTRUNE_RELAY_METRICS", ":" + std::to_string(httpPort));
    ChildProcess relay(RELAY_BINARY, {"-http", std::to_string(httpPort), "-port", workerPortText});
    EXPECT_EQ(relay.waitExit(), 1);
    EXPECT_NE(relay.stderrText().find("is the HTTP port"), std::string::npos) << relay.stderrText();
}

// Runs `command`, feeding it `input`; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command, const std::string& input = {}) {
    const auto inputPath = std::filesystem::temp_directory_path() /
                           ("operators-test-input-" + std::to_string(getpid()));
    std::ofstream(inputPath) << input;
    FILE* pipe = popen((command + " < " + inputPath.string() + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    std::filesystem::remove(inputPath);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Operators, PromtoolFindsNothingWrongInAScrape) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    ObservedRelay observed({p});
    ASSERT_EQ(httpRequest(observed.relay.httpPort(), "POST", "/pay", "x").value().status, 200);
    const auto scrape = observed.get("/metrics");
    ASSERT_TRUE(scrape);
    const auto [status, output] = run(std::string(PROMTOOL_BINARY) + " check metrics", scrape->body);
    EXPECT_EQ(status, 0) << output << scrape->body;
    EXPECT_EQ(output.find("lint"), std::string::npos) << output;
}

// The value of an instant query's single result, from the Prometheus HTTP API's JSON.
std::optional<double> queryValue(std::int64_t prometheusPort, const std::string& query) {
    std::optional<HttpResponse> response;
    try {
        response = httpRequest(prometheusPort, "GET", "/api/v1/query?query=" + query, {}, 5s);
    } catch (const std::exception&) {
        return std::nullopt;  // not listening yet
    }
    if (!response || response->status != 200) return std::nullopt;
    std::smatch match;
    if (!std::regex_search(response->body, match, std::regex(R"re("value":\[[0-9.]+,"([^"]+)"\])re"))) {
        return std::nullopt;
    }
    return std::stod(match[1].str());
}

TEST(Operators, ARealPrometheusScrapesTheRelay) {
    // The run's Prometheus already scrapes the port it names; without it, one of the
    // case's own.
    const auto shared = sharedPrometheus();
    const auto p = freeWorkerPort();
    FakeWorker worker(p);
    // Samples of this relay, not of one the run's Prometheus scraped there before.
    const auto relayStarted = std::chrono::duration<double>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    ObservedRelay observed({p}, {},
                           shared ? std::optional<std::int64_t>(shared->plainTarget) : std::nullopt);
    constexpr int payments = 7;
    for (int i = 0; i < payments; ++i) {
        ASSERT_EQ(httpRequest(observed.relay.httpPort(), "POST", "/pay", "x").value().status, 200);
    }

    const auto directory = std::filesystem::temp_directory_path() /
                           ("operators-test-prometheus-" + std::to_string(getpid()));
    std::unique_ptr<ChildProcess> own;
    auto prometheusPort = shared ? shared->webPort : 0;
    if (!shared) {
        std::filesystem::create_directories(directory);
        // Prometheus hands its first targets to its scrapers on a tick of its own, five
        // seconds after its start, whatever the configuration; the first scrape then comes
        // within a scrape interval.
        std::ofstream(directory / "prometheus.yml")
            << "global:\n  scrape_interval: 100ms\n  evaluation_interval: 100ms\n"
            << "scrape_configs:\n  - job_name: " << SharedPrometheus::plainJob
            << "\n    static_configs:\n"
            << "      - targets: ['127.0.0.1:" << observed.metricsPort << "']\n";
        prometheusPort = freePort();
        own = std::make_unique<ChildProcess>(
            PROMETHEUS_BINARY,
            std::vector<std::string>{"--config.file=" + (directory / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (directory / "data").string(),
                                     "--web.listen-address=127.0.0.1:" +
                                         std::to_string(prometheusPort)});
    }
    const auto log = [&] { return own ? own->stderrText() : std::string("the run's Prometheus"); };
    // Of this relay: a sample of the job's target before it listened is 0.
    const std::string job = fmt::format("%7Bjob%3D%22{}%22", SharedPrometheus::plainJob);
    EXPECT_TRUE(waitUntil([&] { return queryValue(prometheusPort, "up" + job + "%7D") == 1.0; }, 60s))
        << log();
    const auto responses = "kestrune_relay_http_responses_total" + job + "%2Ccode%3D%22200%22%7D";
    EXPECT_TRUE(waitUntil(
        [&] {
            return queryValue(prometheusPort, "timestamp(" + responses + ")") >= relayStarted &&
                   queryValue(prometheusPort, responses) == double(payments);
        },
        30s))
        << log();
    own.reset();
    std::filesystem::remove_all(directory);
}

}  // namespace
