#include "relay/worker_exchange.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

struct SenderCase {
    std::string peer;
    std::string local;
    bool accepted;
};
void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.peer << " to " << c.local; }

class ReplySender : public testing::TestWithParam<SenderCase> {};

// Only this host may hand the relay a reply: loopback, or a peer connecting from the
// very address it reached us on.
TEST_P(ReplySender, IsAcceptedOnlyFromThisHost) {
    const auto& c = GetParam();
    EXPECT_EQ(isThisHost(boost::asio::ip::make_address(c.peer), boost::asio::ip::make_address(c.local)),
              c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerExchange, ReplySender,
    testing::Values(SenderCase{"127.0.0.1", "127.0.0.1", true},
                    SenderCase{"127.8.9.10", "127.0.0.1", true},
                    SenderCase{"::1", "::1", true},
                    SenderCase{"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
                    SenderCase{"10.1.2.3", "10.1.2.3", true},
                    SenderCase{"::ffff:10.1.2.3", "10.1.2.3", true},
                    SenderCase{"10.1.2.4", "10.1.2.3", false},
                    SenderCase{"::ffff:192.168.1.9", "::ffff:10.1.2.3", false},
                    SenderCase{"fe80::1", "fe80::2", false},
                    SenderCase{"10.1.2.3", "0.0.0.0", false}));

TEST(WorkerExchange, PortsOutsideTheTcpRangeAreInvalid) {
    for (const std::int64_t port : {-1LL, 0LL, 65536LL, 1LL << 32}) EXPECT_FALSE(isValidPort(port));
    for (const std::int64_t port : {1LL, 8080LL, 65535LL}) EXPECT_TRUE(isValidPort(port));
}

}  // namespace
}  // namespace relay
