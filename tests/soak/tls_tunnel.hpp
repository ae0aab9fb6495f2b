#pragma once
// Carries the soak's clients to a relay that speaks mutual TLS: each connection to the
// tunnel's plain port becomes one TLS connection to the relay, with the client's ends
// carried across (a FIN becomes close_notify and a FIN, a reset a reset), so that every
// client style, slow readers and clients that leave half way among them, reaches the
// relay as it would in clear. One thread a connection, for as long as it lasts.
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace soak {

// A CA, a server certificate for 127.0.0.1 and a client certificate it signed, made
// with openssl in `directory`; throws if openssl fails.
struct TlsFiles {
    std::filesystem::path ca, serverCert, serverKey, clientCert, clientKey;
};
TlsFiles makeTlsFiles(const std::filesystem::path& directory);

class TlsTunnel {
public:
    TlsTunnel(int relayPort, const TlsFiles& files);
    ~TlsTunnel();
    TlsTunnel(const TlsTunnel&) = delete;
    TlsTunnel& operator=(const TlsTunnel&) = delete;

    int port() const { return port_; }
    // Connections whose TLS handshake with the relay failed (the client saw a reset).
    long refusedHandshakes() const { return refused_.load(); }

private:
    struct Link {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void accept();
    void carry(int plain);
    void track(int fd, bool add);

    int relayPort_;
    int port_ = 0;
    int listener_ = -1;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stopping_{false};
    std::atomic<long> refused_{0};
    std::mutex mutex_;
    std::set<int> open_;                   // under mutex_: every descriptor a link holds
    std::list<std::unique_ptr<Link>> links_;  // under mutex_
    std::thread acceptor_;
};

}  // namespace soak
