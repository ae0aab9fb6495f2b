// The soak: the relay under socket activation, ledger workers, clients of every kind and
// a fault schedule drawn from a seed, then a check of every payment against the ledgers
// and the relay's log.
//
//   soak --relay BINARY [--seconds N] [--seed S] [--out DIRECTORY] [--rss-slack-mib M]
//   soak worker PORT LEDGER RELAY_WAIT_MS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak/ledger_worker.hpp"
#include "soak/payment.hpp"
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
    bool wholeReply = false;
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
    }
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
    std::vector<PaymentRecord> payments_;
    std::vector<Event> events_;
};

// Which worker fault the clients ask for now: the schedule sets episodes of one fault.
struct FaultMix {
    std::atomic<int> fault{static_cast<int>(Fault::none)};
    std::atomic<int> percent{0};
};

// ---- The processes ----

struct Fleet {
    Fleet(const Settings& s, Journal& j) : settings(s), journal(j) {}
    const Settings& settings;
    Journal& journal;
    int listenFd = -1;
    int httpPort = 0;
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
        auto next = std::make_unique<ChildProcess>(settings.relayBinary, args, std::nullopt,
                                                   PassedSockets{{listenFd}, std::nullopt});
        if (!next->waitForStderr("starting server on port", 20s)) {
            throw std::runtime_error("relay did not start: " + next->stderrText());
        }
        std::lock_guard lock(relayMutex);
        relay = std::move(next);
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
                       "\r\nX-Payment: " + order.id + "\r\n";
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
    if (response->status == 200) {
        record.named = replyFirstLineNames(response->body);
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
            c.journal.payment(record);
            const bool closes = !response || response->status != 200 ||
                                response->header("Connection").value_or("") == "close";
            if (s != "keepalive" || closes) kept.reset();
        } else if (s == "pipeline") {
            HttpConnection connection(c.httpPort);
            std::vector<PaymentRecord> records;
            std::string bytes;
            const int count = 2 + pick(2);
            for (int i = 0; i < count; ++i) {
                PaymentOrder each = order;
                each.id = order.id + "p" + std::to_string(i);
                each.fillBytes = std::min<std::size_t>(each.fillBytes, 8192);
                const auto eachBody = paymentBody(each);
                bytes += requestHead(each, eachBody.size(), false, i + 1 == count) + eachBody;
                records.push_back(started(each.id, s, each.fault));
            }
            connection.send(bytes);
            for (auto& record : records) {
                auto response = connection.readResponse(clientBound);
                settle(record, response);
                c.journal.payment(record);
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

// ---- The fault schedule ----

void runSchedule(Fleet& fleet, FaultMix& mix, const Settings& settings, std::atomic<bool>& running,
                 std::vector<std::thread>& sideThreads) {
    std::minstd_rand random(settings.seed * 7919u + 17u);
    const auto uniformMs = [&](int low, int high) {
        return std::chrono::milliseconds(low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1)));
    };
    const auto end = Clock::now() + std::chrono::seconds(settings.seconds);
    auto nextRestart = Clock::now() + uniformMs(3000, 7000);
    auto episodeEnds = Clock::now();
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
        if (now >= nextRestart) {
            const bool kill = random() % 4 == 0;
            fleet.restartRelay(kill, 120s);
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
                sideThreads.emplace_back(runHostile, fleet.httpPort, hostile++, std::ref(fleet.journal));
                break;
        }
    }
    mix.fault = static_cast<int>(Fault::none);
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
    std::string kind;  // processed, replied, refused, incomplete, other
    std::string id;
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

// The relay's lines that account for a reply that did not reach its client.
std::vector<LogLine> accountingLines(const std::vector<std::string>& logs) {
    static const std::vector<std::pair<std::string, std::string>> kinds = {
        {"kestrune failed to return to us in ", ", releasing port "},
        {"discarded a late reply of ", " from kestrune port "},
        {"no late reply from kestrune port ", "kestrune port "},
        {"could not deliver a reply of ", " from kestrune port "},
        {"kestrune port ", "kestrune port "},  // "... may still answer an exchange of an earlier process"
        {"exchange on kestrune port ", "kestrune port "},
        {"could not read response body", ""},
        {"response 200 cut off", " from kestrune port "},
    };
    std::vector<LogLine> lines;
    for (const auto& log : logs) {
        std::istringstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() < 20) continue;
            std::tm tm{};
            if (!strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm)) continue;
            tm.tm_isdst = -1;
            const std::string message = line.substr(20);
            for (const auto& [start, portAfter] : kinds) {
                if (message.rfind(start, 0) != 0) continue;
                if (start == "kestrune port " && message.find("may still answer") == std::string::npos) continue;
                LogLine entry{static_cast<std::int64_t>(std::mktime(&tm)) * 1000, std::nullopt, message};
                if (!portAfter.empty()) {
                    const auto at = message.rfind(portAfter);
                    if (at != std::string::npos) entry.port = std::atoll(message.c_str() + at + portAfter.size());
                }
                lines.push_back(entry);
                break;
            }
        }
    }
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

