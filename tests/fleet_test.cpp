// Two relays behind HAProxy, configured by the README's recipe as it stands (only its
// addresses and ports put to loopback, and its checks made faster), under load from eight
// clients; then every worker of one host is killed. What the clients see is counted a
// quarter of a second at a time: once that host's relay can know its workers are gone, no
// payment may end in a 500; none may get another's reply; the balancer must retry what the
// relay turns away, take the host out of rotation within its checks' time and keep it out,
// and bring it back once its workers are up again.
//
// KESTRUNE_FLEET_RELAY (a relay binary) and KESTRUNE_FLEET_README (a README whose HAProxy
// recipe to use) measure another build or recipe the same way, such as an earlier one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/time_scale.hpp"
#include "support/tls_certificates.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

std::string fromEnvironment(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? value : otherwise;
}

// The README's HAProxy block, as an operator would copy it.
std::string haproxyRecipe(const std::string& readme) {
    std::ifstream in(readme);
    std::stringstream text;
    text << in.rdbuf();
    const auto all = text.str();
    const std::string fence = "```haproxy\n";
    const auto start = all.find(fence);
    if (start == std::string::npos) return {};
    const auto end = all.find("```", start + fence.size());
    if (end == std::string::npos) return {};
    return all.substr(start + fence.size(), end - start - fence.size());
}

// Replaces `from` by `to` in `text` once; false when it is not there.
bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// One host: its relay, with its operators' listener, and one worker process on its ports.
struct Host {
    std::vector<std::int64_t> workerPorts;
    std::int64_t httpPort = 0;
    std::int64_t operatorsPort = 0;
    std::unique_ptr<ChildProcess> relay;
    std::unique_ptr<ChildProcess> workers;

    void startWorkers() {
        std::vector<std::string> args{"-delay", "3"};  // a payment takes a few milliseconds
        for (const auto p : workerPorts) {
            args.push_back("-port");
            args.push_back(std::to_string(p));
        }
        workers = std::make_unique<ChildProcess>(SAMPLE_WORKER_BINARY, args);
    }
    // Over mutual TLS with `certs`, as the recipe has it, unless `plain`.
    void startRelay(const std::string& binary, const Certificates& certs, bool plain) {
        httpPort = freePort();
        operatorsPort = freePort();
        ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS",
                                  fmt::format("127.0.0.1:{}", operatorsPort));
        const auto unlessPlain = [plain](std::string value) {
            return plain ? std::nullopt : std::optional<std::string>(std::move(value));
        };
        ScopedEnvironment certificate("KESTRUNE_RELAY_TLS_CERTIFICATE",
                                      unlessPlain(certs.cert("relay")));
        ScopedEnvironment key("KESTRUNE_RELAY_TLS_KEY", unlessPlain(certs.key("relay")));
        ScopedEnvironment clientCa("KESTRUNE_RELAY_TLS_CLIENT_CA", unlessPlain(certs.cert("ca")));
        std::vector<std::string> args{"-http", std::to_string(httpPort), "-timeout", "2"};
        for (const auto p : workerPorts) {
            args.push_back("-port");
            args.push_back(std::to_string(p));
        }
        relay = std::make_unique<ChildProcess>(binary, args);
    }
    // Responses its relay has written, as its metrics count them.
    std::optional<long> responses() const { return total("kestrune_relay_http_responses_total"); }
    // Connections its HTTP port has accepted: the balancer opens one for each request (its
    // `http-server-close`), those it sends to a relay whose workers are dead included.
    std::optional<long> connections() const {
        return total("kestrune_relay_client_connections_total");
    }
    // The sum of a counter's series, of those with `label` (such as `code="503"`) if given.
    std::optional<long> total(const std::string& counter, const std::string& label = {}) const {
        // The operators' listener opens after the HTTP port: not yet there is no count yet.
        if (!HttpConnection::canConnect(operatorsPort)) return std::nullopt;
        const auto scrape = httpRequest(operatorsPort, "GET", "/metrics");
        if (!scrape || scrape->status != 200) return std::nullopt;
        static const std::regex line(R"(\n([a-z_]+)(\{[^}]*\})? ([0-9.e+]+))");
        long sum = 0;
        for (std::sregex_iterator it(scrape->body.begin(), scrape->body.end(), line), end;
             it != end; ++it) {
            if ((*it)[1] != counter || (*it)[2].str().find(label) == std::string::npos) continue;
            sum += static_cast<long>(std::stod((*it)[3]));
        }
        return sum;
    }
};

