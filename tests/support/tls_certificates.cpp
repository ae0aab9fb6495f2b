#include "support/tls_certificates.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace testing_support {

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::array<char, 4096> chunk;
    while (const auto n = fread(chunk.data(), 1, chunk.size(), pipe)) result.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

namespace fs = std::filesystem;

#ifndef RELAY_TEST_CERTIFICATE_CACHE
#define RELAY_TEST_CERTIFICATE_CACHE "/tmp/kestrune-relay-test-certificates"
#endif

// Certificates last 30 days, and cases check an expiry 29 to 31 days ahead: a set made in
// an earlier half day is not used.
constexpr std::time_t cachePeriod = 12 * 3600;

}  // namespace

// The set takes a dozen openssl runs, a fifth of a second: it is made once per half day in
// the build directory, by the first case that needs it, and copied for each case, which may
// change its copy as it likes (a renewed certificate, a file that does not load).
Certificates::Certificates() {
    char dirTemplate[] = "/tmp/relay-tls-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    const fs::path cache = RELAY_TEST_CERTIFICATE_CACHE;
    const auto period = std::time(nullptr) / cachePeriod;
    const auto made = cache / std::to_string(period);
    if (!fs::exists(made / "complete")) {
        makeSet();
        std::ofstream(path("complete")) << "";
        // Made aside and put in place whole: parallel cases that find none each make one,
        // and the first rename wins.
        const auto making = cache / fmt::format("making-{}-{}", getpid(), period);
        std::error_code ec;
        fs::create_directories(cache, ec);
        fs::copy(dir_, making, fs::copy_options::recursive, ec);
        if (ec || std::rename(making.c_str(), made.c_str()) != 0) fs::remove_all(making, ec);
        // Sets of an earlier half day are no use to anyone now.
        for (const auto& entry : fs::directory_iterator(cache, ec)) {
            const auto name = entry.path().filename().string();
            if (name != std::to_string(period) && name.rfind("making-", 0) != 0) {
                fs::remove_all(entry.path(), ec);
            }
        }
        return;
    }
    fs::copy(made, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void Certificates::makeSet() {
    makeCa("ca");
    makeCa("other-ca");
    makeServer("server", "first");
    sign("client", "ca", "balancer", 30);
    sign("stranger", "other-ca", "balancer", 30);
    sign("expired", "ca", "balancer", -1);
    // Signed by the CA, with a chain of some 45 KB: over the limit of any listener.
    std::string names = "subjectAltName=";
    for (int i = 0; i < 1500; ++i) names += fmt::format("{}DNS:host-{:04}.payments.example.com", i ? "," : "", i);
    std::ofstream(path("huge.ext")) << names << "\n";
    sign("huge", "ca", "balancer", 30, "-extfile " + path("huge.ext"));
}

Certificates::~Certificates() { std::filesystem::remove_all(dir_); }

void Certificates::makeServer(const std::string& name, const std::string& commonName) {
    std::ofstream(path("san.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" << commonName
                                   << "\n";
    sign(name, "ca", commonName, 30, "-extfile " + path("san.ext"));
}

void Certificates::makeOcspResponse(const std::string& name, const std::string& certName, bool revoked) {
    const auto serial = run(fmt::format("openssl x509 -noout -serial -in {}", cert(certName)));
    const auto hex = serial.output.substr(serial.output.find('=') + 1, serial.output.find('\n') - serial.output.find('=') - 1);
    // The responder's database, one line per certificate: status, expiry, revocation,
    // serial, file, subject.
    std::ofstream(path(name + ".index")) << (revoked ? "R" : "V") << "\t300101000000Z\t"
                                         << (revoked ? "240101000000Z" : "") << "\t" << hex
                                         << "\tunknown\t/CN=" << certName << "\n";
    check(fmt::format("openssl ocsp -issuer {} -cert {} -no_nonce -reqout {}", cert("ca"), cert(certName),
                      path(name + ".req")));
    check(fmt::format("openssl ocsp -index {} -rsigner {} -rkey {} -CA {} -reqin {} -respout {} -ndays 2",
                      path(name + ".index"), cert("ca"), key("ca"), cert("ca"), path(name + ".req"),
                      path(name)));
}

void Certificates::check(const std::string& command) {
    const auto result = run(command);
    if (result.status != 0) throw std::runtime_error(command + ": " + result.output);
}

void Certificates::makeCa(const std::string& name) {
    check(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout {} -out {} -days 30 -subj /CN={}",
                      key(name), cert(name), name));
}

void Certificates::sign(const std::string& name, const std::string& ca, const std::string& commonName,
                        int days, const std::string& extra) {
    check(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout {} -out {} -subj /CN={}",
                      key(name), path(name + ".csr"), commonName));
    check(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} "
                      "-days {} {}",
                      path(name + ".csr"), cert(ca), key(ca), cert(name), days, extra));
}

}  // namespace testing_support
