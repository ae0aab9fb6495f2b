// The soak: the relay under socket activation, ledger workers, clients of every kind and
// a fault schedule drawn from a seed, then a check of every payment against the ledgers
// and the relay's log.
//
//   soak --relay BINARY [--seconds N] [--seed S] [--out DIRECTORY] [--rss-slack-mib M]
//        [--strays 1] [--tls 1]
//   soak worker PORT LEDGER RELAY_WAIT_MS
//   soak forger STRETCH_MS SEED FIRST_NAME REPLY_PORT...   (as root: drops to uid 65534)
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "soak/ledger_worker.hpp"
#include "soak/payment.hpp"
#include "soak/tls_tunnel.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::HttpConnection;
using testing_support::PassedSockets;
using Clock = std::chrono::steady_clock;

namespace soak {
namespace {

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Settings {
    std::string relayBinary;
    std::string selfBinary;
    int seconds = 60;
    unsigned seed = 1;
    fs::path out = "soak-out";
    long rssSlackKiB = 64 * 1024;
    int workers = 4;
    int clients = 12;  // eight that pay in the usual ways, two slow readers, two that leave
    std::chrono::milliseconds relayWait = 2s;
    std::size_t memoryBudget = 4 << 20;
    // Stray connections to the worker ports. The relay turns a stray's answer away on its
    // own only once it has learned that a worker closes before replying, and only as far
    // as its event loop sees the two in the order they came: the guarantee is the host
    // rules, which the soak does not load. Off unless asked for (--strays 1).
    bool strays = false;
    // The relay speaks mutual TLS on its HTTP port, with certificates made for the run,
    // and every client reaches it through the TLS tunnel (--tls 1).
    bool tls = false;
    // The relay's descriptor limit, low enough that a crowd of idle connections can take
    // it to its cap.
    unsigned relayMaxFiles = 1024;
};

// ---- What happened, as the clients and the fault schedule saw it ----

struct PaymentRecord {
    std::string id;
    std::string style;
    Fault fault = Fault::none;
    std::int64_t sentMs = 0;  // when its first byte went out
    std::int64_t doneMs = 0;
    // "200", "500", ...; "no_response" (closed or reset with no answer), "timed_out" (no
    // answer within the client's bound), "vanished" (the client left after sending it
    // whole), "abandoned" (the client left before sending it whole), "cut_off" (a
    // response began and did not end).
    std::string outcome;
    std::optional<std::string> named;  // the payment the 200's reply names
    std::optional<std::string> stray;  // the stray whose answer the 200 carried ("" if empty)
    bool wholeReply = false;
    // Every payment carries its id as its Idempotency-Key, and a payer asks again after any
    // failure but a 4xx (409 included): the attempts it made, and whether the answer it
    // settled on replayed an earlier attempt's reply.
    int attempts = 1;
    bool replayed = false;
};

PaymentRecord started(const std::string& id, const std::string& style, Fault fault) {
    PaymentRecord record;
    record.id = id;
    record.style = style;
    record.fault = fault;
    record.sentMs = wallMs();
    return record;
}

struct Event {
    std::int64_t ms;
    std::string kind;
    std::string detail;
};

class Journal {
public:
    void payment(PaymentRecord record) {
        std::lock_guard lock(mutex_);
        payments_.push_back(std::move(record));
        answers_.fetch_add(1, std::memory_order_relaxed);
    }
    // Payments settled so far, whatever their outcome.
    std::int64_t answers() const { return answers_.load(std::memory_order_relaxed); }
    void event(std::string kind, std::string detail = {}) {
        std::lock_guard lock(mutex_);
        events_.push_back({wallMs(), std::move(kind), std::move(detail)});
    }
    std::vector<PaymentRecord> payments() const {
        std::lock_guard lock(mutex_);
        return payments_;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::atomic<std::int64_t> answers_{0};
    std::vector<PaymentRecord> payments_;
    std::vector<Event> events_;
};

// Which worker fault the clients ask for now: the schedule sets episodes of one fault.
struct FaultMix {
    std::atomic<int> fault{static_cast<int>(Fault::none)};
    std::atomic<int> percent{0};
    // Payments out that their worker takes and will never answer (see holdsOffStrays), the
    // count of those begun so far, and until when the relay may still wait for one.
    std::atomic<int> unansweredOut{0};
    std::atomic<int> unansweredBegun{0};
    std::atomic<std::int64_t> unansweredUntilMs{0};
};

// A worker that takes a payment and never answers it, and then answers a stray, hands the
// relay that answer after the payment's receipt and from the worker's own user: from the
// relay's seat it is the worker's reply, and nothing on the relay's side can tell it from
// one. So the neighbour sends no stray while such a payment may still be awaited. Every
// other coincidence is fair: a worker that answers its payments answers a stray only
// before it reads the next payment, which the relay must turn away.
bool holdsOffStrays(Fault fault) { return fault == Fault::silent || fault == Fault::resetRequest; }

// ---- The processes ----

// When each worker (by its index among the ports) last started, in wall milliseconds: the
// relay learns afresh whether a new worker closes before it replies, and only then turns
// strays away on its own (the host rules, which the soak does not load, do it from the
// start), so strays keep off a worker for a while after it starts.
std::array<std::atomic<std::int64_t>, 64> workerStartedMs{};
constexpr std::int64_t learningMs = 1500;

struct Fleet {
    Fleet(const Settings& s, Journal& j) : settings(s), journal(j) {}
    const Settings& settings;
    Journal& journal;
    int listenFd = -1;
    int httpPort = 0;
    // Where the clients connect: the relay's port, or the TLS tunnel's in front of it.
    int clientPort = 0;
    std::optional<long> tunnelRefused;  // with the tunnel, once the load has passed
    std::vector<std::int64_t> ports;
    std::vector<std::unique_ptr<ChildProcess>> workers;
    std::mutex relayMutex;
    std::unique_ptr<ChildProcess> relay;
    // Every relay process, in order, with how it was ended and what it left in its log.
    struct Ended {
        pid_t pid;
        std::string how;  // "term", "kill", "last"
        std::optional<int> status;
        std::string log;
    };
    std::vector<Ended> ended;

    fs::path ledger(std::size_t i) const { return settings.out / ("ledger-" + std::to_string(ports[i])); }

    void startWorker(std::size_t i) {
        if (i < workerStartedMs.size()) workerStartedMs[i] = wallMs();
        workers[i] = std::make_unique<ChildProcess>(
            settings.selfBinary,
            std::vector<std::string>{"worker", std::to_string(ports[i]), ledger(i).string(),
                                     std::to_string(settings.relayWait.count())});
        if (!workers[i]->waitForStderr("ledger-worker: serving", 10s)) {
            throw std::runtime_error("ledger worker did not start: " + workers[i]->stderrText());
        }
    }

    void startRelay() {
        std::vector<std::string> args{"-timeout", std::to_string(settings.relayWait.count() / 1000)};
        for (auto p : ports) {
            args.push_back("-port");
            args.push_back(std::to_string(p));
        }
        // Its standard error is a pipe the soak drains, as a log shipper would, and stops
        // draining for a stretch now and then (see runSchedule).
        auto next = std::make_unique<ChildProcess>(settings.relayBinary, args, settings.relayMaxFiles,
                                                   PassedSockets{{listenFd}, std::nullopt},
                                                   testing_support::StandardError::pipe);
        if (!next->waitForStderr("starting server on port", 20s)) {
            throw std::runtime_error("relay did not start: " + next->stderrText());
        }
        // A page, not the usual 64 KiB: a stall's few hundred lines fill it, and the
        // relay's writer is held in its write for the rest of the stretch.
        next->setPipeCapacity(4096);
        std::lock_guard lock(relayMutex);
        relay = std::move(next);
    }

    // The log reader stalls: the running relay's standard error is not read until
    // resumeLog, and its pipe fills.
    std::atomic<bool> logStalled{false};
    void stallLog() {
        std::lock_guard lock(relayMutex);
        relay->stallReading();
        logStalled = true;
    }
    // Reads it again, and waits (within a bound) until the relay has written what waited:
    // a relay killed next must not take with it the lines a stall held back. Says whether
    // the relay was held in a write to its standard error when the stall ended.
    bool resumeLog() {
        std::lock_guard lock(relayMutex);
        const bool held = relay->writingStandardError() &&
                          !testing_support::waitUntil([&] { return !relay->writingStandardError(); }, 100ms);
        relay->resumeReading();
        logStalled = false;
        testing_support::waitUntil(
            [&] {
                return !relay->writingStandardError() &&
                       !testing_support::waitUntil([&] { return relay->writingStandardError(); }, 50ms);
            },
            10s);
        return held;
    }

