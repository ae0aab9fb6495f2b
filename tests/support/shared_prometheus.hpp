#pragma once
// The Prometheus that support/prometheus_fixture.cpp starts for the run's scrape cases:
// what its state file says, and whether it is there to use. A case run without it (its
// binary run by hand, say) starts a Prometheus of its own.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/http_client.hpp"

namespace testing_support {

struct SharedPrometheus {
    // The jobs of its configuration, one per target.
    static constexpr const char* plainJob = "kestrune-relay";
    static constexpr const char* tlsJob = "kestrune-relay-tls";

    std::int64_t webPort = 0;
    // The operators' listener ports it scrapes: plainly, and over mutual TLS with the CA,
    // the client certificate and the server certificate of `certificates`.
    std::int64_t plainTarget = 0;
    std::int64_t tlsTarget = 0;
    std::string certificates;
    pid_t pid = 0;  // the fixture's process, which ends Prometheus as it ends

    std::string text() const {
        return std::to_string(webPort) + " " + std::to_string(plainTarget) + " " +
               std::to_string(tlsTarget) + " " + std::to_string(pid) + " " + certificates + "\n";
    }
    static std::optional<SharedPrometheus> parse(const std::string& text) {
        SharedPrometheus shared;
        std::istringstream in(text);
        if (!(in >> shared.webPort >> shared.plainTarget >> shared.tlsTarget >> shared.pid >>
              shared.certificates) ||
            shared.pid <= 0) {
            return std::nullopt;
        }
        return shared;
    }
    static std::optional<SharedPrometheus> read(const std::filesystem::path& state) {
        std::ifstream in(state);
        std::stringstream text;
        text << in.rdbuf();
        auto shared = parse(text.str());
        // Only a fixture's process: a PID of an ended run may have been given to another.
        if (shared && !shared->isFixture()) return std::nullopt;
        return shared;
    }

    bool isFixture() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command;
        std::getline(in, command, '\0');
        return std::filesystem::path(command).filename() == "prometheus-fixture";
    }
};

#ifdef RELAY_TEST_PROMETHEUS_STATE
// The run's Prometheus, when it is up and answers.
inline std::optional<SharedPrometheus> sharedPrometheus() {
    auto shared = SharedPrometheus::read(RELAY_TEST_PROMETHEUS_STATE);
    if (!shared) return std::nullopt;
    try {
        const auto response = httpRequest(shared->webPort, "GET", "/-/ready", {}, std::chrono::seconds(5));
        if (response && response->status == 200) return shared;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}
#endif

}  // namespace testing_support
