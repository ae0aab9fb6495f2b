#include "app/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/memory_budget.hpp"
#include "ops/access_log.hpp"
#include "relay/idempotency_store.hpp"

namespace relay {
namespace {

// Reads in the order start-up has always said things: the first refusal found ends the
// start, after the lines logged before it.
class Reading {
public:
    explicit Reading(ConfigRead& read) : read_(read) {}
    void line(std::string text) { read_.lines.push_back(std::move(text)); }
    ConfigRead& refuse(std::string reason) {
        read_.lines.push_back(std::move(reason));
        read_.config.reset();
        read_.status = 1;
        return read_;
    }

private:
    ConfigRead& read_;
};

const char* orEmpty(const char* text) { return text ? text : ""; }

// A positive whole number of at most a million, all of `text`.
std::optional<std::int64_t> parseCount(std::string_view text) {
    if (text.empty() || text.size() > 7) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 1'000'000) return std::nullopt;
    return value;
}

// Sets in `config` each limit `text` names (testLimitsVariable); false at the first it
// cannot read, leaving the rest as they were.
bool applyTestLimits(std::string_view text, Config& config) {
    for (bool more = true; more;) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        more = comma != std::string_view::npos;
        if (more) text.remove_prefix(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) return false;
        const auto name = item.substr(0, equals);
        auto value = item.substr(equals + 1);
        if (name == "log_queue_lines") {
            const auto lines = parseCount(value);
            if (!lines) return false;
            config.logQueueLineLimit = static_cast<std::size_t>(*lines);
            continue;
        }
        if (value.size() < 2 || value.substr(value.size() - 2) != "ms") return false;
        const auto count = parseCount(value.substr(0, value.size() - 2));
        if (!count) return false;
        const std::chrono::milliseconds ms(*count);
        if (name == "reply_wait") {
            config.relay.replyWait = ms;
        } else if (name == "port_wait") {
            config.relay.portWait = ms;
        } else if (name == "record_check") {
            config.recordCheckInterval = ms;
        } else if (name == "worker_check") {
            config.workerCheckInterval = ms;
        } else if (name == "log_exit") {
            config.logExitWait = ms;
        } else {
            return false;
        }
    }
    return true;
}

// A listener's TLS files from the variables under `prefix`: nothing while none is set, or
// why they cannot serve. A bare file name is one of the service manager's credentials
// (LoadCredential=), in $CREDENTIALS_DIRECTORY, so that a key readable by root alone
// reaches a relay that runs as a user of its own.
struct TlsRead {
    std::optional<net::TlsFiles> files;
    std::optional<std::string> refusal;
};
TlsRead readTls(const std::function<const char*(const char*)>& environment,
                const std::string& prefix, std::size_t chainLimit) {
    const auto variable = [&](const char* name) { return prefix + name; };
    const auto value = [&](const char* name) { return std::string(orEmpty(environment(variable(name).c_str()))); };
    const char* credentials = environment("CREDENTIALS_DIRECTORY");
    const auto resolve = [credentials](std::string path) {
        if (!path.empty() && path.find('/') == std::string::npos && credentials && *credentials) {
            return (std::filesystem::path(credentials) / path).string();
        }
        return path;
    };
    net::TlsFiles files{resolve(value("CERTIFICATE")), resolve(value("KEY")),
                        resolve(value("CLIENT_CA")), chainLimit, resolve(value("OCSP_RESPONSE"))};
    if (files.certificate.empty() && files.key.empty() && files.clientCa.empty() &&
        files.ocspResponse.empty()) {
        return {};
    }
    if (files.certificate.empty() || files.key.empty()) {
        return {std::nullopt,
                fmt::format("{} and {} go together: set both, or neither for plain HTTP",
                            variable("CERTIFICATE"), variable("KEY"))};
    }
    return {std::move(files), std::nullopt};
}

}  // namespace

ConfigSources processSources() {
    return ConfigSources{[](const char* name) -> const char* { return std::getenv(name); },
                         [] { return ephemeralRange(); },
                         [] { return defaultMemoryBudget(); },
                         [] { return std::thread::hardware_concurrency(); },
                         static_cast<unsigned>(geteuid()),
                         [](const char* name) -> std::optional<unsigned> {
                             passwd entry{};
                             passwd* found = nullptr;
                             std::array<char, 16 * 1024> buffer{};
                             if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 ||
                                 !found) {
                                 return std::nullopt;
                             }
                             return static_cast<unsigned>(found->pw_uid);
                         }};
}