    // Ends the running relay as asked and starts the next on the same socket and state.
    void restartRelay(bool kill, std::chrono::milliseconds stopBound) {
        std::unique_ptr<ChildProcess> old;
        {
            std::lock_guard lock(relayMutex);
            old = std::move(relay);
        }
        ::kill(old->pid(), kill ? SIGKILL : SIGTERM);
        journal.event(kill ? "relay_kill" : "relay_term", std::to_string(old->pid()));
        const auto status = old->waitExit(stopBound);
        if (!status) old->kill();
        ended.push_back({old->pid(), kill ? "kill" : "term", status, old->stderrText()});
        startRelay();
    }
};

// How the relay fares while its log reader stalls: held in its write to standard error
// (its pipe full), it must go on answering clients all the same. The clients' own answers
// say little there, since a spell of worker faults can leave them all waiting on their
// workers for seconds; so while a relay is held, the watch asks it for a redirect (a path
// to clean), which its event loop answers without a worker: a relay that waits on its log
// answers none.
struct StallWatch {
    std::mutex mutex;
    std::int64_t heldMs = 0;            // a relay seen held in its write, in all
    std::int64_t answersWhileHeld = 0;  // clients answered meanwhile
    std::int64_t longestSilentMs = 0;   // the longest a relay was held with no client answered
    int probes = 0;                     // redirects asked for while held
    int probesUnanswered = 0;           // of them, not answered within probeBound
    std::int64_t slowestProbeMs = 0;
};

// Far longer than a redirect takes an event loop that is not waiting on anything, loaded
// as the soak loads it; far shorter than the stretch a relay is held for.
constexpr auto probeBound = 1500ms;

void watchStalls(Fleet& fleet, const Journal& journal, StallWatch& watch, const std::atomic<bool>& running) {
    bool wasHeld = false;
    Clock::time_point last{};  // the last look that found a relay held
    Clock::time_point answeredAt{};
    std::int64_t answers = 0;
    while (running) {
        std::this_thread::sleep_for(50ms);
        bool held = false;
        if (fleet.logStalled) {
            std::lock_guard lock(fleet.relayMutex);
            held = fleet.relay && fleet.relay->writingStandardError();
        }
        const auto now = Clock::now();
        const auto answersNow = journal.answers();
        if (held && !wasHeld) {
            answers = answersNow;
            answeredAt = now;
        } else if (held) {
            std::lock_guard lock(watch.mutex);
            watch.heldMs += std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (answersNow != answers) {
                watch.answersWhileHeld += answersNow - answers;
                answers = answersNow;
                answeredAt = now;
            }
            watch.longestSilentMs = std::max<std::int64_t>(
                watch.longestSilentMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - answeredAt).count());
        }
        if (held) {
            const auto asked = Clock::now();
            const auto response = testing_support::httpRequest(fleet.clientPort, "GET", "//log-stall-probe", {},
                                                               probeBound);
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
            // Still held when the answer came (or did not): a probe that ends after the
            // reader resumed tells nothing of a held relay.
            bool stillHeld = false;
            {
                std::lock_guard lock(fleet.relayMutex);
                stillHeld = fleet.logStalled && fleet.relay && fleet.relay->writingStandardError();
            }
            if (stillHeld || response) {
                std::lock_guard lock(watch.mutex);
                ++watch.probes;
                watch.probesUnanswered += !response || response->status != 301;
                watch.slowestProbeMs = std::max<std::int64_t>(watch.slowestProbeMs, tookMs);
            }
        }
        wasHeld = held;
        last = now;
    }
}

int openListener(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(testing_support::freePort()));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
        throw std::runtime_error("cannot open the relay's socket");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// ---- Clients ----

constexpr auto clientBound = 60s;

enum class Role { payer, slowReader, vanisher };

struct ClientContext {
    int index;
    Role role;
    const Settings& settings;
    Journal& journal;
    FaultMix& mix;
    int httpPort;
    std::atomic<bool>& running;
};

std::string requestHead(const PaymentOrder& order, std::size_t length, bool expect, bool close) {
    std::string head = "POST /pay HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(length) +
                       "\r\nX-Payment: " + order.id + "\r\nIdempotency-Key: \"" + order.id + "\"\r\n";
    if (expect) head += "Expect: 100-continue\r\n";
    if (close) head += "Connection: close\r\n";
    return head + "\r\n";
}

void settle(PaymentRecord& record, const std::optional<testing_support::HttpResponse>& response) {
    record.doneMs = wallMs();
    if (!response) {
        record.outcome = record.doneMs - record.sentMs >= std::chrono::milliseconds(clientBound).count() - 1000
                             ? "timed_out"
                             : "no_response";
        return;
    }
    record.outcome = std::to_string(response->status);
    record.replayed = response->header("Idempotency-Replayed").value_or("") == "true";
    if (response->status == 200) {
        record.named = replyFirstLineNames(response->body);
        record.stray = strayAnswered(response->body);
        record.wholeReply = replyNames(response->body) == record.id;
    }
}

// A response read slowly, a few KiB at a time; `tooSlow` reads slower than the relay's
// write limit allows.
std::optional<testing_support::HttpResponse> readSlowly(int fd, bool tooSlow, bool& begun) {
    std::string bytes;
    char chunk[4096];
    // One that reads too slowly gives up, as a client whose user went away would.
    const auto deadline = Clock::now() + (tooSlow ? std::chrono::milliseconds(12s) : clientBound);
    std::size_t want = std::string::npos;
    std::size_t headEnd = std::string::npos;
    while (Clock::now() < deadline) {
        const auto n = recv(fd, chunk, tooSlow ? 1024 : sizeof chunk, 0);
        if (n <= 0) break;
        begun = true;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = bytes.find("\r\n\r\n")) != std::string::npos) {
            const auto at = bytes.find("Content-Length: ");
            want = at == std::string::npos || at > headEnd
                       ? headEnd + 4
                       : headEnd + 4 + std::stoull(bytes.substr(at + 16, bytes.find("\r\n", at) - at - 16));
        }
        if (want != std::string::npos && bytes.size() >= want) {
            testing_support::HttpResponse response;
            response.status = std::atoi(bytes.c_str() + bytes.find(' ') + 1);
            response.body = bytes.substr(headEnd + 4, want - headEnd - 4);
            return response;
        }
        std::this_thread::sleep_for(tooSlow ? 100ms : 5ms);
    }
    return std::nullopt;
}

// Whether a client asks again with the same key: after any failure but a 4xx, and after a
// 409 (its first attempt in flight, or its outcome not known yet).
bool asksAgain(const std::string& outcome) {
    return outcome == "409" || outcome == "no_response" || outcome == "timed_out" ||
           outcome == "cut_off" || (!outcome.empty() && outcome[0] == '5');
}

// Asks again with the same key and body, on a new connection each time, backing off, until
// an answer that ends it, the soak's end or the client's patience: `record` ends with the
// last answer and the number of attempts.
void askAgain(const ClientContext& c, const PaymentOrder& order, const std::string& body,
              PaymentRecord& record) {
    auto pause = 100ms;
    const auto giveUp = Clock::now() + 30s;
    while (asksAgain(record.outcome) && c.running && Clock::now() < giveUp) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 2s);
        // settle() judges a time-out by this attempt's own time; the record keeps the first's.
        const auto firstSentMs = std::exchange(record.sentMs, wallMs());
        HttpConnection connection(c.httpPort);
        std::optional<testing_support::HttpResponse> response;
        if (connection.send(requestHead(order, body.size(), false, true) + body)) {
            response = connection.readResponse(clientBound);
        }
        settle(record, response);
        record.sentMs = firstSentMs;
        ++record.attempts;
    }
}

