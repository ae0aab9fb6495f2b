#pragma once
// Assertions shared by the end-to-end suites.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace testing_support {

// As many concurrent requests as there are ports all succeed: no port was lost. For a
// relay process or one in this process.
template <typename Relay>
void expectEveryPortServes(Relay& relay, std::size_t ports) {
    std::vector<std::future<std::optional<HttpResponse>>> requests;
    for (std::size_t i = 0; i < ports; ++i) {
        requests.push_back(std::async(std::launch::async, [&relay, i] {
            return httpRequest(relay.httpPort(), "POST", "/", "ok" + std::to_string(i));
        }));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto response = requests[i].get();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << relay.log();
        EXPECT_EQ(response->body, "ok" + std::to_string(i));
    }
}

}  // namespace testing_support
