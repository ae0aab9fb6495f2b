#pragma once
// The relay's configuration, read once at start-up from the command line and the
// environment: the rest of the program reads this value, never the environment. Reading
// it is a pure function of its sources, so that every rule and every message is tested
// without a process; only main prints and exits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "base/log.hpp"
#include "http/server.hpp"
#include "net/listen_socket.hpp"
#include "ops/access_log.hpp"
#include "net/tls.hpp"
#include "ops/operators.hpp"
#include "relay/port_rules.hpp"
#include "relay/port_state.hpp"
#include "relay/relay_handler.hpp"
#include "relay/relay_settings.hpp"
#include "relay/worker_health.hpp"

namespace relay {

// The limits on a client of the HTTP port. Neither the command line nor the environment
// sets them: tests that wait one out shorten it. The read and write limits default to the
// HTTP server's own, named there.
struct ClientLimits {
    // A client has this long for a request's head and body; an idle keep-alive connection
    // this long for its next request.
    Clock::duration read = http::ServerSettings{}.readTimeout;
    // From the accept to the end of the first request; zero: the read limit.
    Clock::duration firstRequest = http::ServerSettings{}.firstRequestTimeout;
    // From the moment the response is ready: a client that stops reading must not hold
    // its connection, and the memory of its response, for ever.
    Clock::duration write = http::ServerSettings{}.writeTimeout;
    // The handler's bound past the longest its own waits take (longestHandling): the
    // response has its own write limit, so this is only against a fault of its own.
    Clock::duration handlerMargin = std::chrono::seconds(1);
};

// The limits on a client of the operators' listener: scrapers and balancers' probes.
struct OperatorsLimits {
    // A scrape or a probe has a short head: a long one holds memory a payment needs.
    std::size_t headerLimit = 16 * 1024;
    // Its answer is read from memory and /proc: anything longer is a fault.
    Clock::duration handler = std::chrono::seconds(10);
    // Scrapers and probes send their request as soon as they connect: one that has not
    // within a few seconds holds a place another probe needs.
    Clock::duration firstRequest = std::chrono::seconds(3);
};

struct Config {
    // From the command line.
    std::int64_t httpPort = 8080;  // 0: the kernel chooses
    bool httpPortGiven = false;    // by -http, rather than the default
    std::vector<std::int64_t> kestrunePorts;
    // The relay's bounds on an exchange: the reply wait from -timeout, the send bound and
    // the wait for a free port as the relay sets them for it.
    RelayLimits relay = relayLimits(Options{}.timeout);

    // From the environment.
    // The memory request and reply bodies may hold at once (readConfig sets it: this
    // default is for a configuration made in code).
    std::size_t memoryBudget = 256 << 20;
    // Where the operators' listener listens; nothing: it is off (and so are the metrics).
    std::optional<ops::ListenAddress> operators;
    // TLS on the HTTP port, and on the operators' listener; nothing: plain HTTP there.
    std::optional<net::TlsFiles> tls;
    std::optional<net::TlsFiles> operatorsTls;
    // One line per request on standard error.
    bool accessLog = false;
    // The balancers whose X-Forwarded-For the access log names beside the peer.
    ops::TrustedProxies trustedProxies;
    // The user the workers run as, where the operator named one: nothing listening on a
    // worker port as anyone else is sent a payment, and no reply is taken from anyone
    // else. Unnamed: the user first seen serving each port.
    std::optional<unsigned> workerUid;
    // Where the port records live.
    StateDirectory stateDirectory;
    // The records of keyed payments (Idempotency-Key): the file, the size past which no new
    // key is taken, and how long a record answers its retries.
    std::filesystem::path idempotencyStore;
    std::uint64_t idempotencyStoreBytes = 1ull << 30;
    std::chrono::seconds idempotencyRetention = std::chrono::hours(24);
    // A socket passed in by a service manager, as its variables said at start-up.
    net::PassedVariables passedSocket;

