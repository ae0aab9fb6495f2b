/*
 * Makes a throwaway set of certificates by running openssl, then ferries bytes between plain
 * loopback connections and TLS connections to the relay. The constructor prepares the TLS context
 * and the listener and starts the acceptor thread, which gives each accepted client a thread of
 * its own running carry(). Those threads share the context, the stop flag, and the descriptor set
 * and link list guarded by the mutex. Teardown runs in a fixed order: stop accepting, shut down
 * the open descriptors, join the links, free the context.
 */
#include "soak/tls_tunnel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace soak {
namespace {

void run(const std::string& command) {
    // openssl's own messages are dropped, so the exception carries the command line instead.
    if (std::system((command + " 2>/dev/null").c_str()) != 0) {
        throw std::runtime_error("openssl failed: " + command);
    }
}

// Ends `fd` with a reset: the other end sees a broken stream, never a clean end.
void reset(int fd) {
    // Lingering for zero seconds makes close() discard unsent data and send a RST. It acts only at
    // close, so this must come first.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a departed peer into an error return; SIGPIPE would end the whole
        // process. A short send loops: 4096 taken of 16384 leaves 12288 to go.
        const auto n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TlsFiles makeTlsFiles(const std::filesystem::path& d) {
    std::filesystem::create_directories(d);
    TlsFiles f{d / "ca.pem", d / "server.pem", d / "server-key.pem", d / "client.pem", d / "client-key.pem"};
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + (d / "ca-key.pem").string() + " -out " + f.ca.string() +
        " -days 2 -subj /CN=soak-ca");
    // Creates a key and a request, then has the CA sign it, so the CA's files must exist before
    // the first call.
    const auto sign = [&](const std::string& name, const std::filesystem::path& cert,
                          const std::filesystem::path& key, const std::string& extension) {
        run("openssl req " + ec + " -keyout " + key.string() + " -out " + (d / (name + ".csr")).string() +
            " -subj /CN=" + name);
        run("openssl x509 -req -in " + (d / (name + ".csr")).string() + " -CA " + f.ca.string() + " -CAkey " +
            (d / "ca-key.pem").string() + " -CAcreateserial -days 2 -out " + cert.string() + extension);
    };
    const auto san = d / "san.ext";
    run("sh -c 'echo subjectAltName=IP:127.0.0.1 > " + san.string() + "'");
    sign("relay", f.serverCert, f.serverKey, " -extfile " + san.string());
    sign("balancer", f.clientCert, f.clientKey, "");
    return f;
}

TlsTunnel::TlsTunnel(int relayPort, const TlsFiles& files) : relayPort_(relayPort) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_file(ctx, files.ca.c_str()) != 1 ||
        SSL_CTX_use_certificate_file(ctx, files.clientCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, files.clientKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("tunnel: TLS client context does not load");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Writes go whole: a blocking SSL_write returns once all is sent.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // A relay that closes without close_notify ends its stream cleanly all the same: only
    // a reset is carried as one.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ctx_ = ctx;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname writes it back into this
    // struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1024) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("tunnel: no listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the links it starts use the context.
    acceptor_ = std::thread([this] { accept(); });
}

TlsTunnel::~TlsTunnel() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    // Once the acceptor is joined no link can be added, so the list is walked below without the
    // lock.
    acceptor_.join();
    close(listener_);
    {
        // Held for this block only: the links take the same mutex in track() on their way out, and
        // joining them under it would deadlock.
        std::lock_guard lock(mutex_);
        for (const int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    // Each link sees its descriptors end within its poll's second and returns.
    for (auto& link : links_) link->thread.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsTunnel::track(int fd, bool add) {
    std::lock_guard lock(mutex_);
    if (add) open_.insert(fd);
    else open_.erase(fd);
}

void TlsTunnel::accept() {
    while (!stopping_) {
        const int plain = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (plain < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Finished links are reaped at the next accept. Joining under the lock cannot deadlock, as
        // done is set only after carry() has returned and needs the mutex no more.
        links_.remove_if([](const auto& link) {
            if (!link->done) return false;
            link->thread.join();
            return true;
        });
        // Inserted directly, since track() would lock the mutex already held here.
        open_.insert(plain);
        auto link = std::make_unique<Link>();
        auto* raw = link.get();
        link->thread = std::thread([this, plain, raw] {
            carry(plain);
            raw->done = true;
        });
        links_.push_back(std::move(link));
    }
}

void TlsTunnel::carry(int plain) {
    const int tls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A slow reader stays slow across the tunnel: what it does not read backs up to the
    // relay within a few KiB, as it would on the client's own socket.
    const int small = 4096;
    // Set before connect, so that the small window is in force from the TCP handshake on.
    setsockopt(tls, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int one = 1;
    setsockopt(tls, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    track(tls, true);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = htons(static_cast<std::uint16_t>(relayPort_));
    SSL* ssl = nullptr;
    const auto end = [&](bool broken) {
        if (broken) {
            reset(plain);
            reset(tls);
        }
        // Untracked before being closed: the kernel may reuse a closed number at once, and the
        // destructor would then shut down a stranger's descriptor.
        track(plain, false);
        track(tls, false);
        if (ssl) SSL_free(ssl);
        close(plain);
        close(tls);
    };
    if (connect(tls, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) return end(true);
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, tls);
    if (SSL_connect(ssl) != 1) {
        ERR_clear_error();
        ++refused_;
        return end(true);
    }
    bool up = true;    // the client's bytes to the relay
    bool down = true;  // the relay's bytes to the client
    char buffer[16384];
    while ((up || down) && !stopping_) {
        pollfd ends[2] = {{plain, static_cast<short>(up ? POLLIN : 0), 0},
                          {tls, static_cast<short>(down ? POLLIN : 0), 0}};
        // Bytes already decrypted inside the SSL object do not make the socket readable, so poll
        // is skipped while some are pending. The 1000 ms timeout lets an idle link notice the stop
        // flag.
        if (!(down && SSL_pending(ssl) > 0) && poll(ends, 2, 1000) <= 0) continue;
        if (down && (SSL_pending(ssl) > 0 || ends[1].revents != 0)) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                if (!sendAll(plain, buffer, static_cast<std::size_t>(n))) return end(true);
            } else if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
                // Only this direction ends; the client may go on sending until its own end of
                // stream.
                shutdown(plain, SHUT_WR);
                down = false;
            } else {
                ERR_clear_error();
                return end(true);  // the relay reset, or ended without close_notify
            }
            continue;
        }
        if (up && ends[0].revents != 0) {
            const auto n = recv(plain, buffer, sizeof buffer, 0);
            if (n > 0) {
                if (SSL_write(ssl, buffer, static_cast<int>(n)) != n) {
                    ERR_clear_error();
                    return end(true);
                }
            } else if (n == 0) {
                // Must precede the socket's shutdown, after which the alert could no longer be
                // sent. It does not wait for the relay's answer, which the loop goes on reading.
                SSL_shutdown(ssl);  // close_notify: the relay sees the client's end of stream
                shutdown(tls, SHUT_WR);
                up = false;
            } else if (errno != EINTR) {
                return end(true);  // the client reset
            }
        }
    }
    // Closes normally when both directions have ended, and resets both sockets when the tunnel is
    // stopping.
    end(stopping_.load());
}

}  // namespace soak
