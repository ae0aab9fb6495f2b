#include "relay/port_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

const char* const unusable =
    " cannot be used: a worker port and its reply port one above it must both lie within 1 "
    "to 65535";

struct PortsCase {
    std::vector<std::int64_t> ports;
    std::int64_t httpPort;
    std::optional<std::string> refusal;
};
void PrintTo(const PortsCase& c, std::ostream* out) {
    if (c.ports.empty()) *out << "no ports";
    for (const auto port : c.ports) *out << "[" << port << "]";
    *out << " http " << c.httpPort;
}

class PortSet : public testing::TestWithParam<PortsCase> {};

// As start-up applies the rules: the ports on their own, then against the http port
// once it is bound. The first reason found is the one given.
TEST_P(PortSet, RefuseWhatCouldNeverServe) {
    const auto& c = GetParam();
    auto refusal = refusedPorts(c.ports);
    if (!refusal) refusal = refusedAgainstHttpPort(c.ports, c.httpPort);
    EXPECT_EQ(refusal, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    PortRules, PortSet,
    testing::Values(
        PortsCase{{}, 8080, "no kestrune ports specified"},
        // Valid sets, up to the highest worker port whose reply port is a port.
        PortsCase{{901}, 8080, std::nullopt},
        PortsCase{{901, 903, 905}, 8080, std::nullopt},
        PortsCase{{1, 65534}, 8080, std::nullopt},
        PortsCase{{8081}, 8080, std::nullopt},  // a worker port just above the http port
        // Duplicates, found before anything else about the ports.
        PortsCase{{901, 902, 901}, 8080, "kestrune port 901 specified twice"},
        PortsCase{{-1, 7, 7, -1}, 8080, "kestrune port 7 specified twice"},
        PortsCase{{8080, 8080}, 8080, "kestrune port 8080 specified twice"},
        // Worker or reply port outside 1 to 65535.
        PortsCase{{901, 0}, 8080, "kestrune port 0" + std::string(unusable)},
        PortsCase{{-1}, 8080, "kestrune port -1" + std::string(unusable)},
        PortsCase{{65535}, 8080, "kestrune port 65535" + std::string(unusable)},
        PortsCase{{65536}, 8080, "kestrune port 65536" + std::string(unusable)},
        // ... which is found before 0's reply port clashes with worker port 1.
        PortsCase{{0, 1}, 8080, "kestrune port 0" + std::string(unusable)},
        // A reply port that is another worker's port, in either order.
        PortsCase{{905, 901, 902}, 8080, "kestrune port 902 is the reply port of kestrune port 901"},
        PortsCase{{902, 901}, 8080, "kestrune port 902 is the reply port of kestrune port 901"},
        // The http port taken by a worker port or by a reply port.
        PortsCase{{901, 8080}, 8080, "kestrune port 8080 is the http port"},
        PortsCase{{901, 8079}, 8080, "the reply port of kestrune port 8079 is the http port 8080"},
        PortsCase{{65534}, 65535, "the reply port of kestrune port 65534 is the http port 65535"}));

struct RangeTextCase {
    std::string text;
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
};
void PrintTo(const RangeTextCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class EphemeralRangeText : public testing::TestWithParam<RangeTextCase> {};

// A range that cannot be read whole and in order is no range: start-up then takes
// Linux's default instead.
TEST_P(EphemeralRangeText, ParsesOnlyARange) {
    const auto& c = GetParam();
    const auto range = parseEphemeralRange(c.text);
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (!range) return;
    EXPECT_EQ(range->low, c.range->first);
    EXPECT_EQ(range->high, c.range->second);
}

INSTANTIATE_TEST_SUITE_P(
    PortRules, EphemeralRangeText,
    testing::Values(RangeTextCase{"32768\t60999\n", std::pair{32768, 60999}},
                    RangeTextCase{"1024 1024", std::pair{1024, 1024}},
                    RangeTextCase{"", std::nullopt},
                    RangeTextCase{"32768\n", std::nullopt},
                    RangeTextCase{"low high\n", std::nullopt},
                    RangeTextCase{"60999\t32768\n", std::nullopt}));

// A worker port is warned of when it or its reply port lies in the range, and only then.
TEST(PortRules, WarnOfWorkerPortsAmongTheKernelsOutgoingPorts) {
    const EphemeralRange range{32768, 60999};
    const auto warning = [](std::int64_t port) {
        return "kestrune port " + std::to_string(port) + " or its reply port " +
               std::to_string(port + 1) +
               " lies in the range of ports the kernel gives outgoing connections "
               "(32768-60999): a request that draws it can fail while another connection "
               "holds one of them; choose ports below 32768";
    };
    EXPECT_EQ(ephemeralRangeWarnings({901, 32766, 32767, 45000, 60999, 61000}, range),
              (std::vector<std::string>{warning(32767), warning(45000), warning(60999)}));
    EXPECT_TRUE(ephemeralRangeWarnings({901, 903}, range).empty());
}

struct NumberCase {
    std::int64_t port;
    bool valid;        // a port to listen on or connect to
    bool replyPort;    // a worker port whose reply port is a port too
    bool listenable;   // the HTTP port may be it (0: the kernel chooses)
};

// The questions every user of a port number asks, answered in one place, at the edges
// of the range.
TEST(PortRules, SayWhichNumbersArePorts) {
    for (const auto& c : {NumberCase{-1, false, false, false}, NumberCase{0, false, false, true},
                          NumberCase{1, true, true, true}, NumberCase{65534, true, true, true},
                          NumberCase{65535, true, false, true},
                          NumberCase{65536, false, false, false},
                          NumberCase{std::int64_t{1} << 32, false, false, false},
                          NumberCase{INT64_MAX, false, false, false}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(isValidPort(c.port), c.valid);
        EXPECT_EQ(hasReplyPort(c.port), c.replyPort);
        EXPECT_EQ(!refusedListenPort(c.port).has_value(), c.listenable);
    }
    EXPECT_EQ(refusedListenPort(70000), "listen tcp :70000: invalid port");
    EXPECT_EQ(refusedListenPort(-1), "listen tcp :-1: invalid port");
}

struct OperatorsPortCase {
    std::int64_t port;
    std::optional<std::string> refusal;
};

// The operators' listener never takes the payment port, a worker port or a reply port.
TEST(PortRules, KeepTheOperatorsPortOffThePaymentsPorts) {
    const std::vector<std::int64_t> workers{901, 905};
    for (const auto& c : {OperatorsPortCase{9464, std::nullopt},
                          OperatorsPortCase{8080, "port 8080 is the HTTP port"},
                          OperatorsPortCase{905, "port 905 is a kestrune port"},
                          OperatorsPortCase{906, "port 906 is the reply port of kestrune port 905"},
                          OperatorsPortCase{902, "port 902 is the reply port of kestrune port 901"},
                          // Below a worker port is no port of it.
                          OperatorsPortCase{900, std::nullopt},
                          OperatorsPortCase{904, std::nullopt}}) {
        EXPECT_EQ(refusedOperatorsPort(c.port, 8080, workers), c.refusal) << c.port;
    }
}

}  // namespace
}  // namespace relay
