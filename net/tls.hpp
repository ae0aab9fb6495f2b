#pragma once
// TLS for a listener's connections, with OpenSSL driven straight on the socket's descriptor
// (non-blocking, woken by the event loop): no buffers of its own beyond OpenSSL's, which
// are handed back while a connection is idle, so that an idle TLS connection costs a few
// kilobytes rather than the two record-sized buffers and the buffer pair of Asio's SSL
// stream (bench/changes.md, "TLS").
//
// The context is reloadable: each new connection takes the context current at its
// accept, and keeps it for its life; a reload that fails leaves the current one in place.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include "base/memory_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

// OpenSSL's own types, declared as its headers do, so that only net/tls.cpp includes them.
struct ssl_st;
struct ssl_ctx_st;

namespace relay::net {

// The files a TLS listener is set by (PEM). Without `clientCa`, any client may connect;
// with it, only a client whose certificate that CA signed.
struct TlsFiles {
    std::string certificate;  // the chain, the server's own first
    std::string key;
    std::string clientCa;
    // The most bytes the client's certificate chain may take. OpenSSL holds a handshake
    // message whole before it looks at it, outside the memory budget: a real chain of a
    // few certificates takes a few kilobytes.
    std::size_t chainLimit = defaultChainLimit;
    static constexpr std::size_t defaultChainLimit = 32 * 1024;
    // An OCSP response for the certificate (DER, as `openssl ocsp -respout` writes it),
    // stapled to the handshakes of clients that ask for one; read again at each reload,
    // as the responder's answer is renewed beside the certificate. One that does not load
    // is not stapled, and the certificate is served all the same. Empty: none.
    std::string ocspResponse = {};
    // The most a ClientHello may take: a real one takes a few hundred bytes to 2 KiB, but
    // OpenSSL would read up to 128 KiB of one and hold it whole.
    static constexpr std::size_t helloLimit = 16 * 1024;
    // The most bytes a client may send before its handshake is done.
    std::size_t handshakeLimit() const { return helloLimit + chainLimit; }
};

// What OpenSSL holds for a handshake in progress before it has any of the client's bytes:
// its session, its read and write record buffers and its handshake message buffer (48 KiB
// a connection, measured with bench/tls-half-hello.py). A handshake holds this and what it
// has read of the budget, so that a crowd of handshakes that never finish meets the budget
// as a crowd of unfinished heads does.
inline constexpr std::size_t tlsHandshakeMemory = 48 * 1024;
// What the log says of a handshake the budget had no room for.
inline constexpr const char* tlsHandshakeShortage = "resources are exhausted: the memory budget is spent";

// What the log and the metrics say of a loaded certificate.
struct CertificateFacts {
    std::string subject;
    std::time_t notAfter = 0;
    // The stapled OCSP response's next update: past it, nothing is stapled. 0: none.
    std::time_t ocspNextUpdate = 0;
    // Why the OCSP response set for it is not stapled, if it is not.
    std::string ocspProblem;
};

struct SslFree {
    void operator()(ssl_st* ssl) const;
};
using TlsSession = std::unique_ptr<ssl_st, SslFree>;

class TlsContext {
public:
    // Loads the files; throws std::runtime_error naming the file and what is wrong with it.
    explicit TlsContext(TlsFiles files);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads the files again; on success new connections use them. Nothing on success, else
    // why not (the current context stays).
    std::optional<std::string> reload();

    // A session for an accepted socket, on the context current now. Null if OpenSSL has
    // no memory for one.
    TlsSession newSession(int fd) const;

    CertificateFacts certificate() const;
    const TlsFiles& files() const { return files_; }

private:
    TlsFiles files_;
    mutable std::mutex mutex_;
    ssl_ctx_st* current_ = nullptr;  // under mutex_
    CertificateFacts facts_;         // under mutex_
};

// How a handshake failed, as a small fixed set for a metric's label.
enum class HandshakeFailure {
    timeout,             // the read limit passed
    closed,              // the client went away
    protocol,            // not TLS, an old version, no common cipher or ALPN protocol
    clientCertificate,   // missing, unsigned by the CA, expired
    tooLarge,            // a message or certificate chain over the limit
    noMemory,            // the memory budget is spent: this host's shortage
    other,
};
std::string_view handshakeFailureLabel(HandshakeFailure why);

struct HandshakeResult {
    bool ok = false;
    // The client sent nothing at all before it went: a probe of the port (a balancer's TCP
    // check), not a failed handshake.
    bool silent = false;
    HandshakeFailure why = HandshakeFailure::other;
    std::string detail;  // OpenSSL's words, for the log
};

// The server's side of the handshake. A socket closed under it (by its deadline or a
// stop) ends it with `closed`; the caller knows whether that was its deadline. `charge`
// holds `tlsHandshakeMemory` and what has been read so far, outside the budget's reserve
// (as an unfinished head); a client that sends more than `byteLimit` is refused.
boost::asio::awaitable<HandshakeResult> tlsAccept(ssl_st* ssl, boost::asio::ip::tcp::socket& socket,
                                                  MemoryCharge& charge, std::size_t byteLimit);

// Turns a client away before its handshake for want of memory: TLS's fatal
// internal_error alert, if it goes without waiting; the close follows.
void tlsRefuseForShortage(int fd);

// As recv(MSG_DONTWAIT) on the plain stream: bytes, 0 at the stream's end (close_notify
// or the TCP end), -1 with errno EAGAIN while nothing is there (`wantsWrite` set when
// OpenSSL must write before it can read on), or ECONNRESET for a broken stream.
ssize_t tlsReceiveNow(ssl_st* ssl, void* data, std::size_t size, bool& wantsWrite);
// Whether plain bytes are already decrypted or read ahead: a wait for the socket would
// not be woken for them.
bool tlsPending(ssl_st* ssl);

// Writes all of `buffers`, as async_write does; how many plain bytes went.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> tlsWrite(
    ssl_st* ssl, boost::asio::ip::tcp::socket& socket, const boost::asio::const_buffer* buffers,
    std::size_t count);

// Every byte the session has written to its socket: the handshake's, the records' and
// their headers, as the kernel counts them.
std::uint64_t tlsBytesWritten(ssl_st* ssl);

// Sends close_notify if it goes without waiting; the TCP close follows.
void tlsCloseNotify(ssl_st* ssl);

}  // namespace relay::net
