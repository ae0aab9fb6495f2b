// The operators' side as pure functions: the listener's address, readiness, the port
// states and the access log's lines.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "ops/access_log.hpp"
#include "ops/metrics.hpp"
#include "ops/operators.hpp"

namespace relay::ops {
namespace {

// The tests call the operators' functions with literal values and compare plain results, so no
// socket, pool or worker is needed. The address, readiness and request id tests walk a table of
// inputs in a loop. The access log test goes the long way round: it formats one record, reads the
// line back through parseLogfmt and compares the resulting map, so its verdict rests on that
// reader as much as on the formatter. The reader carries expectations of its own and fails the
// calling test on malformed text.
struct AddressCase {
    std::string text;
    std::optional<std::string> described;  // nothing: refused
};

TEST(OperatorsAddress, ParsesHostAndPortOrRefuses) {
    const AddressCase cases[] = {
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"[::1]:9464", "[::1]:9464"},
        {":9464", ":9464"},
        {"0.0.0.0:1", "0.0.0.0:1"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"9464", std::nullopt},
        {"localhost:9464", std::nullopt},  // a name could mean another host once resolved
        {"::1:9464", std::nullopt},        // IPv6 only in brackets
        {"[::1:9464", std::nullopt},
        {"[]:9464", std::nullopt},
        {"127.0.0.1:94a4", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1: 9464", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseListenAddress(c.text);
        // Stops the test on a mismatch, because the comparison below dereferences both optionals
        // and needs them to be filled together.
        ASSERT_EQ(parsed.has_value(), c.described.has_value());
        if (parsed) {
            EXPECT_EQ(describe(*parsed), *c.described);
        }
    }
}

TEST(OperatorsAccessLogSwitch, OnOffOrRefused) {
    EXPECT_EQ(parseAccessLogSwitch("1"), true);
    EXPECT_EQ(parseAccessLogSwitch("0"), false);
    EXPECT_EQ(parseAccessLogSwitch(""), false);
    // Unknown text must yield nullopt and not false, so a caller can tell a mistyped switch from
    // one that is off.
    EXPECT_EQ(parseAccessLogSwitch("yes"), std::nullopt);
    EXPECT_EQ(parseAccessLogSwitch("true"), std::nullopt);
    EXPECT_EQ(parseAccessLogSwitch(" 1"), std::nullopt);
}

TEST(OperatorsReadiness, ReadyOnlyWhileServingWithAPortInService) {
    struct Case {
        const char* name;
        bool stopping;
        PortCounts ports;
        int status;
        std::size_t draining = 0;  // of the leased ports
    };
    const Case cases[] = {
        {"all free", false, {3, 0, 0, 0}, 200},
        {"all busy, none set aside", false, {0, 3, 0, 5}, 200},
        {"one left, the rest set aside", false, {0, 1, 2, 0}, 200},
        {"every port set aside", false, {0, 0, 3, 0}, 503},
        {"stopping", true, {3, 0, 0, 0}, 503},
        // Held for late replies, every payment would get 503.
        {"every port draining", false, {0, 3, 0, 0}, 503, 3},
        {"draining or set aside", false, {0, 2, 1, 0}, 503, 2},
        {"one busy, the rest draining", false, {0, 3, 0, 0}, 200, 2},
        {"one free, the rest draining", false, {1, 2, 0, 0}, 200, 2},
        // Busy with a payment whose worker has gone since: that port takes no other.
        {"the one busy port's worker gone", false, {0, 1, 2, 0, 1}, 503},
        {"one of two busy ports' workers gone", false, {0, 2, 1, 0, 1}, 200},
        {"busy with a live worker, the gone one draining", false, {0, 3, 0, 0, 1}, 200, 1},
        {"draining, and the one busy port's worker gone", false, {0, 2, 1, 0, 1}, 503, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = readiness(c.stopping, c.ports, c.draining);
        EXPECT_EQ(answer.status, c.status);
        // One line: a balancer's check and a person reading it both see why.
        ASSERT_FALSE(answer.body.empty());
        EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1);
    }
    EXPECT_NE(readiness(true, {3, 0, 0, 0}).body.find("stopping"), std::string::npos);
    EXPECT_NE(readiness(false, {0, 0, 3, 0}).body.find("set aside"), std::string::npos);
    EXPECT_NE(readiness(false, {0, 1, 2, 0, 1}).body.find("without a listener"),
              std::string::npos);
}

TEST(OperatorsPortStates, AlwaysAddUpToThePorts) {
    // A drain counted just after it ended must not make busy ports negative.
    const PortCounts counts{2, 1, 1, 0};
    for (std::size_t draining : {0u, 1u, 2u}) {
        SCOPED_TRACE(draining);
        const auto states = portStates(counts, draining);
        EXPECT_EQ(states.free + states.busy + states.draining + states.setAside, 4u);
        EXPECT_EQ(states.draining, std::min<std::size_t>(draining, 1));
    }
}

// Reads a logfmt line back: key=value pairs, values bare or quoted with \" and \\ escapes.
std::map<std::string, std::string> parseLogfmt(const std::string& line) {
    std::map<std::string, std::string> pairs;
    std::size_t i = 0;
    while (i < line.size()) {
        const auto equals = line.find('=', i);
        EXPECT_NE(equals, std::string::npos) << line;
        // EXPECT only records the failure, so the loop must be left by hand: npos + 1 is 0, which
        // would start the line over without end.
        if (equals == std::string::npos) break;
        const auto key = line.substr(i, equals - i);
        // A space here means the value before was left unquoted: a=b c d=e would give the key "c
        // d".
        EXPECT_EQ(key.find(' '), std::string::npos) << line;
        std::string value;
        i = equals + 1;
        if (i < line.size() && line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // Drops the backslash and keeps the next character as it is, so an escaped quote
                // does not end the value and \x0a reads back as x0a.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
            EXPECT_LT(i, line.size()) << "unterminated quote: " << line;
            // Steps past the closing quote to the separator or the end of the line.
            ++i;
        } else {
            const auto end = line.find(' ', i);
            // A bare value may be empty: when a space follows the equals sign directly, end equals
            // i and the length is 0.
            value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        // emplace leaves an existing entry alone and returns false, which exposes a repeated key.
        EXPECT_TRUE(pairs.emplace(key, value).second) << "key twice: " << key;
        if (i < line.size()) {
            EXPECT_EQ(line[i], ' ') << line;
            ++i;
        }
    }
    return pairs;
}

TEST(AccessLine, EveryFieldAsLogfmtWhateverThePathHolds) {
    AccessRecord record;
    record.requestId = "id with \"quotes\" and = sign";
    record.client = "127.0.0.1:50000";
    record.method = "POST";
    record.path = "/pay?note=a b\\c\n\x1b[31m";
    record.status = 200;
    record.bytesIn = 12;
    record.bytesOut = 99;
    record.workerPort = 9001;
    // Durations come out in milliseconds rounded to one decimal: 240 microseconds is 0.24 and
    // prints as 0.2, while 3456 is 3.456 and prints as 3.5.
    record.portWait = std::chrono::microseconds(240);
    record.exchange = std::chrono::milliseconds(3);
    record.total = std::chrono::microseconds(3456);
    record.outcome = "reply";
    const auto line = accessLine(record);
    // A client's bytes never start a line of their own nor reach a terminal raw.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;

    const auto fields = parseLogfmt(line);
    const std::map<std::string, std::string> expected{
        {"request_id", "id with \"quotes\" and = sign"},
        {"client", "127.0.0.1:50000"},
        {"method", "POST"},
        {"path", "/pay?note=a b\\cx0ax1b[31m"},  // escapes read back without their backslash
        {"status", "200"},
        {"bytes_in", "12"},
        {"bytes_out", "99"},
        {"worker_port", "9001"},
        {"port_wait_ms", "0.2"},
        {"exchange_ms", "3.0"},
        {"total_ms", "3.5"},
        {"outcome", "reply"},
    };
    // Comparing whole maps also catches a missing or an additional field, though not a change in
    // their order.
    EXPECT_EQ(fields, expected);

    record.workerPort = 0;
    // Port 0 keeps its key with an empty value; at() would throw if the key were left out.
    EXPECT_EQ(parseLogfmt(accessLine(record)).at("worker_port"), "");
}

// Whom the access log names beside the peer: only what a trusted proxy passed on, the
// last address it and the proxies before it did not add themselves.
TEST(ForwardedFor, IsBelievedFromTrustedProxiesOnly) {
    const auto trusted = parseTrustedProxies("10.0.0.5, 10.0.0.6,::1");
    ASSERT_TRUE(trusted);
    ASSERT_EQ(trusted->size(), 3u);
    const auto at = [](const char* text) { return boost::asio::ip::make_address(text); };
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;  // nothing: none named
    };
    const Case cases[] = {
        {"10.0.0.5", "203.0.113.7", "203.0.113.7"},
        // What the client wrote itself comes first: the proxy's own entry wins.
        {"10.0.0.5", "1.2.3.4, 203.0.113.7", "203.0.113.7"},
        // Through two trusted proxies: the address before both.
        {"10.0.0.5", "1.2.3.4, 203.0.113.7, 10.0.0.6", "203.0.113.7"},
        {"::ffff:10.0.0.5", "203.0.113.7", "203.0.113.7"},  // the dual-stack socket's form
        {"::1", "[2001:db8::1]", "2001:db8::1"},
        // Anyone else's claim is ignored, and so is a field that names no address.
        {"192.0.2.9", "203.0.113.7", nullptr},
        {"10.0.0.5", "unknown", nullptr},
        {"10.0.0.5", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " " + c.forwardedFor);
        const auto client = forwardedClient(at(c.peer), c.forwardedFor, *trusted);
        if (!c.client) {
            EXPECT_FALSE(client);
        } else {
            ASSERT_TRUE(client);
            EXPECT_EQ(*client, at(c.client));
        }
    }
    EXPECT_FALSE(forwardedClient(at("10.0.0.5"), "203.0.113.7", TrustedProxies{}));
    for (const char* bad : {"10.0.0.5,proxy.example", "10.0.0.0/8", "10.0.0.5:80"}) {
        EXPECT_FALSE(parseTrustedProxies(bad)) << bad;
    }
}

TEST(AccessLine, NamesTheForwardedClientBesideThePeer) {
    AccessRecord record;
    record.requestId = "r1";
    record.client = "10.0.0.5:41000";
    record.forwardedFor = "203.0.113.7";
    record.status = 200;
    const auto fields = parseLogfmt(accessLine(record));
    EXPECT_EQ(fields.at("client"), "10.0.0.5:41000");
    EXPECT_EQ(fields.at("forwarded_for"), "203.0.113.7");
    record.forwardedFor = {};
    EXPECT_EQ(parseLogfmt(accessLine(record)).count("forwarded_for"), 0u);
}

}  // namespace
}  // namespace relay::ops
