// TLS on the HTTP port and the operators' listener, with the binary and real clients
// (curl, OpenSSL's s_client, Python's ssl); certificates made for each case with the
// openssl command. The handshake's read limit is waited out in process
// (in_process_tls_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/tls_certificates.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The relay with TLS and client certificates on its HTTP port, metrics on the operators'
// listener (plain, unless a case sets its TLS too).
class Tls : public testing::Test {
protected:
    Certificates certs;
    std::int64_t workerPort = freeWorkerPort();
    FakeWorker worker{workerPort};
    // A second port, so that a port held for a reply its worker gave and the relay turned
    // away (the race the README's neighbours' section tells of) does not stop the load.
    std::int64_t sparePort = freeWorkerPort();
    FakeWorker spare{sparePort};
    int calls() const { return worker.calls() + spare.calls(); }
    std::int64_t operatorsPort = freePort();
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;

    void set(const std::string& name, const std::string& value) {
        environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
    std::unique_ptr<RelayProcess> start(std::vector<std::string> args = {}) {
        set("KESTRUNE_RELAY_TLS_CERTIFICATE", certs.cert("server"));
        set("KESTRUNE_RELAY_TLS_KEY", certs.key("server"));
        set("KESTRUNE_RELAY_TLS_CLIENT_CA", certs.cert("ca"));
        set("KESTRUNE_RELAY_METRICS", fmt::format("127.0.0.1:{}", operatorsPort));
        return std::make_unique<RelayProcess>(std::vector<std::int64_t>{workerPort, sparePort},
                                              std::move(args));
    }
    // curl to the relay's port, with the CA and whatever `options` add.
    CommandResult curl(std::int64_t port, const std::string& options) {
        return run(fmt::format("curl -q -sS --noproxy '*' --max-time 20 --cacert {} {} "
                               "https://127.0.0.1:{}/pay",
                               certs.cert("ca"), options, port));
    }
    CommandResult pay(std::int64_t port, const std::string& body) {
        return curl(port, fmt::format("--cert {} --key {} --data-binary '{}'", certs.cert("client"),
                                      certs.key("client"), body));
    }
    std::string scrape(const std::string& scheme = "http", const std::string& options = {}) {
        return run(fmt::format("curl -q -sS --noproxy '*' --max-time 20 --cacert {} {} "
                               "{}://127.0.0.1:{}/metrics",
                               certs.cert("ca"), options, scheme, operatorsPort))
            .output;
    }
    // The subject of the certificate the relay shows a new handshake.
    std::string servedSubject(std::int64_t port) {
        return run(fmt::format("openssl s_client -connect 127.0.0.1:{} -cert {} -key {} -CAfile {} "
                               "</dev/null | openssl x509 -noout -subject",
                               port, certs.cert("client"), certs.key("client"), certs.cert("ca")))
            .output;
    }
};

double metricValue(const std::string& scrape, const std::string& series) {
    const auto at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stod(scrape.substr(at + series.size() + 2));
}

TEST_F(Tls, PaymentsGoThroughWithAClientCertificateOnEveryClient) {
    auto relay = start();
    const auto paid = pay(relay->httpPort(), "amount=12.50");
    ASSERT_EQ(paid.status, 0) << paid.output << relay->log();
    EXPECT_EQ(paid.output, "amount=12.50");

    // Python's ssl: several payments on one kept-alive connection, TLS 1.3, ALPN http/1.1.
    const auto script = fmt::format(
        "import ssl, http.client\n"
        "ctx = ssl.create_default_context(cafile='{}')\n"
        "ctx.load_cert_chain('{}', '{}')\n"
        "ctx.set_alpn_protocols(['http/1.1'])\n"
        "c = http.client.HTTPSConnection('127.0.0.1', {}, context=ctx)\n"
        "for i in range(5):\n"
        "    c.request('POST', '/', body=b'payment %d' % i)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.read().decode())\n"
        "print(c.sock.version(), c.sock.selected_alpn_protocol())\n",
        certs.cert("ca"), certs.cert("client"), certs.key("client"), relay->httpPort());
    std::ofstream(certs.path("client.py")) << script;
    const auto python = run("python3 " + certs.path("client.py"));
    ASSERT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(python.output,
              "200 payment 0\n200 payment 1\n200 payment 2\n200 payment 3\n200 payment 4\n"
              "TLSv1.3 http/1.1\n");

    // TLS 1.2 still serves, with a suite of forward secrecy and an AEAD.
    const auto tls12 = run(fmt::format(
        "openssl s_client -tls1_2 -connect 127.0.0.1:{} -cert {} -key {} -CAfile {} </dev/null",
        relay->httpPort(), certs.cert("client"), certs.key("client"), certs.cert("ca")));
    EXPECT_NE(tls12.output.find("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos)
        << tls12.output;

    // A client's renegotiation is refused with an alert.
    const auto renegotiation = run(fmt::format(
        "sh -c '(echo R; sleep 1) | openssl s_client -tls1_2 -connect 127.0.0.1:{} -cert {} -key {} "
        "-CAfile {}'",
        relay->httpPort(), certs.cert("client"), certs.key("client"), certs.cert("ca")));
    EXPECT_NE(renegotiation.output.find("RENEGOTIATING"), std::string::npos) << renegotiation.output;
    EXPECT_NE(renegotiation.output.find(":no renegotiation:"), std::string::npos) << renegotiation.output;

    // A resumed session: the second of two connections that share a session.
    const auto resumed = run(fmt::format(
        "openssl s_client -tls1_2 -reconnect -connect 127.0.0.1:{} -cert {} -key {} -CAfile {} "
        "</dev/null",
        relay->httpPort(), certs.cert("client"), certs.key("client"), certs.cert("ca")));
    EXPECT_NE(resumed.output.find("Reused, TLSv1.2"), std::string::npos) << resumed.output;

    const auto expiry = metricValue(
        scrape(), "kestrune_relay_tls_certificate_expiry_timestamp_seconds{listener=\"http\"}");
    const auto now = static_cast<double>(std::time(nullptr));
    EXPECT_GT(expiry, now + 29 * 86400.0);
    EXPECT_LT(expiry, now + 31 * 86400.0);
    EXPECT_TRUE(relay->waitForLog("TLS on the HTTP port: certificate /CN=first, expires "));
}

// Each client the port must turn away, how, and the reason it is counted under. After
// each, the connection has ended and a good client is still served.
struct Refused {
    const char* name;
    const char* reason;  // the metric's label
};

class TlsRefused : public Tls, public testing::WithParamInterface<Refused> {
protected:
    CommandResult attempt(std::int64_t port) {
        const std::string name = GetParam().name;
        const auto client = fmt::format("--cert {} --key {}", certs.cert("client"), certs.key("client"));
        if (name == "noClientCertificate") return curl(port, "-d x");
        if (name == "anotherCasClient") {
            return curl(port, fmt::format("--cert {} --key {} -d x", certs.cert("stranger"),
                                          certs.key("stranger")));
        }
        if (name == "expiredClient") {
            return curl(port, fmt::format("--cert {} --key {} -d x", certs.cert("expired"),
                                          certs.key("expired")));
        }
        if (name == "hugeChain") {
            return curl(port, fmt::format("--cert {} --key {} -d x", certs.cert("huge"), certs.key("huge")));
        }
        if (name == "tls11") return curl(port, client + " --tlsv1.1 --tls-max 1.1 -d x");
        if (name == "cbcWithRsaKeyExchange") {
            return curl(port, client + " --tls-max 1.2 --ciphers AES128-SHA -d x");
        }
        if (name == "h2Only") {
            return run(fmt::format("openssl s_client -alpn h2 -connect 127.0.0.1:{} -cert {} -key {} "
                                   "</dev/null",
                                   port, certs.cert("client"), certs.key("client")));
        }
        if (name == "plainHttp") {
            return run(fmt::format("curl -q -sS --max-time 20 -d x http://127.0.0.1:{}/", port));
        }
        // Garbage: bytes that are no TLS record, then the wait for the relay's end.
        const int fd = openConnection(port);
        sendAll(fd, std::string(64, '\x16') + std::string(512, 'z'));
        timeval bound{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char sink[256];
        ssize_t n = 0;
        while ((n = recv(fd, sink, sizeof sink, 0)) > 0) {
        }
        close(fd);
        return CommandResult{n == 0 || errno == ECONNRESET ? 1 : 0, "garbage"};
    }
};

TEST_P(TlsRefused, EndsTheConnectionAndServesTheNext) {
    auto relay = start();
    const auto before = calls();
    const auto refused = attempt(relay->httpPort());
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_EQ(calls(), before) << "a refused client's request reached the worker";
    const auto series =
        fmt::format("kestrune_relay_tls_handshake_failures_total{{reason=\"{}\"}}", GetParam().reason);
    EXPECT_TRUE(waitUntil([&] { return metricValue(scrape(), series) >= 1; }, 10s, 50ms))
        << scrape() << relay->log();
    EXPECT_TRUE(relay->waitForLog("http: TLS handshake with ")) << relay->log();
    const auto paid = pay(relay->httpPort(), "after");
    EXPECT_EQ(paid.output, "after") << relay->log();
    EXPECT_FALSE(relay->process().waitExit(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, TlsRefused,
    testing::Values(Refused{"noClientCertificate", "client_certificate"},
                    Refused{"anotherCasClient", "client_certificate"},
                    Refused{"expiredClient", "client_certificate"},
                    Refused{"hugeChain", "too_large"},
                    Refused{"tls11", "protocol"}, Refused{"cbcWithRsaKeyExchange", "protocol"},
                    Refused{"h2Only", "protocol"}, Refused{"plainHttp", "protocol"},
                    Refused{"garbage", "protocol"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// A renewed certificate is taken on SIGHUP while payments go on: none fails, the next
// handshake shows it; a file that does not load then leaves it in place.
TEST_F(Tls, ReloadsOnSighupUnderLoadAndKeepsTheOldContextWhenAFileDoesNotLoad) {
    // A short reply wait: a reply the relay takes for a stray's (below) holds its port for
    // no longer than that.
    auto relay = start({"-timeout", "2"});
    ASSERT_NE(servedSubject(relay->httpPort()).find("CN = first"), std::string::npos);

    // Payments on kept-alive and on new connections until the stop file appears.
    const auto script = fmt::format(
        "import ssl, http.client, os\n"
        "ctx = ssl.create_default_context(cafile='{}')\n"
        "ctx.load_cert_chain('{}', '{}')\n"
        "ok = failed = other = 0\n"
        "while not os.path.exists('{}') and ok + failed + other < 20000:\n"
        "    c = http.client.HTTPSConnection('127.0.0.1', {}, context=ctx, timeout=20)\n"
        "    for i in range(5):\n"
        "        try:\n"
        "            c.request('POST', '/', body=b'p%d' % i)\n"
        "            r = c.getresponse()\n"
        "            good = r.status == 200 and r.read() == b'p%d' % i\n"
        "            ok += good\n"
        "            other += not good\n"
        "        except Exception as e:\n"
        "            failed += 1\n"
        "            print(e)\n"
        "            break\n"
        "    c.close()\n"
        "print('ok', ok, 'failed', failed, 'other', other)\n",
        certs.cert("ca"), certs.cert("client"), certs.key("client"), certs.path("stop"),
        relay->httpPort());
    std::ofstream(certs.path("load.py")) << script;
    CommandResult load;
    std::thread client([&] { load = run("python3 " + certs.path("load.py")); });
    // Each step of the reload while payments are under way.
    const auto paying = [&] {
        const auto from = calls();
        return waitUntil([&] { return calls() >= from + 20; }, 20s);
    };
    EXPECT_TRUE(paying());

    certs.makeServer("renewed", "second");
    fs::rename(certs.cert("renewed"), certs.cert("server"));
    fs::rename(certs.key("renewed"), certs.key("server"));
    kill(relay->process().pid(), SIGHUP);
    EXPECT_TRUE(relay->waitForLog("TLS on the HTTP port: reloaded: certificate /CN=second"))
        << relay->log();
    EXPECT_NE(servedSubject(relay->httpPort()).find("CN = second"), std::string::npos);
    EXPECT_TRUE(paying());

    std::ofstream(certs.cert("server"), std::ios::trunc) << "not a certificate\n";
    kill(relay->process().pid(), SIGHUP);
    EXPECT_TRUE(relay->waitForLog(
        "TLS on the HTTP port: reload failed, keeping the current certificate: TLS certificate"))
        << relay->log();
    EXPECT_NE(servedSubject(relay->httpPort()).find("CN = second"), std::string::npos);

    EXPECT_TRUE(paying());
    std::ofstream(certs.path("stop")) << "";
    client.join();
    // No connection or handshake failed across the reloads. A payment not answered 200 is
    // let pass only where the relay took its worker's reply for a stray's (the race of
    // its event loop that the README's neighbours' section tells of, which a loaded
    // machine shows now and then), never for TLS.
    // Around such a payment the client may also lose its connection once (seen under
    // ThreadSanitizer: a 500 after the reply wait, then a request that failed): a failure of
    // either kind is let pass once for each reply turned away.
    const std::regex counts("ok ([0-9]+) failed ([0-9]+) other ([0-9]+)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(load.output, found, counts)) << load.output << relay->log();
    EXPECT_GT(std::stoi(found[1]), 0);
    const auto turnedAway = countLines(relay->log(), "discarded a reply connection to port");
    EXPECT_LE(std::stoi(found[2]), turnedAway) << load.output << relay->log();
    EXPECT_LE(std::stoi(found[3]), turnedAway) << load.output << relay->log();
    EXPECT_FALSE(relay->process().waitExit(0ms));
}

// HAProxy as the README's balancer: mutual TLS to the relay, its certificate checked by
// name. A client of HAProxy's plain port pays through it.
// A client that completes its handshake and then sends a record's first byte only leaves
// TLS holding part of a record: its loop waits for the rest, it does not spin on it, and
// the payments dealt to that loop go on.
TEST_F(Tls, PartOfARecordAfterTheHandshakeCostsNoCpu) {
    auto relay = start();
    std::ofstream(certs.path("part.py"))
        << fmt::format("import os, socket, ssl, time\n"
                       "ctx = ssl.create_default_context(cafile='{}')\n"
                       "ctx.load_cert_chain('{}', '{}')\n"
                       "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', {})),\n"
                       "                    server_hostname='localhost')\n"
                       "socket.socket(fileno=os.dup(s.fileno())).send(b'\\x17')\n"
                       "print('sent', flush=True)\n"
                       "time.sleep(3)\n",
                       certs.cert("ca"), certs.cert("client"), certs.key("client"),
                       relay->httpPort());
    CommandResult held;
    std::thread client([&] { held = run("python3 " + certs.path("part.py")); });
    // Past the handshake (a few milliseconds), then a second of the client holding it.
    std::this_thread::sleep_for(500ms);
    const auto before = cpuTime(relay->process().pid());
    const auto start = std::chrono::steady_clock::now();
    // Several payments, so that some are dealt to the held connection's loop.
    for (int i = 0; i < 8; ++i) {
        const auto paid = pay(relay->httpPort(), fmt::format("payment {}", i));
        EXPECT_EQ(paid.output, fmt::format("payment {}", i));
    }
    std::this_thread::sleep_for(1s);
    const auto spent = cpuTime(relay->process().pid()) - before;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    client.join();
    EXPECT_NE(held.output.find("sent"), std::string::npos) << held.output;
    // A spinning loop takes all of a core; 8 payments with their handshakes take a small
    // part of one, under the sanitizers too.
    EXPECT_LT(spent, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / 2)
        << "the relay spent " << spent.count() << " ms of CPU in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

TEST_F(Tls, HaproxyPaysThroughTheRecipesMutualTls) {
    auto relay = start();
    const auto haproxyPort = freePort();
    run(fmt::format("cat {} {} > {}", certs.cert("client"), certs.key("client"), certs.path("haproxy.pem")));
    std::ofstream(certs.path("haproxy.cfg"))
        << fmt::format("global\n"
                       "    log stderr format raw local0 err\n"
                       "defaults\n"
                       "    mode http\n"
                       "    timeout connect 5s\n"
                       "    timeout client 30s\n"
                       "    timeout server 30s\n"
                       "frontend kestrune\n"
                       "    bind 127.0.0.1:{}\n"
                       "    default_backend kestrune_relay\n"
                       "backend kestrune_relay\n"
                       "    option http-server-close\n"
                       "    default-server ssl verify required ca-file {} crt {} verifyhost localhost\n"
                       "    server relay1 127.0.0.1:{}\n",
                       haproxyPort, certs.cert("ca"), certs.path("haproxy.pem"), relay->httpPort());
    ChildProcess haproxy(HAPROXY_BINARY, {"-db", "-f", certs.path("haproxy.cfg")});
    ASSERT_TRUE(waitUntil([&] { return HttpConnection::canConnect(haproxyPort); }, 10s))
        << haproxy.stderrText();
    for (int i = 0; i < 3; ++i) {
        const auto paid = run(fmt::format("curl -q -sS --noproxy '*' --max-time 20 --data-binary "
                                          "'payment {}' http://127.0.0.1:{}/pay",
                                          i, haproxyPort));
        EXPECT_EQ(paid.output, fmt::format("payment {}", i)) << haproxy.stderrText() << relay->log();
    }
}

TEST_F(Tls, OperatorsListenerServesScrapesOverTlsWithClientCertificates) {
    set("KESTRUNE_RELAY_OPERATORS_TLS_CERTIFICATE", certs.cert("server"));
    set("KESTRUNE_RELAY_OPERATORS_TLS_KEY", certs.key("server"));
    set("KESTRUNE_RELAY_OPERATORS_TLS_CLIENT_CA", certs.cert("ca"));
    auto relay = start();
    const auto client = fmt::format("--cert {} --key {}", certs.cert("client"), certs.key("client"));
    const auto metrics = scrape("https", client);
    EXPECT_NE(metrics.find(
                  "kestrune_relay_tls_certificate_expiry_timestamp_seconds{listener=\"operators\"}"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(scrape("https").find("kestrune_relay"), std::string::npos) << "served without a certificate";
    EXPECT_EQ(scrape("http").find("kestrune_relay"), std::string::npos) << "served in clear";
}

// Prometheus scrapes the operators' listener over mutual TLS.
TEST_F(Tls, PrometheusScrapesTheOperatorsListenerOverMutualTls) {
    set("KESTRUNE_RELAY_OPERATORS_TLS_CERTIFICATE", certs.cert("server"));
    set("KESTRUNE_RELAY_OPERATORS_TLS_KEY", certs.key("server"));
    set("KESTRUNE_RELAY_OPERATORS_TLS_CLIENT_CA", certs.cert("ca"));
    auto relay = start();
    std::ofstream(certs.path("prometheus.yml")) << fmt::format(
        "global:\n  scrape_interval: 1s\n"
        "scrape_configs:\n  - job_name: kestrune-relay\n    scheme: https\n"
        "    tls_config:\n      ca_file: {}\n      cert_file: {}\n      key_file: {}\n"
        "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
        certs.cert("ca"), certs.cert("client"), certs.key("client"), operatorsPort);
    const auto prometheusPort = freePort();
    ChildProcess prometheus(PROMETHEUS_BINARY,
                            {"--config.file=" + certs.path("prometheus.yml"),
                             "--storage.tsdb.path=" + certs.path("prometheus-data"),
                             "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)});
    // The expiry the relay serves, as Prometheus stored it from its scrape.
    const auto scraped = [&] {
        try {
            const auto response = httpRequest(
                prometheusPort, "GET",
                "/api/v1/query?query=kestrune_relay_tls_certificate_expiry_timestamp_seconds", {}, 5s);
            return response && response->body.find("\"listener\":\"operators\"") != std::string::npos;
        } catch (const std::exception&) {
            return false;  // not listening yet
        }
    };
    EXPECT_TRUE(waitUntil(scraped, 60s, 200ms)) << prometheus.stderrText() << relay->log();
}

// An OCSP response from a file is stapled for a client that asks (and logged with its
// next update), and read again on SIGHUP. One that does not say the certificate is good,
// is not for it, or is no OCSP response is logged and not stapled, and the certificate is
// served all the same: a stale staple must never keep a renewed certificate out.
TEST_F(Tls, StaplesTheOcspResponseFromItsFileAndReloadsIt) {
    const auto stapled = [&](std::int64_t port) {
        return run(fmt::format("openssl s_client -status -connect 127.0.0.1:{} -cert {} -key {} -CAfile {} "
                               "</dev/null",
                               port, certs.cert("client"), certs.key("client"), certs.cert("ca")))
            .output;
    };
    certs.makeOcspResponse("ocsp.der", "server");
    set("KESTRUNE_RELAY_TLS_OCSP_RESPONSE", certs.path("ocsp.der"));
    auto relay = start();
    EXPECT_TRUE(relay->waitForLog("; OCSP response stapled, next update ")) << relay->log();
    auto shown = stapled(relay->httpPort());
    EXPECT_NE(shown.find("OCSP Response Status: successful"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Cert Status: good"), std::string::npos) << shown;

    certs.makeOcspResponse("ocsp.der", "server", true);
    kill(relay->process().pid(), SIGHUP);
    EXPECT_TRUE(relay->waitForLog("TLS on the HTTP port: reloaded: certificate /CN=first")) << relay->log();
    EXPECT_TRUE(relay->waitForLog("; no OCSP response stapled: TLS OCSP response")) << relay->log();
    EXPECT_NE(relay->log().find("does not load: it says the certificate is revoked"), std::string::npos)
        << relay->log();
    shown = stapled(relay->httpPort());
    EXPECT_NE(shown.find("OCSP response: no response sent"), std::string::npos) << shown;

    certs.makeOcspResponse("ocsp.der", "server");
    kill(relay->process().pid(), SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return countLines(relay->log(), "; OCSP response stapled, next update ") >= 2; },
                          10s))
        << relay->log();
    shown = stapled(relay->httpPort());
    EXPECT_NE(shown.find("Cert Status: good"), std::string::npos) << shown;

    // At the start, the same.
    certs.makeOcspResponse("client.der", "client");
    const struct {
        std::string file;
        std::string why;
    } unloadable[] = {{certs.cert("ca"), "not an OCSP response (DER)"},
                      {certs.path("client.der"), "it is not for this certificate"}};
    for (const auto& c : unloadable) {
        SCOPED_TRACE(c.why);
        ScopedEnvironment file("KESTRUNE_RELAY_TLS_OCSP_RESPONSE", c.file);
        ScopedEnvironment metrics("KESTRUNE_RELAY_METRICS", fmt::format("127.0.0.1:{}", freePort()));
        RelayProcess other({workerPort});
        EXPECT_TRUE(other.waitForLog("; no OCSP response stapled: ")) << other.log();
        EXPECT_NE(other.log().find(c.why), std::string::npos) << other.log();
        shown = stapled(other.httpPort());
        EXPECT_NE(shown.find("OCSP response: no response sent"), std::string::npos) << shown;
    }
}

// A file that does not load ends the start with its name and what is wrong with it.
TEST_F(Tls, StartStopsOnAFileThatDoesNotLoad) {
    struct Case {
        const char* variable;
        std::string value;
        std::string line;
    } cases[] = {
        {"KESTRUNE_RELAY_TLS_KEY", certs.path("missing.pem"),
         fmt::format("the HTTP port: TLS key \"{}\" does not load", certs.path("missing.pem"))},
        {"KESTRUNE_RELAY_TLS_KEY", certs.key("client"), "does not load: key values mismatch"},
        {"KESTRUNE_RELAY_TLS_CLIENT_CA", certs.path("missing.pem"), "TLS client CA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedEnvironment cert("KESTRUNE_RELAY_TLS_CERTIFICATE", certs.cert("server"));
        ScopedEnvironment key("KESTRUNE_RELAY_TLS_KEY", certs.key("server"));
        ScopedEnvironment wrong(c.variable, c.value);
        ChildProcess relay(RELAY_BINARY, {"-http", std::to_string(freePort()), "-port",
                                          std::to_string(workerPort)});
        EXPECT_EQ(relay.waitExit(10s), 1);
        EXPECT_NE(relay.stderrText().find(c.line), std::string::npos) << relay.stderrText();
    }
}

}  // namespace
