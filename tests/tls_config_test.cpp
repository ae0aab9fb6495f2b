// Which variables set TLS on each listener, and the starts they refuse.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/config.hpp"

namespace relay {
namespace {

using Environment = std::map<std::string, std::string>;

// Calls readConfig with host facts that are the same in each case, so that one case differs from
// another by its environment map alone. Variables set in the test process itself do not come
// through this lookup.
ConfigRead readWith(const Environment& environment) {
    ConfigSources sources;
    // Holds the map by reference and hands out pointers into its strings, so both last only as
    // long as the caller's map, and changing an entry could leave a pointer dangling.
    sources.environment = [&environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        // An absent variable reads as null, as with getenv; one set to nothing would read as an
        // empty string instead.
        return found == environment.end() ? nullptr : found->second.c_str();
    };
    // The port 9001 passed below lies under this range, so the two do not overlap.
    sources.outgoingPorts = [] { return std::optional<EphemeralRange>(EphemeralRange{32768, 60999}); };
    sources.defaultMemoryBudget = [] { return std::size_t{1} << 30; };
    sources.cores = [] { return 2u; };
    // The port is the sole argument, so the TLS settings a case expects can come from its
    // variables only.
    return readConfig("kestrune-relay", {"-port", "9001"}, sources);
}

// The cases fill these fields by position, so a reordered or inserted field shifts each entry
// below.
struct TlsCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    Environment environment;
    // Nothing: the start goes on; else the line it stops on.
    std::optional<std::string> refusal;
    // Nothing means the listener is expected to have no TLS. Cases with a refusal return before
    // this is compared.
    std::optional<net::TlsFiles> http;
    std::optional<net::TlsFiles> operators;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in TlsCase's namespace;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class TlsVariables : public testing::TestWithParam<TlsCase> {};

TEST_P(TlsVariables, SetEachListenerOrStopTheStart) {
    const auto& c = GetParam();
    const auto read = readWith(c.environment);
    if (c.refusal) {
        ASSERT_FALSE(read.config);
        EXPECT_EQ(read.status, 1);
        // Only the last line is compared, and in full, so a changed wording fails here.
        EXPECT_EQ(read.lines.back(), *c.refusal);
        // There is no config to dereference past this point.
        return;
    }
    // An ASSERT, as the checks below dereference the config.
    ASSERT_TRUE(read.config) << read.lines.back();
    // Compares field by field, so a field added to TlsFiles goes unchecked until it is listed
    // here.
    const auto same = [](const std::optional<net::TlsFiles>& got, const std::optional<net::TlsFiles>& want) {
        if (!want) return !got;
        return got && got->certificate == want->certificate && got->key == want->key &&
               got->clientCa == want->clientCa && got->chainLimit == want->chainLimit &&
               got->ocspResponse == want->ocspResponse;
    };
    EXPECT_TRUE(same(read.config->tls, c.http));
    // Both listeners are checked each time: certificateAndKey also fails if the HTTP port's files
    // turn up on the operators' listener.
    EXPECT_TRUE(same(read.config->operatorsTls, c.operators));
}

// Within each listener's head limit, and never over what a real chain takes.
const std::size_t httpChain = 32 * 1024;
// 16384, half of the HTTP port's 32768, so operatorsOwn fails if both listeners are given the same
// limit.
const std::size_t operatorsChain = 16 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVariables,
    testing::Values(
        TlsCase{"noneSet", {}, std::nullopt, std::nullopt, std::nullopt},
        TlsCase{"certificateAndKey",
                {{"KESTRUNE_RELAY_TLS_CERTIFICATE", "/etc/r/cert.pem"}, {"KESTRUNE_RELAY_TLS_KEY", "/etc/r/key.pem"}},
                std::nullopt, net::TlsFiles{"/etc/r/cert.pem", "/etc/r/key.pem", "", httpChain, ""}, std::nullopt},
        // A bare name is a credential of the service manager's.
        TlsCase{"credentials",
                {{"CREDENTIALS_DIRECTORY", "/run/credentials/kestrune-relay.service"},
                 {"KESTRUNE_RELAY_TLS_CERTIFICATE", "/etc/r/cert.pem"},
                 {"KESTRUNE_RELAY_TLS_KEY", "tls-key"},
                 {"KESTRUNE_RELAY_TLS_CLIENT_CA", "client-ca.pem"},
                 {"KESTRUNE_RELAY_TLS_OCSP_RESPONSE", "ocsp.der"}},
                std::nullopt,
                net::TlsFiles{"/etc/r/cert.pem", "/run/credentials/kestrune-relay.service/tls-key",
                              "/run/credentials/kestrune-relay.service/client-ca.pem", httpChain,
                              "/run/credentials/kestrune-relay.service/ocsp.der"},
                std::nullopt},
        TlsCase{"operatorsOwn",
                {{"KESTRUNE_RELAY_METRICS", "127.0.0.1:9464"},
                 {"KESTRUNE_RELAY_OPERATORS_TLS_CERTIFICATE", "/o/c.pem"},
                 {"KESTRUNE_RELAY_OPERATORS_TLS_KEY", "/o/k.pem"},
                 {"KESTRUNE_RELAY_OPERATORS_TLS_CLIENT_CA", "/o/ca.pem"}},
                std::nullopt, std::nullopt, net::TlsFiles{"/o/c.pem", "/o/k.pem", "/o/ca.pem", operatorsChain, ""}},
        TlsCase{"keyWithoutCertificate",
                {{"KESTRUNE_RELAY_TLS_KEY", "/etc/r/key.pem"}},
                "KESTRUNE_RELAY_TLS_CERTIFICATE and KESTRUNE_RELAY_TLS_KEY go together: set both, or "
                "neither for plain HTTP", std::nullopt, std::nullopt},
        TlsCase{"clientCaAlone",
                {{"KESTRUNE_RELAY_TLS_CLIENT_CA", "/etc/r/ca.pem"}},
                "KESTRUNE_RELAY_TLS_CERTIFICATE and KESTRUNE_RELAY_TLS_KEY go together: set both, or "
                "neither for plain HTTP", std::nullopt, std::nullopt},
        TlsCase{"ocspResponseAlone",
                {{"KESTRUNE_RELAY_TLS_OCSP_RESPONSE", "/etc/r/ocsp.der"}},
                "KESTRUNE_RELAY_TLS_CERTIFICATE and KESTRUNE_RELAY_TLS_KEY go together: set both, or "
                "neither for plain HTTP", std::nullopt, std::nullopt},
        TlsCase{"operatorsTlsWithoutTheListener",
                {{"KESTRUNE_RELAY_OPERATORS_TLS_CERTIFICATE", "/o/c.pem"},
                 {"KESTRUNE_RELAY_OPERATORS_TLS_KEY", "/o/k.pem"}},
                "KESTRUNE_RELAY_OPERATORS_TLS_CERTIFICATE is set but the operators' listener is off: "
                "set KESTRUNE_RELAY_METRICS too", std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relay