CheckResult check(const Fleet& fleet, const Journal& journal, const Settings& settings,
                  const std::vector<std::string>& relayLogs) {
    CheckResult result;
    const auto fail = [&](std::string text) { result.failures.push_back(std::move(text)); };
    const auto payments = journal.payments();
    const auto events = journal.events();
    std::map<std::string, const PaymentRecord*> byId;
    for (const auto& p : payments) byId[p.id] = &p;

    std::vector<LedgerEntry> processed;
    std::map<std::string, int> processedCount;
    std::map<std::string, int> ledgerKinds;
    for (std::size_t i = 0; i < fleet.ports.size(); ++i) {
        for (auto& e : readLedger(fleet.ledger(i))) {
            ++ledgerKinds[e.kind + (e.kind == "replied" || e.kind == "refused" ? " " + e.detail : "")];
            if (e.kind == "incomplete") {
                fail("a payment cut short reached worker port " + std::to_string(e.port) +
                     " as a whole stream (" + e.detail + " bytes)");
            }
            if (e.kind == "other") {
                // No request the soak sends reaches a worker as anything but a payment.
                fail("worker port " + std::to_string(e.port) + " was sent a request that no client sent (" +
                     e.detail + " bytes)");
            }
            if (e.kind == "processed") {
                processed.push_back(e);
                ++processedCount[e.id];
            }
        }
    }

    // No reply reaches another payment's client; a 200 carries the whole reply.
    for (const auto& p : payments) {
        if (p.outcome != "200") continue;
        if (p.named && *p.named != p.id) fail("payment " + p.id + " received the reply of payment " + *p.named);
        else if (!p.wholeReply) fail("payment " + p.id + " received 200 with a reply that is not whole");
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
    std::ostringstream out;
    out << "seed " << settings.seed << ", " << settings.seconds << " s, " << fleet.ports.size()
        << " workers, " << settings.clients << " clients, -timeout " << settings.relayWait.count() / 1000
        << ", budget " << settings.memoryBudget << " bytes\n";
    out << "payments sent: " << payments.size() << "; processed by a worker: " << processed.size() << "\n";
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
    paymentFile << "id\tstyle\tfault\tsent_ms\tdone_ms\toutcome\tnamed\n";
    for (const auto& p : journal.payments()) {
        paymentFile << p.id << "\t" << p.style << "\t" << faultName(p.fault) << "\t" << p.sentMs - startMs
                    << "\t" << p.doneMs - startMs << "\t" << p.outcome << "\t" << p.named.value_or("") << "\n";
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
              "unset logscale y\nset ylabel ''\nset xlabel 'seconds'\nset yrange [0.5:6.5]\n"
              "set ytics ('relay SIGTERM' 6, 'relay SIGKILL' 5, 'worker SIGKILL' 4, "
              "'worker died mid-reply' 3, 'worker fault episode' 2, 'hostile client' 1)\n"
              "row(k) = k eq 'relay_term' ? 6 : k eq 'relay_kill' ? 5 : k eq 'worker_kill' ? 4 : "
              "k eq 'worker_died' ? 3 : k eq 'episode' ? 2 : k eq 'hostile' ? 1 : 1/0\n"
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
    fleet.listenFd = openListener(fleet.httpPort);
    fleet.ports = testing_support::freeWorkerPorts(static_cast<std::size_t>(settings.workers));
    fleet.workers.resize(fleet.ports.size());
    for (std::size_t i = 0; i < fleet.ports.size(); ++i) fleet.startWorker(i);
    fleet.startRelay();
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
        clients.emplace_back(runClient, ClientContext{i, role, settings, journal, mix, fleet.httpPort, running});
    }
    std::vector<std::thread> sideThreads;
    runSchedule(fleet, mix, settings, running, sideThreads);
    for (auto& t : clients) t.join();
    for (auto& t : sideThreads) t.join();

    // The last relay, once the load has passed: its drains run out, and what it holds
    // comes back near where it started; then it stops gracefully.
    std::vector<std::string> failures;
    auto& last = *fleet.relay;
    const auto pid = last.pid();
    // A worker that took a payment and never answered it keeps its port, with its reply
    // listener, for as long as it listens: restarted, as its operator would, it lets go.
    // Asked once every exchange still under way has had its reply wait and drain.
    std::this_thread::sleep_for(2 * settings.relayWait + 1s);
    {
        const auto log = last.stderrText();
        for (std::size_t i = 0; i < fleet.ports.size(); ++i) {
            const auto port = "kestrune port " + std::to_string(fleet.ports[i]);
            if (log.find(port + " has not answered") == std::string::npos &&
                log.find(port + " may still answer an exchange of an earlier process: kept out "
                                "of the pool until its reply comes") == std::string::npos) {
                continue;
            }
            fleet.workers[i]->kill();
            fleet.startWorker(i);
            fleet.journal.event("worker_start", std::to_string(fleet.ports[i]));
        }
    }
    // A drain may hold a reply listener until its bound.
    const auto settleBy = Clock::now() + 3 * settings.relayWait + 20s;
    int fds = testing_support::openDescriptors(pid);
    while (fds > fdsAtStart && Clock::now() < settleBy) {
        std::this_thread::sleep_for(100ms);
        fds = testing_support::openDescriptors(pid);
    }
    const long rss = testing_support::residentKiB(pid);
    if (fds > fdsAtStart) {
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
    auto result = check(fleet, journal, settings, logs);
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