    // Neither on the command line nor in the environment: today's values as defaults.
    ClientLimits client;
    OperatorsLimits operatorsLimits;
    // How long a port whose worker failed is set aside.
    WorkerBackoffs backoffs;
    // How often a port held for a payment its worker took and has not answered asks
    // whether that worker is still there.
    Clock::duration workerCheckInterval = defaultWorkerCheckInterval;
    // How often the kernel's table of listening sockets is read, to set aside the ports
    // that nothing listens on and take them back once something does: between payments,
    // so that a host whose workers are down says so at once (one read, tens of
    // microseconds, for all ports). Zero: not read, as where the table cannot be read
    // (the ports are judged by their payments alone).
    Clock::duration listenerCheckInterval = std::chrono::milliseconds(200);
    // The workers run on this host too, and each exchange keeps one of them busy: the
    // relay takes half the cores for its event loops and leaves the rest to them.
    unsigned eventLoops = 1;
    // Every response names its request by X-Request-Id.
    bool requestIds = true;
    // The accept loop makes Asio's socket records ahead of a crowd (see listener.cpp): a
    // tuning of the process's heap, for a process that is the relay alone.
    bool socketRecordsAhead = true;
    // The kernel's range of ports for outgoing connections.
    EphemeralRange outgoingPorts = linuxEphemeralRange;
    // How often the port records are looked for, in case they were removed under the relay.
    Clock::duration recordCheckInterval = std::chrono::seconds(1);
    // The log's queue bound and its wait at the exit (base/log.hpp), for the process.
    std::size_t logQueueLineLimit = logQueueLines;
    std::chrono::milliseconds logExitWait = defaultLogExitBound;
};

// Shorter limits than the command line can give, for the binary's own tests, which would
// otherwise wait out a second (or fill a 16,384-line queue) again and again to see one
// pass: "NAME=VALUE,...", with reply_wait, port_wait, record_check, worker_check and
// log_exit in milliseconds ("300ms") and log_queue_lines a count. Unset: the relay's own
// values. Never for a relay that serves payments: start-up says when it is set.
inline constexpr const char* workerUserVariable = "KESTRUNE_RELAY_WORKER_USER";
inline constexpr const char* testLimitsVariable = "KESTRUNE_RELAY_TEST_LIMITS";

// What the configuration is read from besides the command line: the environment and the
// facts of this host it depends on. processSources() gives the process's own; a test
// gives its own.
struct ConfigSources {
    // As getenv: nothing for a variable that is not set.
    std::function<const char*(const char*)> environment;
    std::function<std::optional<EphemeralRange>()> outgoingPorts;
    std::function<std::size_t()> defaultMemoryBudget;
    std::function<unsigned()> cores;
    unsigned uid = 0;
    // The uid of a user by name, as the system's user database has it; may be empty (then
    // only numeric uids are understood).
    std::function<std::optional<unsigned>(const char*)> userNamed;
};
ConfigSources processSources();

// What reading the configuration comes to: the lines start-up logs, in order, and the
// configuration; or, without one, the end of the start, whose reason is the last line
// (status 1), or the command line's message and usage listing for standard error
// (status 2: -help, or a mistake).
struct ConfigRead {
    std::optional<Config> config;
    std::vector<std::string> lines;
    int status = 0;
    std::string usage;  // with status 2
    // Without a configuration and with status 0: the command line asked for the version.
    bool version = false;
};

// `args` excludes the program name.
ConfigRead readConfig(std::string_view programName, const std::vector<std::string>& args,
                      const ConfigSources& sources);

// The variables that set TLS on a listener: `prefix` followed by CERTIFICATE, KEY,
// CLIENT_CA and OCSP_RESPONSE.
inline constexpr const char* tlsPrefix = "KESTRUNE_RELAY_TLS_";
inline constexpr const char* operatorsTlsPrefix = "KESTRUNE_RELAY_OPERATORS_TLS_";

// Where the records live: KESTRUNE_RELAY_STATE_DIRECTORY, else the service manager's
// runtime directory (RUNTIME_DIRECTORY), else /run/kestrune-relay for root, else the
// user's runtime directory ($XDG_RUNTIME_DIR/kestrune-relay), else /tmp/kestrune-relay-UID.
// The idempotency store's file: KESTRUNE_RELAY_IDEMPOTENCY_STORE, else idempotency.sqlite in
// the service manager's state directory (STATE_DIRECTORY, which survives a reboot), else in
// `state`, the port records' directory.
std::filesystem::path idempotencyStoreFrom(
    const std::function<const char*(const char*)>& environment, const StateDirectory& state);

// A duration of whole seconds, minutes or hours ("86400", "90s", "30m", "24h"), more than 0.
std::optional<std::chrono::seconds> parseRetention(std::string_view text);

StateDirectory stateDirectoryFrom(const std::function<const char*(const char*)>& environment,
                                  unsigned uid);

}  // namespace relay