void runClient(ClientContext c) {
    std::minstd_rand random(c.settings.seed * 1000003u + static_cast<unsigned>(c.index));
    std::unique_ptr<HttpConnection> kept;  // a keep-alive connection, while it lasts
    int sequence = 0;
    const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
    while (c.running) {
        PaymentOrder order;
        order.id = "s" + std::to_string(c.settings.seed) + "-c" + std::to_string(c.index) + "-" +
                   std::to_string(sequence++);
        const int fault = c.mix.fault.load();
        if (fault != static_cast<int>(Fault::none) && pick(100) < c.mix.percent.load()) {
            order.fault = static_cast<Fault>(fault);
        }
        const int sizeDraw = pick(100);
        order.fillBytes = sizeDraw < 85 ? static_cast<std::size_t>(pick(4096))
                          : sizeDraw < 97 ? static_cast<std::size_t>(256 * 1024 + pick(2 << 20))
                                          : c.settings.memoryBudget + static_cast<std::size_t>(pick(1 << 20));
        order.replyBytes = static_cast<std::size_t>(pick(1024));
        const bool unanswered = holdsOffStrays(order.fault);
        if (unanswered) {
            ++c.mix.unansweredBegun;
            ++c.mix.unansweredOut;
        }

        // Most clients pay in the usual ways; a few read slowly, a few leave half way.
        const int styleDraw = pick(100);
        const char* style = "keepalive";
        if (c.role == Role::slowReader) {
            style = "slow_reader";
        } else if (c.role == Role::vanisher) {
            style = styleDraw < 50 ? "vanish_request" : "vanish_response";
        } else {
            style = styleDraw < 45 ? "keepalive" : styleDraw < 65 ? "fresh" : styleDraw < 85 ? "expect" : "pipeline";
        }
        const std::string s = style;
        const auto body = paymentBody(order);

        if (s == "keepalive" || s == "fresh" || s == "expect") {
            if (s != "keepalive" || !kept) kept = std::make_unique<HttpConnection>(c.httpPort);
            auto record = started(order.id, s, order.fault);
            const bool expect = s == "expect";
            bool sent = kept->send(requestHead(order, body.size(), expect, s == "fresh"));
            std::optional<testing_support::HttpResponse> response;
            if (sent && expect) {
                response = kept->readResponse(clientBound);
                if (response && response->status == 100) {
                    response.reset();
                } else {
                    sent = false;  // answered without the body: it was never needed
                }
            }
            if (sent) sent = kept->send(body);
            if (sent || !response) response = kept->readResponse(clientBound);
            settle(record, response);
            const bool closes = !response || response->status != 200 ||
                                response->header("Connection").value_or("") == "close";
            if (s != "keepalive" || closes) kept.reset();
            askAgain(c, order, body, record);
            c.journal.payment(record);
        } else if (s == "pipeline") {
            HttpConnection connection(c.httpPort);
            std::vector<PaymentRecord> records;
            std::vector<std::pair<PaymentOrder, std::string>> orders;
            std::string bytes;
            const int count = 2 + pick(2);
            for (int i = 0; i < count; ++i) {
                PaymentOrder each = order;
                each.id = order.id + "p" + std::to_string(i);
                each.fillBytes = std::min<std::size_t>(each.fillBytes, 8192);
                auto eachBody = paymentBody(each);
                bytes += requestHead(each, eachBody.size(), false, i + 1 == count) + eachBody;
                records.push_back(started(each.id, s, each.fault));
                orders.emplace_back(std::move(each), std::move(eachBody));
            }
            connection.send(bytes);
            for (auto& record : records) {
                auto response = connection.readResponse(clientBound);
                settle(record, response);
            }
            // Each asked again on its own, once the connection's answers are in.
            for (std::size_t i = 0; i < records.size(); ++i) {
                askAgain(c, orders[i].first, orders[i].second, records[i]);
                c.journal.payment(records[i]);
            }
        } else if (s == "slow_reader") {
            order.replyBytes = 128 * 1024 + static_cast<std::size_t>(pick(128 * 1024));
            const auto slowBody = paymentBody(order);
            const int fd = testing_support::openConnection(c.httpPort);
            auto record = started(order.id, s, order.fault);
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            const auto request = requestHead(order, slowBody.size(), false, true) + slowBody;
            bool begun = false;
            bool sent = fd >= 0;
            for (std::string_view rest(request); sent && !rest.empty();) {
                const auto n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) sent = false;
                else rest.remove_prefix(static_cast<std::size_t>(n));
            }
            const bool tooSlow = pick(5) == 0;
            auto response = fd >= 0 ? readSlowly(fd, tooSlow, begun) : std::nullopt;
            settle(record, response);
            if (!response && tooSlow) record.outcome = "vanished";
            else if (!response && begun) record.outcome = "cut_off";
            c.journal.payment(record);
            if (fd >= 0) close(fd);
        } else if (s == "vanish_request") {
            // Leaves with the body half sent: this payment must never be processed.
            HttpConnection connection(c.httpPort);
            auto record = started(order.id, s, order.fault);
            connection.send(requestHead(order, body.size(), false, false));
            connection.send(std::string_view(body).substr(0, body.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(200)));
            connection.close(pick(2) == 0);
            record.doneMs = wallMs();
            record.outcome = "abandoned";
            c.journal.payment(record);
        } else {
            HttpConnection connection(c.httpPort);
            auto record = started(order.id, s, order.fault);
            connection.send(requestHead(order, body.size(), false, false) + body);
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(3000)));
            connection.close(pick(2) == 0);
            record.doneMs = wallMs();
            record.outcome = "vanished";
            c.journal.payment(record);
        }
        if (unanswered) {
            // Its client is done with it; the relay may wait for its reply a little longer
            // (a client that left does not end the exchange), and then its drain takes
            // whatever comes for a late reply and discards it.
            const auto until = wallMs() + c.settings.relayWait.count() + 2000;
            auto seen = c.mix.unansweredUntilMs.load();
            while (seen < until && !c.mix.unansweredUntilMs.compare_exchange_weak(seen, until)) {
            }
            --c.mix.unansweredOut;
        }
    }
}

// ---- Hostile inputs on the side ----

void runHostile(int httpPort, int which, Journal& journal) {
    HttpConnection connection(httpPort);
    std::optional<testing_support::HttpResponse> response;
    const char* name = "";
    switch (which % 4) {
        case 0:
            name = "huge_length";
            connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n");
            break;
        case 1: {
            name = "chunked_over_budget";
            connection.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
            const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
            for (int i = 0; i < 200 && connection.send(chunk); ++i) {
            }
            break;
        }
        case 2:
            name = "empty_line_flood";
            for (int i = 0; i < 32 && connection.send(std::string(64 * 1024, '\n')); ++i) {
            }
            break;
        default:
            name = "garbage";
            connection.send("\x16\x03\x01 not http at all\r\n\r\n");
            break;
    }
    response = connection.readResponse(20s);
    journal.event("hostile", std::string(name) + " " + (response ? std::to_string(response->status) : "none"));
}

// ---- The neighbour: strays to the worker ports, a forger on the reply ports ----

// A stray reaches a worker port as a port scanner, a TCP health check or a misdirected
// client would: the worker takes it for a request and answers it on p + 1, where the relay
// must not take the answer for a payment's reply. The forger, a process of another user,
// writes forged replies to the reply ports and keeps each connection until the relay
// closes it, so that the kernel can still tell whose it is.
struct Neighbour {
    // The strays sent to each worker port: the names of those with a body, the count of
    // empty ones. A worker's ledger may hold no stray that is not here.
    std::mutex mutex;
    std::map<std::int64_t, std::multiset<std::string>> named;
    std::map<std::int64_t, int> empty;
    std::atomic<int> bursts{0};
    std::atomic<int> sent{0};
    std::atomic<int> sentEmpty{0};
    std::atomic<int> notConnected{0};  // no worker listening (killed, restarting)
    std::atomic<int> withdrawn{0};     // reset unsent: a payment to go unanswered began meanwhile
    std::atomic<int> learning{0};      // not sent: the port's worker had only just started
    // Root only: the forger must be another user than the workers.
    bool forgerRuns = false;
    std::atomic<bool> forgerBusy{false};
    std::atomic<int> forgerStretches{0};
    std::atomic<int> forgerAttempts{0};
    std::atomic<int> forgerConnections{0};
    std::atomic<int> forgerClosed{0};  // closed by the relay
    std::atomic<int> forgerReset{0};   // reset: the reply listener closed with it queued
    std::atomic<int> forgerHeld{0};    // still open at the forger's bound
    std::vector<std::string> forgerFailures;
};

