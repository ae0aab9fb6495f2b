// TLS on the HTTP port and the operators' listener, with the binary and real clients
// (curl, OpenSSL's s_client, Python's ssl); certificates made with the openssl command,
// each case with a copy of its own. The handshake's read limit is waited out in process
// (tls_in_process_test.cpp).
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
#include "support/shared_prometheus.hpp"
#include "support/time_scale.hpp"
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

    // A client's renegotiation is refused with an alert. s_client's input stays open until
    // it has ended, on the alert, so that it waits for it.
    const auto renegotiation = run(fmt::format(
        "sh -c 'mkfifo {0}; (echo R; exec sleep 20) > {0} & "
        "openssl s_client -tls1_2 -connect 127.0.0.1:{1} -cert {2} -key {3} -CAfile {4} < {0}; "
        "kill $!'",
        certs.path("renegotiation"), relay->httpPort(), certs.cert("client"), certs.key("client"),
        certs.cert("ca")));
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
    // No connection, handshake or payment failed across the reloads.
    const std::regex counts("ok ([0-9]+) failed ([0-9]+) other ([0-9]+)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(load.output, found, counts)) << load.output << relay->log();
    EXPECT_GT(std::stoi(found[1]), 0);
    EXPECT_EQ(std::stoi(found[2]), 0) << load.output << relay->log();
    EXPECT_EQ(std::stoi(found[3]), 0) << load.output << relay->log();
    EXPECT_FALSE(relay->process().waitExit(0ms));
}

// HAProxy as the README's balancer: mutual TLS to the relay, its certificate checked by
// name. A client of HAProxy's plain port pays through it.
// A client that completes its handshake and then sends a record's first byte only leaves
// TLS holding part of a record: its loop waits for the rest, it does not spin on it, and
// the payments dealt to that loop go on.
TEST_F(Tls, PartOfARecordAfterTheHandshakeCostsNoCpu) {
    auto relay = start();
    // The client holds the connection until the case is done (within a bound).
    std::ofstream(certs.path("part.py"))
        << fmt::format("import os, socket, ssl, time\n"
                       "ctx = ssl.create_default_context(cafile='{}')\n"
                       "ctx.load_cert_chain('{}', '{}')\n"
                       "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', {})),\n"
                       "                    server_hostname='localhost')\n"
                       "socket.socket(fileno=os.dup(s.fileno())).send(b'\\x17')\n"
                       "open('{}', 'w').close()\n"
                       "print('sent', flush=True)\n"
                       "for _ in range(2000):\n"
                       "    if os.path.exists('{}'): break\n"
                       "    time.sleep(0.01)\n",
                       certs.cert("ca"), certs.cert("client"), certs.key("client"),
                       relay->httpPort(), certs.path("sent"), certs.path("done"));
    CommandResult held;
    std::thread client([&] { held = run("python3 " + certs.path("part.py")); });
    // Past the handshake, with the record's first byte sent: a loop that spins on it spins
    // from now on.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(certs.path("sent")); }, 20s));
    const auto before = cpuTime(relay->process().pid());
    const auto start = std::chrono::steady_clock::now();
    // Several payments, so that some are dealt to the held connection's loop.
    for (int i = 0; i < 8; ++i) {
        const auto paid = pay(relay->httpPort(), fmt::format("payment {}", i));
        EXPECT_EQ(paid.output, fmt::format("payment {}", i));
    }
    // And a while of the client holding it with nothing else to do.
    std::this_thread::sleep_for(scaled(250ms));
    const auto spent = cpuTime(relay->process().pid()) - before;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::ofstream(certs.path("done")) << "";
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

// Prometheus scrapes the operators' listener over mutual TLS: the run's, which already
// scrapes the port it names with the certificates it names, or without it one of the
// case's own.
TEST_F(Tls, PrometheusScrapesTheOperatorsListenerOverMutualTls) {
    const auto shared = sharedPrometheus();
    const auto file = [&](const std::string& name) {
        return shared ? shared->certificates + "/" + name : certs.path(name);
    };
    if (shared) operatorsPort = shared->tlsTarget;
    set("KESTRUNE_RELAY_OPERATORS_TLS_CERTIFICATE", file("server.pem"));
    set("KESTRUNE_RELAY_OPERATORS_TLS_KEY", file("server-key.pem"));
    set("KESTRUNE_RELAY_OPERATORS_TLS_CLIENT_CA", file("ca.pem"));
    // Samples of this relay, not of one the run's Prometheus scraped there before.
    const auto relayStarted = std::chrono::duration<double>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    auto relay = start();
    std::unique_ptr<ChildProcess> own;
    auto prometheusPort = shared ? shared->webPort : 0;
    if (!shared) {
        std::ofstream(certs.path("prometheus.yml")) << fmt::format(
            "global:\n  scrape_interval: 100ms\n"
            "scrape_configs:\n  - job_name: {}\n    scheme: https\n"
            "    tls_config:\n      ca_file: {}\n      cert_file: {}\n      key_file: {}\n"
            "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
            SharedPrometheus::tlsJob, certs.cert("ca"), certs.cert("client"), certs.key("client"),
            operatorsPort);
        prometheusPort = freePort();
        own = std::make_unique<ChildProcess>(
            PROMETHEUS_BINARY,
            std::vector<std::string>{"--config.file=" + certs.path("prometheus.yml"),
                                     "--storage.tsdb.path=" + certs.path("prometheus-data"),
                                     "--web.listen-address=127.0.0.1:" +
                                         std::to_string(prometheusPort)});
    }
    // The expiry the relay serves, as Prometheus stored it from its scrape: the time of that
    // sample as its value.
    const auto scraped = [&] {
        try {
            const auto response = httpRequest(
                prometheusPort, "GET",
                fmt::format("/api/v1/query?query=timestamp(kestrune_relay_tls_certificate_expiry_"
                            "timestamp_seconds%7Bjob%3D%22{}%22%7D)",
                            SharedPrometheus::tlsJob),
                {}, 5s);
            std::smatch sampled;
            return response &&
                   std::regex_search(response->body, sampled,
                                     std::regex(R"re("listener":"operators".*"value":\[[0-9.]+,"([0-9.e+]+)"\])re")) &&
                   std::stod(sampled[1].str()) >= relayStarted;
        } catch (const std::exception&) {
            return false;  // not listening yet
        }
    };
    EXPECT_TRUE(waitUntil(scraped, 60s, 50ms))
        << (own ? own->stderrText() : std::string("the run's Prometheus")) << relay->log();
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
