#pragma once
// Certificates made at test time with the openssl command, and a shell command's run for
// the TLS tests' clients (curl, s_client, Python).
#include <filesystem>
#include <string>

namespace testing_support {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs a shell command line made by the test (its paths are the test's own), within 30 s.
CommandResult run(const std::string& command);

// A CA, a server certificate for 127.0.0.1 signed by it, and clients: one it signed, one
// another CA signed, one it signed that has expired, one it signed that is too large. In a
// directory of the case's own, removed at the end.
class Certificates {
public:
    Certificates();
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;
    ~Certificates();

    std::string directory() const { return dir_.string(); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string cert(const std::string& name) const { return path(name + ".pem"); }
    std::string key(const std::string& name) const { return path(name + "-key.pem"); }

    // A server certificate for 127.0.0.1, localhost and `commonName`, its files at `name`.pem
    // and -key.pem.
    void makeServer(const std::string& name, const std::string& commonName);
    // An OCSP response from the CA for certificate `certName`, at `name` (DER), made with
    // `openssl ocsp` as a responder would: good, or revoked.
    void makeOcspResponse(const std::string& name, const std::string& certName, bool revoked = false);

private:
    void makeSet();
    void check(const std::string& command);
    void makeCa(const std::string& name);
    void sign(const std::string& name, const std::string& ca, const std::string& commonName,
              int days, const std::string& extra = {});

    std::filesystem::path dir_;
};

}  // namespace testing_support