int loopbackSocket(std::chrono::milliseconds bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool connectLoopback(int fd, std::int64_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void resetAndClose(int fd) {
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

// One burst of `count` strays: as a port scan, each to a worker port drawn at random, or
// as a misdirected client or a health check, to one port in volleys of a few connections
// opened together, which queue at the worker, so that their answers meet the next
// payment's exchange before the worker has read that payment. Half connect and end at
// once, half send a short body that is no payment, then end.
void runStrayBurst(std::vector<std::int64_t> ports, unsigned seed, int count, int firstName,
                   Neighbour& neighbour, const FaultMix& mix) {
    std::minstd_rand random(seed);
    const bool onePort = random() % 2 == 0;
    const auto target = ports[random() % ports.size()];
    const auto deadline = Clock::now() + 10s;
    const auto quiet = [&] { return mix.unansweredOut == 0 && wallMs() >= mix.unansweredUntilMs; };
    struct Open {
        int fd;
        std::string body;  // empty: ends without one
    };
    std::vector<Open> volley;
    const auto endVolley = [&] {
        for (const auto& stray : volley) {
            if (!stray.body.empty()) send(stray.fd, stray.body.data(), stray.body.size(), MSG_NOSIGNAL);
            close(stray.fd);
        }
        volley.clear();
    };
    std::size_t volleySize = 1;
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        if (volley.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            volleySize = onePort ? 2 + random() % 7 : 1;
        }
        const auto index = onePort ? static_cast<std::size_t>(std::find(ports.begin(), ports.end(), target) - ports.begin())
                                   : static_cast<std::size_t>(random() % ports.size());
        const auto port = ports[index];
        const bool withBody = random() % 2 == 0;
        if (index < workerStartedMs.size() && wallMs() - workerStartedMs[index] < learningMs) {
            ++neighbour.learning;
            continue;
        }
        const auto body = strayBody(firstName + i);
        while (!quiet() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (!quiet()) break;
        const int begun = mix.unansweredBegun;
        const int fd = loopbackSocket(2s);
        if (fd < 0) continue;
        if (!connectLoopback(fd, port)) {
            ++neighbour.notConnected;
            close(fd);
            continue;
        }
        // The worker cannot answer this stray before it ends. A payment to go unanswered
        // that began meanwhile may already be ahead of it at a worker; one that begins
        // after this is behind it, and only sees its answer before its own receipt.
        if (mix.unansweredBegun != begun || !quiet()) {
            ++neighbour.withdrawn;
            resetAndClose(fd);
            continue;
        }
        {
            std::lock_guard lock(neighbour.mutex);
            if (withBody) neighbour.named[port].insert(body);
            else ++neighbour.empty[port];
        }
        volley.push_back({fd, withBody ? body : std::string()});
        ++neighbour.sent;
        if (!withBody) ++neighbour.sentEmpty;
        if (volley.size() >= volleySize) endVolley();
    }
    endVolley();
}

// The forger's process: becomes uid and gid 65534, then for `stretch` connects to reply
// ports drawn at random, writes a forged reply on each connection it gets and ends its
// own direction, as a worker ends a reply, and holds the connection until the relay closes
// it. Says what it met on standard error.
int runForgerProcess(std::chrono::milliseconds stretch, unsigned seed, int firstName,
                     const std::vector<std::int64_t>& replyPorts) {
    constexpr uid_t nobody = 65534;
    if (replyPorts.empty() || setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0 || getuid() != nobody || geteuid() != nobody) {
        std::fprintf(stderr, "forger: cannot run as uid %u: %s\n", nobody, std::strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::minstd_rand random(seed);
    int attempts = 0, connections = 0, closed = 0, reset = 0, held = 0;
    const auto end = Clock::now() + stretch;
    for (; attempts < 20000 && Clock::now() < end; ++attempts) {
        const int fd = loopbackSocket(3s);
        if (fd < 0) break;
        if (!connectLoopback(fd, replyPorts[random() % replyPorts.size()])) {
            close(fd);  // no exchange listens there now
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ++connections;
        const auto forged = forgedReply(firstName + connections);
        send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char scratch[256];
        ssize_t got = 0;
        while ((got = recv(fd, scratch, sizeof scratch, 0)) > 0) {
        }
        if (got == 0) ++closed;
        else if (errno == EAGAIN || errno == EWOULDBLOCK) ++held;
        else ++reset;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 3));
    }
    std::fprintf(stderr, "forger: attempts %d connections %d closed %d reset %d held %d\n", attempts,
                 connections, closed, reset, held);
    return 0;
}

// One stretch of the forger, in a process of its own as another user, and its figures.
void runForger(std::string selfBinary, std::vector<std::int64_t> ports, unsigned seed, int firstName,
               std::chrono::milliseconds stretch, Neighbour& neighbour) {
    std::vector<std::string> args{"forger", std::to_string(stretch.count()), std::to_string(seed),
                                  std::to_string(firstName)};
    for (const auto p : ports) args.push_back(std::to_string(p + 1));
    {
        ChildProcess forger(selfBinary, args);
        const auto status = forger.waitExit(stretch + 30s);
        const auto text = forger.stderrText();
        int attempts = 0, connections = 0, closed = 0, reset = 0, held = 0;
        if (status != 0 || std::sscanf(text.c_str(), "forger: attempts %d connections %d closed %d reset %d held %d",
                                       &attempts, &connections, &closed, &reset, &held) != 5) {
            std::lock_guard lock(neighbour.mutex);
            neighbour.forgerFailures.push_back("the forger " + (status ? "exited with " + std::to_string(*status)
                                                                       : std::string("did not end")) +
                                               ": " + text);
        }
        neighbour.forgerAttempts += attempts;
        neighbour.forgerConnections += connections;
        neighbour.forgerClosed += closed;
        neighbour.forgerReset += reset;
        neighbour.forgerHeld += held;
    }
    neighbour.forgerBusy = false;
}

// ---- A crowd of idle connections ----

// For `stretch`, as many idle connections as the relay's descriptor limit, more than it
// serves at once (what it keeps for its exchanges is less): it sits at its cap, the rest
// waiting in the listen queue, while the payments on the clients' kept connections go on
// and must lose no reply for want of a descriptor.
void runDescriptorCrowd(Fleet& fleet, std::chrono::milliseconds stretch,
                        std::shared_ptr<std::atomic<bool>> busy) {
    const int count = static_cast<int>(fleet.settings.relayMaxFiles);
    std::vector<int> crowd;
    for (int i = 0; i < count; ++i) {
        const int fd = testing_support::openConnection(fleet.httpPort);
        if (fd < 0) break;
        crowd.push_back(fd);
    }
    fleet.journal.event("descriptor_crowd", std::to_string(crowd.size()));
    std::this_thread::sleep_for(stretch);
    for (const int fd : crowd) close(fd);
    *busy = false;
}

// ---- The fault schedule ----

void runSchedule(Fleet& fleet, FaultMix& mix, Neighbour& neighbour, const Settings& settings,
                 std::atomic<bool>& running, std::vector<std::thread>& sideThreads) {
    std::minstd_rand random(settings.seed * 7919u + 17u);
    // The neighbour draws from a sequence of its own, so that a seed found before it came
    // still replays the same faults.
    std::minstd_rand neighbourRandom(settings.seed * 104729u + 29u);
    // And the descriptor crowds from one of theirs.
    std::minstd_rand crowdRandom(settings.seed * 15485863u + 41u);
    // Shared with the crowd's thread, which may outlast the schedule.
    const auto crowdBusy = std::make_shared<std::atomic<bool>>(false);
    int crowds = 0;
    // And so does the reader of the relay's log: stretches of 2 to 5 s in which the soak
    // does not read the relay's standard error, 8 to 20 s apart. Across a restart the
    // reader catches up with the old process before it is stopped (its last lines would
    // otherwise be lost with it), and stalls again once the next one has started.
    std::minstd_rand logReaderRandom(settings.seed * 15485863u + 43u);
    const auto logReaderMs = [&](int low, int high) {
        return std::chrono::milliseconds(low + static_cast<int>(logReaderRandom() % static_cast<unsigned>(high - low + 1)));
    };
    int strayNames = 0;
    const int maxBursts = 1 + settings.seconds / 2;
    const int maxStretches = 1 + settings.seconds / 8;
    const auto uniformMs = [&](int low, int high) {
        return std::chrono::milliseconds(low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1)));
    };
    const auto end = Clock::now() + std::chrono::seconds(settings.seconds);
    auto nextRestart = Clock::now() + uniformMs(3000, 7000);
    auto episodeEnds = Clock::now();
    auto stallAt = Clock::now() + logReaderMs(4000, 15000);
    auto stallEnds = Clock::now();
    bool stretchHeld = false;  // a relay was held in its write at some point of it
    const auto endStall = [&] {
        stretchHeld = fleet.resumeLog() || stretchHeld;
        fleet.journal.event("log_resumed", stretchHeld ? "held" : "not_held");
        stallAt = Clock::now() + logReaderMs(8000, 20000);
    };
    std::vector<std::pair<std::size_t, Clock::time_point>> deadWorkers;
    int hostile = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(uniformMs(300, 1200));
        const auto now = Clock::now();
        for (auto it = deadWorkers.begin(); it != deadWorkers.end();) {
            if (now >= it->second) {
                fleet.startWorker(it->first);
                fleet.journal.event("worker_start", std::to_string(fleet.ports[it->first]));
                it = deadWorkers.erase(it);
            } else {
                ++it;
            }
        }
        // A worker asked to die half way through a reply comes back like one killed.
        for (std::size_t i = 0; i < fleet.workers.size(); ++i) {
            const bool scheduled = std::any_of(deadWorkers.begin(), deadWorkers.end(),
                                               [&](auto& d) { return d.first == i; });
            if (!scheduled && fleet.workers[i]->waitExit(0ms)) {
                fleet.journal.event("worker_died", std::to_string(fleet.ports[i]));
                deadWorkers.emplace_back(i, Clock::now() + uniformMs(200, 1500));
            }
        }
        if (now >= episodeEnds && mix.fault != static_cast<int>(Fault::none)) {
            mix.fault = static_cast<int>(Fault::none);
        }
        if (now >= end) break;
        if (neighbourRandom() % 4 == 0 && settings.strays && neighbour.bursts < maxBursts) {
            const int count = 5 + static_cast<int>(neighbourRandom() % 26);
            ++neighbour.bursts;
            fleet.journal.event("stray_burst", std::to_string(count));
            sideThreads.emplace_back(runStrayBurst, fleet.ports, static_cast<unsigned>(neighbourRandom()), count,
                                     strayNames, std::ref(neighbour), std::cref(mix));
            strayNames += count;
        }
        if (neighbourRandom() % 8 == 0 && neighbour.forgerStretches < maxStretches) {
            const auto stretch = std::chrono::milliseconds(1500 + neighbourRandom() % 2500);
            const auto forgerSeed = static_cast<unsigned>(neighbourRandom());
            if (neighbour.forgerRuns && !neighbour.forgerBusy.exchange(true)) {
                const int firstName = 100000 * ++neighbour.forgerStretches;
                fleet.journal.event("forger", std::to_string(stretch.count()));
                sideThreads.emplace_back(runForger, settings.selfBinary, fleet.ports, forgerSeed, firstName,
                                         stretch, std::ref(neighbour));
            }
        }
        if (crowdRandom() % 10 == 0 && crowds < 1 + settings.seconds / 15 && !crowdBusy->exchange(true)) {
            ++crowds;
            const auto stretch = std::chrono::milliseconds(1500 + crowdRandom() % 2500);
            sideThreads.emplace_back(runDescriptorCrowd, std::ref(fleet), stretch, crowdBusy);
        }
        if (fleet.logStalled && now >= stallEnds) {
            endStall();
        } else if (!fleet.logStalled && now >= stallAt && now + 6s < end) {
            const auto stretch = logReaderMs(2000, 5000);
            fleet.stallLog();
            stretchHeld = false;
            stallEnds = now + stretch;
            fleet.journal.event("log_stall", std::to_string(stretch.count()));
        }
        if (now >= nextRestart) {
            const bool kill = random() % 4 == 0;
            const bool stalled = fleet.logStalled;
            if (stalled) stretchHeld = fleet.resumeLog() || stretchHeld;
            fleet.restartRelay(kill, 120s);
            if (stalled) fleet.stallLog();
            nextRestart = Clock::now() + uniformMs(3000, 7000);
            continue;
        }
        switch (random() % 4) {
            case 0: {
                const auto i = random() % fleet.ports.size();
                if (std::any_of(deadWorkers.begin(), deadWorkers.end(), [&](auto& d) { return d.first == i; })) break;
                fleet.workers[i]->kill();
                fleet.journal.event("worker_kill", std::to_string(fleet.ports[i]));
                deadWorkers.emplace_back(i, Clock::now() + uniformMs(200, 1500));
                break;
            }
            case 1:
            case 2: {
                const auto fault = static_cast<Fault>(1 + random() % (std::size(faultNames) - 1));
                mix.fault = static_cast<int>(fault);
                mix.percent = 20 + static_cast<int>(random() % 40);
                episodeEnds = Clock::now() + uniformMs(1000, 3000);
                fleet.journal.event("episode", std::string(faultName(fault)));
                break;
            }
            default:
                sideThreads.emplace_back(runHostile, fleet.clientPort, hostile++, std::ref(fleet.journal));
                break;
        }
    }
    mix.fault = static_cast<int>(Fault::none);
    if (fleet.logStalled) endStall();
    for (std::size_t i = 0; i < fleet.workers.size(); ++i) {
        const bool scheduled = std::any_of(deadWorkers.begin(), deadWorkers.end(), [&](auto& d) { return d.first == i; });
        if (!scheduled && fleet.workers[i]->waitExit(0ms)) deadWorkers.emplace_back(i, Clock::now());
    }
    for (auto& [i, when] : deadWorkers) {
        fleet.startWorker(i);
        fleet.journal.event("worker_start", std::to_string(fleet.ports[i]));
    }
    running = false;
}

// ---- The check ----

struct LedgerEntry {
    std::string kind;  // processed, replied, refused, incomplete, stray, stray_answer
    std::string id;    // a stray's: its body's first bytes, "-" if empty
    std::int64_t port = 0;
    std::int64_t ms = 0;
    std::string detail;
};

std::vector<LedgerEntry> readLedger(const fs::path& path) {
    std::vector<LedgerEntry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        LedgerEntry e;
        words >> e.kind;
        if (e.kind == "processed" || e.kind == "replied") {
            words >> e.id >> e.port >> e.ms >> e.detail;
        } else {
            words >> e.port >> e.ms >> e.detail;
            if (e.kind == "stray") words >> e.id;
        }
        entries.push_back(e);
    }
    return entries;
}