StateDirectory stateDirectoryFrom(const std::function<const char*(const char*)>& environment,
                                  unsigned uid) {
    if (const char* set = environment(stateDirectoryVariable); set && *set) return {set};
    // systemd sets it for RuntimeDirectory=; several directories come separated by ':'.
    if (const char* runtime = environment("RUNTIME_DIRECTORY"); runtime && *runtime) {
        const std::string_view all(runtime);
        return {std::filesystem::path(all.substr(0, all.find(':')))};
    }
    if (uid == 0) return {"/run/kestrune-relay"};
    // The user's own runtime directory, which no other user can enter. It goes with the
    // user's last session (unless the user lingers): a relay that must outlive sessions
    // is better given a directory of its own.
    if (const char* runtime = environment("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return {std::filesystem::path(runtime) / "kestrune-relay"};
    }
    return {fmt::format("/tmp/kestrune-relay-{}", uid), true};
}

std::filesystem::path idempotencyStoreFrom(
    const std::function<const char*(const char*)>& environment, const StateDirectory& state) {
    if (const char* set = environment(idempotencyStoreVariable); set && *set) return set;
    // systemd sets it for StateDirectory=; several directories come separated by ':'.
    if (const char* kept = environment("STATE_DIRECTORY"); kept && *kept) {
        const std::string_view all(kept);
        return std::filesystem::path(all.substr(0, all.find(':'))) / idempotencyStoreFileName;
    }
    return state.path / idempotencyStoreFileName;
}

std::optional<std::chrono::seconds> parseRetention(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
        unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        text.remove_suffix(1);
    }
    const auto count = parseCount(text);
    if (!count) return std::nullopt;
    return std::chrono::seconds(*count * unit);
}