struct Answer {
    Clock::time_point sent;
    Clock::time_point at;
    int status = 0;  // 0: no response
    bool wrongReply = false;
    std::string sentBody, gotBody;  // kept for a wrong reply only
};

// Eight clients paying through the balancer, each on a keep-alive connection, opened again
// after any failure, until stopped.
class Load {
public:
    explicit Load(std::int64_t port) {
        for (int c = 0; c < 8; ++c) clients_.emplace_back([this, port, c] { run(port, c); });
    }
    ~Load() { stop(); }
    std::vector<Answer> stop() {
        stop_ = true;
        for (auto& client : clients_) {
            if (client.joinable()) client.join();
        }
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    void run(std::int64_t port, int client) {
        std::unique_ptr<HttpConnection> connection;
        // Bounded: a few minutes of payments at most, however the run goes.
        for (int n = 0; !stop_ && n < 2'000'000; ++n) {
            if (!connection) connection = std::make_unique<HttpConnection>(port);
            const auto payment = fmt::format("payment {} {}", client, n);
            Answer answer;
            answer.sent = Clock::now();
            std::optional<HttpResponse> response;
            if (connection->send(requestText("POST", "/pay", payment))) {
                response = connection->readResponse(10s);
            }
            answer.at = Clock::now();
            if (response) {
                answer.status = response->status;
                answer.wrongReply = response->status == 200 && response->body != payment;
                if (answer.wrongReply) {
                    answer.sentBody = payment;
                    answer.gotBody = response->body.substr(0, 200);
                }
                const auto close = response->header("Connection");
                if (close && *close == "close") connection.reset();
            } else {
                connection.reset();
            }
            std::lock_guard lock(mutex_);
            answers_.push_back(answer);
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<std::thread> clients_;
};

// When the balancer last opened a connection to a host's relay, polled from its metrics.
class Watch {
public:
    explicit Watch(const Host& host) : thread_([this, &host] { run(host); }) {}
    ~Watch() {
        stop_ = true;
        thread_.join();
    }
    Clock::time_point lastChange() const {
        std::lock_guard lock(mutex_);
        return lastChange_;
    }
    std::optional<Clock::time_point> firstNotReady() const {
        std::lock_guard lock(mutex_);
        return firstNotReady_;
    }

private:
    void run(const Host& host) {
        std::optional<long> last;
        while (!stop_) {
            const auto now = Clock::now();
            const auto count = host.connections();
            const auto ready = httpRequest(host.operatorsPort, "GET", "/ready");
            {
                std::lock_guard lock(mutex_);
                if (count && count != last) {
                    last = count;
                    lastChange_ = now;
                }
                if (ready && ready->status != 200 && !firstNotReady_) firstNotReady_ = now;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Clock::time_point lastChange_ = Clock::now();
    std::optional<Clock::time_point> firstNotReady_;
    std::thread thread_;
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The balancer's checks: the recipe's `inter 1s` made faster so that the outage can be
// short (but for the sanitizers, whose relays answer a check more slowly: a check's
// time-out is its interval); its `fall` and `rise` as they stand. The bands below are
// derived from them.
constexpr auto recipeChecks = "inter 1s fall 2 rise 2";
const auto checkInterval = std::min<std::chrono::milliseconds>(scaled(500ms), 1s);
constexpr int fall = 2;
constexpr int rise = 2;
// How often a relay reads which worker ports something listens on, and so how soon after
// its workers die (or come back) it knows, and its /ready says so.
constexpr auto listenerRead = std::chrono::milliseconds(200);
// A payment sent before its relay has read that nothing listens any more is sent to the
// dead workers' ports, and answered 500 when every connect is refused (as the README
// says); one sent after two reads is turned away unsent (503), and the balancer retries it
// on the other host. Stretched under the sanitizers, as the in-process limits are.
const auto relayKnowsWithin = scaled(2 * listenerRead);
// A host's /ready has changed within a read of the listeners, and the balancer has seen
// `fall` (or `rise`) checks since, each up to an interval apart; twice that, for a loaded
// machine.
const auto takenOutWithin = 2 * (listenerRead + (fall + 1) * checkInterval);
const auto backWithin = 2 * (listenerRead + (rise + 1) * checkInterval) + scaled(1s);
// Out of rotation: no connection to the host for this long, two checks that it failed.
const auto heldOut = 2 * checkInterval;

TEST(Fleet, AHostWhoseWorkersDieLeavesTheBalancerWithoutFailingPayments) {
    const std::string haproxy = HAPROXY_BINARY;
    if (haproxy.empty() || access(haproxy.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it for CI)";
    }
    const auto relayBinary = fromEnvironment("KESTRUNE_FLEET_RELAY", RELAY_BINARY);
    auto recipe = haproxyRecipe(fromEnvironment("KESTRUNE_FLEET_README", FLEET_README));
    ASSERT_FALSE(recipe.empty()) << "no ```haproxy block in the README";
    // The recipe's files for mutual TLS, made here: the relays' certificate under the name
    // the balancer checks, and the balancer's own, certificate and key in one file.
    Certificates certs;
    certs.makeServer("relay", "kestrune-relay");
    ASSERT_EQ(run(fmt::format("cat {} {} > {}", certs.cert("client"), certs.key("client"),
                              certs.path("balancer.pem")))
                  .status,
              0);
    const bool plain = !replaceOnce(recipe, "/etc/haproxy/kestrune/ca.pem", certs.cert("ca"));
    ASSERT_EQ(replaceOnce(recipe, "/etc/haproxy/kestrune/balancer.pem", certs.path("balancer.pem")),
              !plain)
        << recipe;

    const auto ports = freeWorkerPorts(8);
    Host a, b;
    a.workerPorts.assign(ports.begin(), ports.begin() + 4);
    b.workerPorts.assign(ports.begin() + 4, ports.end());
    for (auto* host : {&a, &b}) {
        host->startWorkers();
        host->startRelay(relayBinary, certs, plain);
    }
    for (auto* host : {&a, &b}) {
        ASSERT_TRUE(waitUntil([&] { return HttpConnection::canConnect(host->httpPort) &&
                                           host->responses().has_value(); }))
            << host->relay->stderrText();
    }

    // The recipe, with its addresses on loopback and nothing else changed.
    const auto front = freePort();
    ASSERT_TRUE(replaceOnce(recipe, "bind :80", fmt::format("bind 127.0.0.1:{}", front))) << recipe;
    ASSERT_TRUE(replaceOnce(recipe, "10.0.0.11:8080 check port 9464",
                            fmt::format("127.0.0.1:{} check port {}", a.httpPort, a.operatorsPort)))
        << recipe;
    ASSERT_TRUE(replaceOnce(recipe, "10.0.0.12:8080 check port 9464",
                            fmt::format("127.0.0.1:{} check port {}", b.httpPort, b.operatorsPort)))
        << recipe;
    ASSERT_TRUE(replaceOnce(recipe, recipeChecks,
                            fmt::format("inter {}ms fall {} rise {}",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            checkInterval)
                                            .count(),
                                        fall, rise)))
        << recipe;
    const auto directory = std::filesystem::temp_directory_path() /
                           fmt::format("kestrune-fleet-{}-{}", getpid(), front);
    std::filesystem::create_directories(directory);
    const auto config = (directory / "haproxy.cfg").string();
    std::ofstream(config) << recipe;
    ChildProcess check(haproxy, {"-c", "-f", config});
    ASSERT_EQ(check.waitExit(), 0) << check.stderrText() << recipe;
    ChildProcess balancer(haproxy, {"-db", "-f", config});
    ASSERT_TRUE(waitUntil([&] { return HttpConnection::canConnect(front); }))
        << balancer.stderrText();
    // Both relays in rotation before anything fails.
    const auto servedBefore = [](const Host& host) { return host.responses().value_or(0); };
    Load load(front);
    ASSERT_TRUE(waitUntil([&] { return servedBefore(a) > 50 && servedBefore(b) > 50; }, 20s))
        << balancer.stderrText();
    // A check of both in rotation, for the payments before the kill.
    std::this_thread::sleep_for(checkInterval);

    Watch watchA(a);
    const auto turnedAwayBefore = a.total("kestrune_relay_http_responses_total", "code=\"503\"");
    a.workers->kill();
    const auto killed = Clock::now();
    // The outage lasts until the balancer has sent the dead host nothing for a while.
    const bool takenOut = waitUntil(
        [&] { return Clock::now() - watchA.lastChange() >= heldOut; }, takenOutWithin + heldOut,
        50ms);
    const auto lastSentDead = watchA.lastChange();
    const auto notReady = watchA.firstNotReady();
    const auto turnedAway =
        a.total("kestrune_relay_http_responses_total", "code=\"503\"").value_or(0) -
        turnedAwayBefore.value_or(0);
    a.startWorkers();
    const auto restarted = Clock::now();
    const auto beforeBack = servedBefore(a);
    // Back once its relay serves payments again: the balancer's checks found it ready.
    const bool back = waitUntil([&] { return servedBefore(a) > beforeBack + 20; }, 20s, 50ms);
    const auto backAfter = secondsBetween(restarted, Clock::now());
    // Payments through both hosts again, for a check's time.
    std::this_thread::sleep_for(checkInterval);
    const auto answers = load.stop();

    // A quarter of a second at a time from the kill, by when the payment was sent: what the
    // clients got. Those sent before the dead host's relay knew are let fail.
    std::map<long, std::map<int, int>> byQuarter;
    int wrong = 0, failedLate = 0, errorsLate = 0, late = 0;
    std::map<int, int> total;
    for (const auto& answer : answers) {
        if (answer.wrongReply) {
            ++wrong;
            std::printf("%s got %s, %.3f s after the kill\n", answer.sentBody.c_str(),
                        answer.gotBody.c_str(), secondsBetween(killed, answer.sent));
        }
        ++total[answer.status];
        if (answer.sent < killed) continue;
        const auto quarter = static_cast<long>(4 * secondsBetween(killed, answer.sent));
        ++byQuarter[quarter][answer.status];
        if (answer.sent < killed + relayKnowsWithin) continue;
        ++late;
        if (answer.status == 500) ++failedLate;
        if (answer.status != 200) ++errorsLate;
    }
    std::string table =
        "payments sent in each quarter of a second after the kill, by status (0: no response)\n";
    for (const auto& [quarter, statuses] : byQuarter) {
        table += fmt::format("  {:>5.2f}:", quarter / 4.0);
        for (const auto& [status, count] : statuses) table += fmt::format(" {}={}", status, count);
        table += "\n";
    }
    std::string totals;
    for (const auto& [status, count] : total) totals += fmt::format(" {}={}", status, count);
    std::printf("%s", table.c_str());
    std::printf("payments: %zu (%s); sent after the dead host's relay knew: %d, of them %d "
                "answered 500, %d not 200\n",
                answers.size(), totals.c_str(), late, failedLate, errorsLate);
    std::printf("dead host: last connection the balancer opened to it %.2f s after the kill; "
                "its relay turned %ld payments away; /ready 503 %s; back in rotation %.2f s "
                "after its workers restarted\n",
                secondsBetween(killed, lastSentDead), turnedAway,
                notReady ? fmt::format("{:.2f} s after the kill", secondsBetween(killed, *notReady)).c_str()
                         : "never",
                backAfter);

    EXPECT_EQ(wrong, 0) << "the relays' logs:\n" << a.relay->stderrText() << "---\n"
                        << b.relay->stderrText();
    EXPECT_EQ(failedLate, 0) << table;
    // Whatever the cause: the balancer's retries hide a host that turns payments away.
    EXPECT_LE(errorsLate, late / 200) << table;
    // Out of rotation: the balancer sent the dead host nothing once its checks had had their
    // time, until its workers were back.
    EXPECT_TRUE(takenOut) << fmt::format("the balancer kept sending payments to the host whose "
                                         "workers are dead: the last {:.2f} s after the kill\n",
                                         secondsBetween(killed, lastSentDead))
                          << table;
    // Until then, the payments it turned away went to the other host: the balancer's retries
    // are what the case proves, so some must have been made.
    EXPECT_GT(turnedAway, 0) << "the balancer took the host out before its relay knew";
    EXPECT_TRUE(back) << "the host did not come back into rotation\n" << a.relay->stderrText();
    EXPECT_LT(backAfter, std::chrono::duration<double>(backWithin).count());
    balancer.kill();
    std::filesystem::remove_all(directory);
}

}  // namespace