struct LogLine {
    std::int64_t ms = 0;  // the start of its second
    std::optional<std::int64_t> port;
    std::string text;
    bool used = false;
};

// Each time-stamped line of the relays' logs, with its time in milliseconds since the epoch
// (whole seconds: the log's own stamp) and its message.
template <typename Each>
void forEachLogLine(const std::vector<std::string>& logs, Each&& each) {
    for (const auto& log : logs) {
        std::istringstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() < 20) continue;
            std::tm tm{};
            if (!strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm)) continue;
            tm.tm_isdst = -1;
            each(static_cast<std::int64_t>(std::mktime(&tm)) * 1000, line.substr(20));
        }
    }
}

// The relay's lines that account for a reply that did not reach its client.
std::vector<LogLine> accountingLines(const std::vector<std::string>& logs) {
    static const std::vector<std::pair<std::string, std::string>> kinds = {
        {"kestrune failed to return to us in ", ", releasing port "},
        {"discarded a late reply of ", " from kestrune port "},
        {"stored a late reply of ", " from kestrune port "},
        {"could not store a late reply of ", " from kestrune port "},
        {"no late reply from kestrune port ", "kestrune port "},
        {"could not deliver a reply of ", " from kestrune port "},
        {"kestrune port ", "kestrune port "},  // a hold: see holdLine
        {"exchange on kestrune port ", "kestrune port "},
        {"could not read response body", ""},
        {"could not hold a reply of ", " from kestrune port "},
        {"response 200 cut off", " from kestrune port "},
    };
    // The lines of a hold on a port whose worker took a payment and has not answered it:
    // kept over from an earlier process, kept while the worker listens, and let go once
    // it is gone. Each follows the time-out of its payment, or a process's end with the
    // payment at the worker.
    const auto holdLine = [](const std::string& message) {
        for (const char* hold : {"may still answer an exchange of an earlier process",
                                 "has not answered a payment it took",
                                 "has not answered a payment of an earlier process",
                                 "the worker that took its payment is gone",
                                 "the worker that took its payment no longer listens",
                                 "the worker that took an earlier process's payment no longer listens"}) {
            if (message.find(hold) != std::string::npos) return true;
        }
        return false;
    };
    std::vector<LogLine> lines;
    forEachLogLine(logs, [&](std::int64_t ms, const std::string& message) {
        for (const auto& [start, portAfter] : kinds) {
            if (message.rfind(start, 0) != 0) continue;
            if (start == "kestrune port " && !holdLine(message)) continue;
            LogLine entry{ms, std::nullopt, message};
            if (!portAfter.empty()) {
                const auto at = message.rfind(portAfter);
                if (at != std::string::npos) entry.port = std::atoll(message.c_str() + at + portAfter.size());
            }
            lines.push_back(entry);
            break;
        }
    });
    std::sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
    return lines;
}

long percentile(std::vector<long> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

struct CheckResult {
    std::vector<std::string> failures;
    std::string summary;
};

// How many of the relay's lines start with `start`, in every process's log.
int countLines(const std::vector<std::string>& logs, std::string_view start) {
    int count = 0;
    for (const auto& log : logs) {
        std::istringstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() > 20 && std::string_view(line).substr(20, start.size()) == start) ++count;
        }
    }
    return count;
}