ConfigRead readConfig(std::string_view programName, const std::vector<std::string>& args,
                      const ConfigSources& sources) {
    ConfigRead read;
    auto parsed = parseCommandLine(args);
    if (auto* stop = std::get_if<CommandLineStop>(&parsed)) {
        if (stop->version) {
            read.version = true;
            return read;
        }
        if (!stop->message.empty()) read.usage = stop->message + "\n";
        read.usage += usageText(programName);
        read.status = 2;
        return read;
    }
    const auto& options = std::get<Options>(parsed);
    Reading reading(read);
    Config& config = read.config.emplace();
    config.httpPort = options.httpPort;
    config.httpPortGiven = options.httpGiven;
    config.kestrunePorts = options.kestrunePorts.values();

    // Options that could never serve end the process before anything is opened.
    if (auto refused = refusedPorts(config.kestrunePorts)) return reading.refuse(*refused);
    // A wait of nothing would forward every payment and then answer that it failed.
    if (options.timeout <= 0) {
        return reading.refuse(
            fmt::format("timeout {} is not a positive number of seconds", options.timeout));
    }
    config.relay = relayLimits(options.timeout);
    reading.line(fmt::format("using kestrune ports {}", options.kestrunePorts.String()));

    const auto& environment = sources.environment;
    if (const char* text = environment(ops::metricsVariable); text && *text) {
        config.operators = ops::parseListenAddress(text);
        if (!config.operators) {
            return reading.refuse(fmt::format(
                "invalid {} {:?}: want HOST:PORT, such as 127.0.0.1:9464, [::1]:9464 or :9464",
                ops::metricsVariable, text));
        }
    }
    {
        const char* text = environment(ops::accessLogVariable);
        const auto on = ops::parseAccessLogSwitch(orEmpty(text));
        if (!on) {
            return reading.refuse(fmt::format("invalid {} {:?}: want 1 (on) or 0 (off)",
                                              ops::accessLogVariable, orEmpty(text)));
        }
        config.accessLog = *on;
    }
    if (const char* text = environment(ops::trustedProxiesVariable); text && *text) {
        auto trusted = ops::parseTrustedProxies(text);
        if (!trusted) {
            return reading.refuse(fmt::format(
                "invalid {} {:?}: want IP addresses separated by commas, such as 10.0.0.5,10.0.0.6",
                ops::trustedProxiesVariable, text));
        }
        config.trustedProxies = std::move(*trusted);
    }
    if (const char* text = environment(workerUserVariable); text && *text) {
        std::optional<unsigned> uid;
        const std::string_view name(text);
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (ec == std::errc{} && end == name.data() + name.size()) {
            uid = number;
        } else if (sources.userNamed) {
            uid = sources.userNamed(text);
        }
        if (!uid) {
            return reading.refuse(fmt::format("invalid {} {:?}: no such user on this host",
                                              workerUserVariable, text));
        }
        config.workerUid = uid;
        reading.line(fmt::format("kestrune workers run as uid {} (from {})", *uid,
                                 workerUserVariable));
    }

    {
        // A client's chain within the head limit, and never more than what a real chain
        // takes: OpenSSL's buffer for it is not charged to the budget.
        auto http = readTls(environment, tlsPrefix,
                            std::min(http::ServerSettings{}.headerLimit, net::TlsFiles::defaultChainLimit));
        if (http.refusal) return reading.refuse(*http.refusal);
        config.tls = std::move(http.files);
        auto operators = readTls(environment, operatorsTlsPrefix,
                                 std::min(config.operatorsLimits.headerLimit, net::TlsFiles::defaultChainLimit));
        if (operators.refusal) return reading.refuse(*operators.refusal);
        if (operators.files && !config.operators) {
            return reading.refuse(fmt::format("{}CERTIFICATE is set but the operators' listener is "
                                              "off: set {} too",
                                              operatorsTlsPrefix, ops::metricsVariable));
        }
        config.operatorsTls = std::move(operators.files);
    }

    // Outgoing connections take their local ports from this range: one may hold a reply
    // port for a moment, or, with no worker listening, connect to itself.
    if (const auto range = sources.outgoingPorts()) {
        config.outgoingPorts = *range;
    } else {
        config.outgoingPorts = linuxEphemeralRange;
        reading.line("could not read the kernel's range of ports for outgoing connections; "
                     "taking Linux's default, 32768-60999");
    }
    for (auto& warning : ephemeralRangeWarnings(config.kestrunePorts, config.outgoingPorts)) {
        reading.line(std::move(warning));
    }

    // The memory request and reply bodies may hold at once, from the environment or else
    // half of what this process may use.
    if (const char* text = environment(memoryBudgetVariable)) {
        const auto size = parseMemorySize(text);
        if (!size) {
            return reading.refuse(fmt::format(
                "invalid {} {:?}: want bytes, or a number with K, M or G", memoryBudgetVariable,
                text));
        }
        config.memoryBudget = *size;
        reading.line(fmt::format("memory budget for bodies: {} bytes (from {})", *size,
                                 memoryBudgetVariable));
    } else {
        config.memoryBudget = sources.defaultMemoryBudget();
        reading.line(fmt::format("memory budget for bodies: {} bytes (half of what this process "
                                 "may use)",
                                 config.memoryBudget));
    }

    if (const char* text = environment(testLimitsVariable); text && *text) {
        if (!applyTestLimits(text, config)) {
            return reading.refuse(fmt::format(
                "invalid {} {:?}: want NAME=VALUE,..., such as reply_wait=300ms,port_wait=100ms",
                testLimitsVariable, text));
        }
        reading.line(fmt::format("limits for tests, not for payments: {} (from {})", text,
                                 testLimitsVariable));
    }

    config.stateDirectory = stateDirectoryFrom(environment, sources.uid);
    config.idempotencyStore = idempotencyStoreFrom(environment, config.stateDirectory);
    if (const char* text = environment(idempotencyStoreBytesVariable); text && *text) {
        const auto size = parseMemorySize(text);
        if (!size || *size == 0) {
            return reading.refuse(fmt::format("invalid {} {:?}: want bytes, or a number with K, M or G",
                                              idempotencyStoreBytesVariable, text));
        }
        config.idempotencyStoreBytes = *size;
    }
    if (const char* text = environment(idempotencyRetentionVariable); text && *text) {
        const auto retention = parseRetention(text);
        if (!retention) {
            return reading.refuse(fmt::format(
                "invalid {} {:?}: want seconds, or a number with s, m or h, such as 24h",
                idempotencyRetentionVariable, text));
        }
        config.idempotencyRetention = *retention;
    }
    // A key must outlive every answer its payment can still get from this relay's own
    // exchanges: expired sooner, a retry would be paid again while the first may still be
    // answered.
    if (const auto longest = std::chrono::ceil<std::chrono::seconds>(longestExchange(config.relay));
        config.idempotencyRetention < longest) {
        return reading.refuse(fmt::format(
            "{} {}s is shorter than the longest a payment can wait for its reply ({}s with "
            "-timeout {}): a retry could be paid again",
            idempotencyRetentionVariable, config.idempotencyRetention.count(), longest.count(),
            options.timeout));
    }
    config.passedSocket = {orEmpty(environment("LISTEN_PID")), orEmpty(environment("LISTEN_FDS"))};
    config.eventLoops = std::max(1u, sources.cores() / 2);
    return read;
}

}  // namespace relay
