#include "support/tls_certificates.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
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

Certificates::Certificates() {
    char dirTemplate[] = "/tmp/relay-tls-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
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