CheckResult check(const Fleet& fleet, const Journal& journal, Neighbour& neighbour, const Settings& settings,
                  const std::vector<std::string>& relayLogs, StallWatch& stallWatch) {
    CheckResult result;
    const auto fail = [&](std::string text) { result.failures.push_back(std::move(text)); };
    const auto payments = journal.payments();
    const auto events = journal.events();
    std::map<std::string, const PaymentRecord*> byId;
    for (const auto& p : payments) byId[p.id] = &p;

    std::vector<LedgerEntry> processed;
    std::map<std::string, int> processedCount;
    std::map<std::string, int> ledgerKinds;
    // Each stray the neighbour sent may reach its worker once (or not at all, if the worker
    // died with it queued).
    std::map<std::int64_t, std::multiset<std::string>> straysUnseen;
    std::map<std::int64_t, int> emptyStraysUnseen;
    {
        std::lock_guard lock(neighbour.mutex);
        straysUnseen = neighbour.named;
        emptyStraysUnseen = neighbour.empty;
    }
    for (std::size_t i = 0; i < fleet.ports.size(); ++i) {
        for (auto& e : readLedger(fleet.ledger(i))) {
            ++ledgerKinds[e.kind + (e.kind == "replied" || e.kind == "refused" || e.kind == "stray_answer"
                                        ? " " + e.detail
                                        : "")];
            if (e.kind == "incomplete") {
                fail("a payment cut short reached worker port " + std::to_string(e.port) +
                     " as a whole stream (" + e.detail + " bytes)");
            }
            if (e.kind == "stray") {
                // What reaches a worker as no payment is one of the neighbour's strays to
                // that port, never something the relay made of a client's request.
                auto& named = straysUnseen[e.port];
                const auto it = named.find(e.id);
                const bool sent = e.id == "-" ? emptyStraysUnseen[e.port]-- > 0 : it != named.end();
                if (it != named.end()) named.erase(it);
                if (!sent) {
                    fail("worker port " + std::to_string(e.port) +
                         " was sent a request that no client or stray sent (" + e.detail + " bytes: " + e.id +
                         ")");
                }
            }
            if (e.kind == "processed") {
                processed.push_back(e);
                ++processedCount[e.id];
            }
        }
    }

    // No reply reaches another payment's client, no stray's answer and no forgery reaches
    // any; a 200 carries the whole reply.
    for (const auto& p : payments) {
        if (p.outcome != "200") continue;
        if (p.stray) {
            fail("payment " + p.id + " received 200 with a stray's answer for its reply (" +
                 (p.stray->empty() ? std::string("an empty stray") : *p.stray) + ")");
        } else if (p.named && namesForgery(*p.named)) {
            fail("payment " + p.id + " received 200 with a forged reply (" + *p.named + ")");
        } else if (p.named && *p.named != p.id) {
            fail("payment " + p.id + " received the reply of payment " + *p.named);
        } else if (!p.wholeReply) {
            fail("payment " + p.id + " received 200 with a reply that is not whole");
        }
    }
    // Processed once at most, and never when its client left before sending it whole.
    for (const auto& [id, count] : processedCount) {
        if (count > 1) fail("payment " + id + " was processed " + std::to_string(count) + " times");
        const auto it = byId.find(id);
        if (it == byId.end()) fail("payment " + id + " was processed but no client sent it");
        else if (it->second->outcome == "abandoned") fail("payment " + id + " was processed though its client left before sending it whole");
    }
    // A processed payment whose reply its client did not get is named by the log.
    std::vector<std::int64_t> relayKills;
    for (const auto& e : events) {
        if (e.kind == "relay_kill") relayKills.push_back(e.ms);
    }
    auto lines = accountingLines(relayLogs);
    std::sort(processed.begin(), processed.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
    std::map<std::string, int> accounting;
    for (const auto& e : processed) {
        const auto it = byId.find(e.id);
        if (it == byId.end()) continue;
        const auto& p = *it->second;
        if (p.outcome == "200" && p.named == p.id) {
            ++accounting["delivered"];
            continue;
        }
        if (p.outcome == "vanished") {
            ++accounting["client vanished first"];
            continue;
        }
        if ((p.outcome == "no_response" || p.outcome == "cut_off") &&
            std::any_of(relayKills.begin(), relayKills.end(),
                        [&](std::int64_t k) { return k >= p.sentMs && k <= p.doneMs + 1000; })) {
            ++accounting["in a relay killed on purpose"];
            continue;
        }
        // A line of the relay's (whole seconds) that came while the client waited, or for
        // a line that names the port, during the drain that may follow.
        LogLine* match = nullptr;
        for (auto& line : lines) {
            const auto until = p.doneMs + (line.port ? 3 * settings.relayWait.count() + 2000 : 1000);
            if (line.used || line.ms + 999 < p.sentMs - 1000 || line.ms > until) continue;
            if (line.port && *line.port != e.port) continue;
            match = &line;
            break;
        }
        if (!match) {
            fail("payment " + p.id + " was processed on worker port " + std::to_string(e.port) +
                 ", its client got " + p.outcome + ", and no relay log line accounts for it");
            continue;
        }
        match->used = true;
        ++accounting["named by the log (" + p.outcome + ")"];
    }
    // Every relay ended as it was told to.
    for (const auto& r : fleet.ended) {
        const bool ok = r.how == "kill" ? r.status == 128 + SIGKILL : r.status == 0;
        if (!ok) {
            fail("relay process " + std::to_string(r.pid) + " ended by " + r.how + " exited with " +
                 (r.status ? std::to_string(*r.status) : std::string("nothing (it had to be killed)")));
        }
    }

    // The summary.
    std::map<std::string, int> byOutcome;
    std::map<std::string, int> byStyle;
    std::map<std::string, std::map<std::string, int>> byFault;
    std::vector<long> latencies;
    for (const auto& p : payments) {
        ++byOutcome[p.outcome];
        ++byStyle[p.style];
        ++byFault[std::string(faultName(p.fault))][p.outcome];
        // A slow reader's time is its own.
        if (p.outcome == "200" && p.style != "slow_reader") latencies.push_back(static_cast<long>(p.doneMs - p.sentMs));
    }
    std::map<std::string, int> eventCounts;
    for (const auto& e : events) ++eventCounts[e.kind];
    // The neighbour's figures, and the relay's refusals as its log says them (once per
    // exchange and kind: an exchange may have turned away more).
    const int discardedLines = countLines(relayLogs, "discarded a reply connection to port ");
    const int refusedLines = countLines(relayLogs, "refused a reply connection to port ");
    eventCounts["stray_sent"] = neighbour.sent;
    if (neighbour.forgerRuns) eventCounts["forger_connection"] = neighbour.forgerConnections;
    eventCounts["relay_discarded_before_receipt"] = discardedLines;
    eventCounts["relay_refused_other_uid"] = refusedLines;
    // The stalled log reader: how long, whether the relay was held in its write, how many
    // lines it logged meanwhile, and how many it dropped. The queue is sized for a stall
    // of a few seconds at any rate the soak brings about, so a line dropped is a failure:
    // the ledger check above could no longer be sure of its log.
    std::vector<std::pair<std::int64_t, std::int64_t>> stalls;
    int stallsHeld = 0;
    for (const auto& e : events) {
        if (e.kind == "log_stall") stalls.emplace_back(e.ms, e.ms);
        if (e.kind == "log_resumed" && !stalls.empty()) {
            stalls.back().second = e.ms;
            stallsHeld += e.detail == "held";
        }
    }
    std::int64_t stalledMs = 0, longestStallMs = 0;
    for (const auto& [from, to] : stalls) {
        stalledMs += to - from;
        longestStallMs = std::max(longestStallMs, to - from);
    }
    std::int64_t linesInStalls = 0, linesDropped = 0;
    static const std::regex droppedLine(R"(^(\d+) log lines? (was|were) dropped: standard error did not take them in time$)");
    forEachLogLine(relayLogs, [&](std::int64_t ms, const std::string& message) {
        // Stamped in whole seconds: a line of the stall's first or last second counts.
        if (std::any_of(stalls.begin(), stalls.end(),
                        [&](auto& stall) { return ms + 999 >= stall.first && ms <= stall.second; })) {
            ++linesInStalls;
        }
        std::smatch match;
        if (std::regex_match(message, match, droppedLine)) linesDropped += std::stoll(match[1]);
    });
    std::lock_guard stallLock(stallWatch.mutex);
    if (stallWatch.probesUnanswered > 0) {
        fail("while held in its write to standard error, the relay left " +
             std::to_string(stallWatch.probesUnanswered) + " of " + std::to_string(stallWatch.probes) +
             " requests for a redirect unanswered for " + std::to_string(probeBound.count()) +
             " ms: its event loop waits on its log");
    }
    if (linesDropped > 0) {
        fail("the relay dropped " + std::to_string(linesDropped) + " log lines while its log reader stalled (" +
             std::to_string(stalls.size()) + " stretches, the longest " + std::to_string(longestStallMs) +
             " ms): a stall of a few seconds must cost none");
    }
    {
        std::lock_guard lock(neighbour.mutex);
        for (const auto& f : neighbour.forgerFailures) fail(f);
    }
    std::ostringstream out;
    out << "seed " << settings.seed << ", " << settings.seconds << " s, " << fleet.ports.size()
        << " workers, " << settings.clients << " clients, -timeout " << settings.relayWait.count() / 1000
        << ", budget " << settings.memoryBudget << " bytes"
        << (settings.tls ? ", every client over mutual TLS" : "") << "\n";
    out << "payments sent: " << payments.size() << "; processed by a worker: " << processed.size() << "\n";
    if (fleet.tunnelRefused) {
        out << "TLS handshakes the relay refused the tunnel (its clients saw a reset): " << *fleet.tunnelRefused
            << "\n";
    }
    {
        // Each payment is keyed by its id: a payment made twice for one key shows above,
        // among the payments processed twice.
        int retried = 0, attempts = 0, replays = 0, unknown = 0;
        for (const auto& p : payments) {
            attempts += p.attempts;
            if (p.attempts > 1) ++retried;
            if (p.replayed) ++replays;
            if (p.outcome == "409") ++unknown;
        }
        out << "keyed: " << payments.size() << " payments, " << retried << " asked again ("
            << attempts - static_cast<int>(payments.size()) << " retries), " << replays
            << " answered by a replay, " << unknown << " left at 409 (outcome not known yet)\n";
    }
    out << "\n| client's outcome | payments |\n|---|---|\n";
    for (const auto& [k, v] : byOutcome) out << "| " << k << " | " << v << " |\n";
    out << "\n| processed payment | payments |\n|---|---|\n";
    for (const auto& [k, v] : accounting) out << "| " << k << " | " << v << " |\n";
    out << "\n| worker fault asked | outcomes |\n|---|---|\n";
    for (const auto& [fault, outcomes] : byFault) {
        out << "| " << fault << " |";
        for (const auto& [k, v] : outcomes) out << " " << k << ": " << v;
        out << " |\n";
    }
    out << "\n| client style | payments |\n|---|---|\n";
    for (const auto& [k, v] : byStyle) out << "| " << k << " | " << v << " |\n";
    out << "\n| fault event | count |\n|---|---|\n";
    for (const auto& [k, v] : eventCounts) out << "| " << k << " | " << v << " |\n";
    out << "\n| worker ledger | count |\n|---|---|\n";
    for (const auto& [k, v] : ledgerKinds) out << "| " << k << " | " << v << " |\n";
    out << "\n| neighbour | count |\n|---|---|\n";
    out << "| strays | " << (settings.strays ? "on" : "off (--strays 1)") << " |\n";
    out << "| stray bursts | " << neighbour.bursts << " |\n";
    out << "| strays sent (empty / with a body) | " << neighbour.sent << " (" << neighbour.sentEmpty << " / "
        << neighbour.sent - neighbour.sentEmpty << ") |\n";
    out << "| strays with no worker listening | " << neighbour.notConnected << " |\n";
    out << "| strays withdrawn (a payment to go unanswered was out) | " << neighbour.withdrawn << " |\n";
    out << "| strays not sent (the port's worker had started within " << learningMs << " ms) | "
        << neighbour.learning << " |\n";
    out << "| strays a worker answered with the relay listening (ledger: stray_answer sent) | "
        << ledgerKinds["stray_answer sent"] << " |\n";
    if (neighbour.forgerRuns) {
        out << "| forger stretches, as uid 65534 | " << neighbour.forgerStretches << " |\n";
        out << "| forger connections (of attempts) | " << neighbour.forgerConnections << " (of "
            << neighbour.forgerAttempts << ") |\n";
        out << "| forger connections closed by the relay / reset / still open at the forger's bound | "
            << neighbour.forgerClosed << " / " << neighbour.forgerReset << " / " << neighbour.forgerHeld << " |\n";
    } else {
        out << "| forger | skipped: the soak does not run as root, and the forger must be another user |\n";
    }
    out << "| relay: \"discarded a reply connection ... before kestrune port P had read its payment\" "
           "(once an exchange) | "
        << discardedLines << " |\n";
    out << "| relay: \"refused a reply connection ... from uid U\" (once an exchange) | " << refusedLines << " |\n";
    int strayAnswers = 0, forgeries = 0;
    for (const auto& p : payments) {
        if (p.outcome != "200") continue;
        if (p.stray) ++strayAnswers;
        else if (p.named && namesForgery(*p.named)) ++forgeries;
    }
    out << "| 200s that carried a stray's answer / a forged reply | " << strayAnswers << " / " << forgeries << " |\n";
    out << "\n| log reader | count |\n|---|---|\n";
    out << "| stretches in which the relay's standard error was not read (2 to 5 s, across restarts) | "
        << stalls.size() << " |\n";
    out << "| of them, a relay held in a write to its standard error when read again (its one-page pipe full) | "
        << stallsHeld << " |\n";
    out << "| time not read in all / the longest stretch | " << stalledMs << " ms / " << longestStallMs << " ms |\n";
    out << "| relay log lines stamped in those stretches (to the second) | " << linesInStalls << " |\n";
    out << "| relay log lines dropped | " << linesDropped << " |\n";
    out << "| time a relay was seen held in its write / clients answered meanwhile / the longest held with none "
           "answered | "
        << stallWatch.heldMs << " ms / " << stallWatch.answersWhileHeld << " / " << stallWatch.longestSilentMs
        << " ms |\n";
    out << "| redirects asked for meanwhile / answered / the slowest | " << stallWatch.probes << " / "
        << stallWatch.probes - stallWatch.probesUnanswered << " / " << stallWatch.slowestProbeMs << " ms |\n";
    out << "\nlatency of 200s (slow readers left out): p50 " << percentile(latencies, 0.50) << " ms, p99 "
        << percentile(latencies, 0.99) << " ms\n";
    result.summary = out.str();
    return result;
}

// One line a second: payments answered by status, and the fault events, for gnuplot.
void writeTimeline(const Journal& journal, const fs::path& out, std::int64_t startMs) {
    std::map<long, std::map<std::string, int>> perSecond;
    for (const auto& p : journal.payments()) {
        const auto second = (p.doneMs - startMs) / 1000;
        const auto& o = p.outcome;
        const std::string column = o == "200" ? "ok" : o == "503" ? "s503" : o == "413" ? "s413"
                                 : o[0] == '5' || o[0] == '4' ? "other_status" : "no_answer";
        ++perSecond[second][column];
    }
    std::ofstream timeline(out / "timeline.dat");
    timeline << "# second ok 503 413 other_status no_answer_or_left\n";
    for (const auto& [second, counts] : perSecond) {
        const auto get = [&](const char* k) { auto it = counts.find(k); return it == counts.end() ? 0 : it->second; };
        timeline << second << " " << get("ok") << " " << get("s503") << " " << get("s413") << " "
                 << get("other_status") << " " << get("no_answer") << "\n";
    }
    std::ofstream paymentFile(out / "payments.tsv");
    paymentFile << "id\tstyle\tfault\tsent_ms\tdone_ms\toutcome\tnamed\tattempts\treplayed\n";
    for (const auto& p : journal.payments()) {
        paymentFile << p.id << "\t" << p.style << "\t" << faultName(p.fault) << "\t" << p.sentMs - startMs
                    << "\t" << p.doneMs - startMs << "\t" << p.outcome << "\t"
                    << (p.stray ? "stray:" + *p.stray : p.named.value_or("")) << "\t" << p.attempts
                    << "\t" << (p.replayed ? "yes" : "no") << "\n";
    }
    std::ofstream eventFile(out / "events.dat");
    eventFile << "# second kind\n";
    for (const auto& e : journal.events()) {
        eventFile << static_cast<double>(e.ms - startMs) / 1000.0 << " " << e.kind << "\n";
    }
}

// Two panels on one time axis: answers per second by status above, the fault events as
// rows of marks below.
void plot(const fs::path& out, const Settings& settings) {
    const auto timeline = (out / "timeline.dat").string();
    const auto events = (out / "events.dat").string();
    std::ofstream script(out / "soak.gp");
    script << "set terminal pngcairo size 1200,700 noenhanced\n"
              "set output '" << (out / "soak.png").string() << "'\n"
              "set multiplot layout 2,1 title 'soak, seed " << settings.seed << ": " << settings.seconds
           << " s, " << settings.workers << " workers, " << settings.clients << " clients'\n"
              "set lmargin 24\nset rmargin 28\nset xrange [0:" << settings.seconds + 5 << "]\n"
              "set key outside right\nset grid\nset logscale y\nset ylabel 'answers per second'\n"
              "nz(v) = v > 0 ? v : 1/0\n"
              "plot '" << timeline << "' u 1:(nz($2)) w l lw 1.5 t '200', '' u 1:(nz($3)) w l t '503', "
              "'' u 1:(nz($4)) w l t '413', '' u 1:(nz($5)) w l t 'other 4xx, 5xx', "
              "'' u 1:(nz($6)) w l t 'no answer, client left'\n"
              "unset logscale y\nset ylabel ''\nset xlabel 'seconds'\nset yrange [0.5:9.5]\n"
              "set ytics ('log reader stalled' 9, 'relay SIGTERM' 8, 'relay SIGKILL' 7, 'worker SIGKILL' 6, "
              "'worker died mid-reply' 5, 'worker fault episode' 4, 'hostile client' 3, "
              "'stray burst' 2, 'forger (uid 65534)' 1)\n"
              "row(k) = k eq 'log_stall' ? 9 : k eq 'relay_term' ? 8 : k eq 'relay_kill' ? 7 : k eq 'worker_kill' ? 6 : "
              "k eq 'worker_died' ? 5 : k eq 'episode' ? 4 : k eq 'hostile' ? 3 : "
              "k eq 'stray_burst' ? 2 : k eq 'forger' ? 1 : 1/0\n"
              "plot '" << events << "' u 1:(row(strcol(2))) w p pt 7 ps 0.7 lc rgb '#b03030' notitle\n"
              "unset multiplot\n";
    script.close();
    if (std::system(("command -v gnuplot >/dev/null && gnuplot '" + (out / "soak.gp").string() + "'").c_str()) != 0) {
        std::fprintf(stderr, "soak: no plot (gnuplot missing or failed)\n");
    }
}

int runSoak(const Settings& settings) {
    fs::create_directories(settings.out);
    for (auto& entry : fs::directory_iterator(settings.out)) {
        if (entry.path().filename().string().rfind("ledger-", 0) == 0) fs::remove(entry.path());
    }
    testing_support::raiseOwnDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
    char stateTemplate[] = "/tmp/soak-state-XXXXXX";
    if (!mkdtemp(stateTemplate)) throw std::runtime_error("mkdtemp failed");
    setenv("KESTRUNE_RELAY_STATE_DIRECTORY", stateTemplate, 1);
    setenv("KESTRUNE_RELAY_MEMORY_BUDGET", std::to_string(settings.memoryBudget).c_str(), 1);

    Journal journal;
    FaultMix mix;
    Fleet fleet(settings, journal);
    Neighbour neighbour;
    neighbour.forgerRuns = geteuid() == 0;
    fleet.listenFd = openListener(fleet.httpPort);
    fleet.ports = testing_support::freeWorkerPorts(static_cast<std::size_t>(settings.workers));
    fleet.workers.resize(fleet.ports.size());
    for (std::size_t i = 0; i < fleet.ports.size(); ++i) fleet.startWorker(i);
    std::optional<TlsFiles> tlsFiles;
    if (settings.tls) {
        tlsFiles = makeTlsFiles(settings.out / "tls");
        setenv("KESTRUNE_RELAY_TLS_CERTIFICATE", tlsFiles->serverCert.c_str(), 1);
        setenv("KESTRUNE_RELAY_TLS_KEY", tlsFiles->serverKey.c_str(), 1);
        setenv("KESTRUNE_RELAY_TLS_CLIENT_CA", tlsFiles->ca.c_str(), 1);
    }
    fleet.startRelay();
    // Made after the clients' relay is there, gone after every client is done.
    std::unique_ptr<TlsTunnel> tunnel;
    if (tlsFiles) tunnel = std::make_unique<TlsTunnel>(fleet.httpPort, *tlsFiles);
    fleet.clientPort = tunnel ? tunnel->port() : fleet.httpPort;
    // What a relay holds before any load: the last one must come back near it.
    const int fdsAtStart = testing_support::openDescriptors(fleet.relay->pid());
    const long rssAtStart = testing_support::residentKiB(fleet.relay->pid());
    const auto startMs = wallMs();
    std::printf("soak: seed %u for %d s; relay socket 127.0.0.1:%d; output in %s\n", settings.seed,
                settings.seconds, fleet.httpPort, settings.out.c_str());
    std::fflush(stdout);

    std::atomic<bool> running{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < settings.clients; ++i) {
        const auto role = i < settings.clients - 4 ? Role::payer : i < settings.clients - 2 ? Role::slowReader : Role::vanisher;
        clients.emplace_back(runClient, ClientContext{i, role, settings, journal, mix, fleet.clientPort, running});
    }
    std::vector<std::thread> sideThreads;
    StallWatch stallWatch;
    sideThreads.emplace_back(watchStalls, std::ref(fleet), std::cref(journal), std::ref(stallWatch),
                             std::cref(running));
    runSchedule(fleet, mix, neighbour, settings, running, sideThreads);
    for (auto& t : clients) t.join();
    for (auto& t : sideThreads) t.join();

    // The last relay, once the load has passed: its drains run out, and what it holds
    // comes back near where it started; then it stops gracefully.
    std::vector<std::string> failures;
    auto& last = *fleet.relay;
    const auto pid = last.pid();
    // A worker that took a payment and never answered it keeps its port, with its reply
    // listener, for as long as it listens: restarted, as its operator would, it lets go.
    // An exchange that timed out just before the load ended says so only after its drain,
    // so the log is read again while the relay settles. A hold taken over from a killed
    // relay says so at the new relay's start.
    std::vector<std::size_t> restartedFor(fleet.ports.size(), 0);
    const auto releaseHeldPorts = [&] {
        const auto log = last.stderrText();
        for (std::size_t i = 0; i < fleet.ports.size(); ++i) {
            const auto port = "kestrune port " + std::to_string(fleet.ports[i]);
            std::size_t holds = 0;
            for (const auto& held : {port + " has not answered",
                                     port + " may still answer an exchange of an earlier process: "
                                            "kept out of the pool until its reply comes"}) {
                for (auto at = log.find(held); at != std::string::npos; at = log.find(held, at + 1)) {
                    ++holds;
                }
            }
            if (holds <= restartedFor[i]) continue;
            restartedFor[i] = holds;
            fleet.workers[i]->kill();
            fleet.startWorker(i);
            fleet.journal.event("worker_start", std::to_string(fleet.ports[i]));
        }
    };
    // A drain may hold a reply listener until its bound.
    const auto settleBy = Clock::now() + 3 * settings.relayWait + 20s;
    // The last relay is seldom the first (the schedule restarts it), and a later process's
    // own start-up may hold a descriptor or two more than the first's did (seen under
    // ThreadSanitizer: 58 against 57): a leak grows with the load, far past that.
    constexpr int descriptorSlack = 2;
    releaseHeldPorts();
    int fds = testing_support::openDescriptors(pid);
    while (fds > fdsAtStart + descriptorSlack && Clock::now() < settleBy) {
        std::this_thread::sleep_for(100ms);
        releaseHeldPorts();
        fds = testing_support::openDescriptors(pid);
    }
    const long rss = testing_support::residentKiB(pid);
    if (fds > fdsAtStart + descriptorSlack) {
        failures.push_back("the last relay holds " + std::to_string(fds) + " descriptors after the load, " +
                           std::to_string(fdsAtStart) + " at its start");
    }
    if (rss > rssAtStart + settings.rssSlackKiB) {
        failures.push_back("the last relay is resident in " + std::to_string(rss) + " KiB after the load, " +
                           std::to_string(rssAtStart) + " KiB at its start");
    }
    ::kill(pid, SIGTERM);
    const auto status = last.waitExit(120s);
    if (!status) last.kill();
    fleet.ended.push_back({pid, "last", status, last.stderrText()});
    for (auto& w : fleet.workers) w->kill();
    std::error_code ignored;
    fs::remove_all(stateTemplate, ignored);

    std::vector<std::string> logs;
    for (const auto& r : fleet.ended) logs.push_back(r.log);
    {
        std::ofstream relayLog(settings.out / "relay.log");
        for (const auto& r : fleet.ended) relayLog << "==== relay process " << r.pid << " (" << r.how << ")\n" << r.log;
    }
    if (tunnel) fleet.tunnelRefused = tunnel->refusedHandshakes();
    auto result = check(fleet, journal, neighbour, settings, logs, stallWatch);
    result.summary += "last relay: " + std::to_string(fdsAtStart) + " descriptors and " +
                      std::to_string(rssAtStart) + " KiB resident at the start, " + std::to_string(fds) +
                      " and " + std::to_string(rss) + " KiB after the load\n";
    failures.insert(failures.end(), result.failures.begin(), result.failures.end());
    writeTimeline(journal, settings.out, startMs);
    plot(settings.out, settings);
    std::ofstream(settings.out / "summary.md") << result.summary;
    std::printf("%s", result.summary.c_str());
    if (!failures.empty()) {
        std::printf("\nSOAK FAILED (seed %u, replay with SOAK_SEED=%u SOAK_SECONDS=%d):\n", settings.seed,
                    settings.seed, settings.seconds);
        for (const auto& f : failures) std::printf("- %s\n", f.c_str());
        return 1;
    }
    std::printf("\nsoak passed (seed %u)\n", settings.seed);
    return 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "worker") {
        return soak::runLedgerWorker(std::atoi(argv[2]), argv[3], std::chrono::milliseconds(std::atoll(argv[4])));
    }
    if (argc >= 6 && std::string(argv[1]) == "forger") {
        std::vector<std::int64_t> replyPorts;
        for (int i = 5; i < argc; ++i) replyPorts.push_back(std::atoll(argv[i]));
        return soak::runForgerProcess(std::chrono::milliseconds(std::atoll(argv[2])),
                                      static_cast<unsigned>(std::stoul(argv[3])), std::atoi(argv[4]), replyPorts);
    }
    soak::Settings settings;
    settings.selfBinary = fs::canonical("/proc/self/exe").string();
    settings.seed = static_cast<unsigned>(std::time(nullptr));
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--relay") settings.relayBinary = value;
        else if (name == "--seconds") settings.seconds = std::stoi(value);
        else if (name == "--seed") settings.seed = value.empty() ? settings.seed : static_cast<unsigned>(std::stoul(value));
        else if (name == "--out") settings.out = value;
        else if (name == "--rss-slack-mib") settings.rssSlackKiB = std::stol(value) * 1024;
        else if (name == "--strays") settings.strays = value == "1";
        else if (name == "--tls") settings.tls = value == "1";
        else {
            std::fprintf(stderr, "usage: soak --relay BINARY [--seconds N] [--seed S] [--out DIRECTORY]\n");
            return 2;
        }
    }
    if (settings.relayBinary.empty()) {
        std::fprintf(stderr, "usage: soak --relay BINARY [--seconds N] [--seed S] [--out DIRECTORY]\n");
        return 2;
    }
    try {
        return soak::runSoak(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: %s (seed %u)\n", e.what(), settings.seed);
        return 1;
    }
}
