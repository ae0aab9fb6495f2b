#include "net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace relay::net {
namespace {

// TLS 1.2's suites with forward secrecy and an AEAD only (TLS 1.3's are all of that kind):
// no RSA key exchange, no CBC.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// With client certificates, OpenSSL resumes only sessions of a named context.
constexpr unsigned char sessionContext[] = "kestrune-relay";
// The chain a client may present, at most this deep below the CA.
constexpr int verifyDepth = 4;

// OpenSSL's error queue is the thread's, shared by every connection of its event loop:
// each call starts it empty and reads it at once.
std::string takeError() {
    const auto code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fmt::format("error {:#x}", code);
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The one protocol this server speaks; a client that offers only others is refused.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, http11, sizeof http11, in, inLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::runtime_error fileError(std::string_view what, const std::string& path) {
    return std::runtime_error(fmt::format("TLS {} {:?} does not load: {}", what, path, takeError()));
}

// A stapled OCSP response, owned by its context (as ex_data, freed with it): a connection
// made on an older context staples that context's.
struct Staple {
    std::string der;
    std::time_t nextUpdate = 0;
};

int stapleIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* staple, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Staple*>(staple); });
    return index;
}

// Called for a client that asked for the certificate's status.
int stapleStatus(SSL* ssl, void*) {
    const auto* staple = static_cast<const Staple*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stapleIndex()));
    // A response past its next update would make a strict client refuse the handshake:
    // better none than that.
    if (!staple || std::time(nullptr) >= staple->nextUpdate) return SSL_TLSEXT_ERR_NOACK;
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(staple->der.data(), staple->der.size()));
    if (!copy) return SSL_TLSEXT_ERR_NOACK;
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple->der.size()));
    return SSL_TLSEXT_ERR_OK;
}

std::time_t timeOf(const ASN1_GENERALIZEDTIME* when) {
    std::tm parts{};
    return when && ASN1_TIME_to_tm(when, &parts) == 1 ? timegm(&parts) : 0;
}

// Reads the OCSP response at `path` and checks that it says the context's certificate is
// good, now; throws naming the file and what is wrong with it otherwise. The signature is
// the client's to check: it is the responder's, which only the client trusts.
void loadStaple(SSL_CTX* ctx, const std::string& path) {
    const auto refuse = [&](std::string_view why) {
        return std::runtime_error(fmt::format("TLS OCSP response {:?} does not load: {}", path, why));
    };
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "rb"), BIO_free);
    if (!file) throw refuse(takeError());
    std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> response(
        d2i_OCSP_RESPONSE_bio(file.get(), nullptr), OCSP_RESPONSE_free);
    if (!response) throw refuse("not an OCSP response (DER)");
    if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        throw refuse(fmt::format("the responder answered {:?}",
                                 OCSP_response_status_str(OCSP_response_status(response.get()))));
    }
    std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(
        OCSP_response_get1_basic(response.get()), OCSP_BASICRESP_free);
    if (!basic) throw refuse("no basic response in it");
    X509* cert = SSL_CTX_get0_certificate(ctx);
    OCSP_SINGLERESP* mine = nullptr;
    for (int i = 0; i < OCSP_resp_count(basic.get()) && !mine; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        ASN1_INTEGER* serial = nullptr;
        if (OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single))) == 1 &&
            serial && ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)) == 0) {
            mine = single;
        }
    }
    if (!mine) throw refuse("it is not for this certificate");
    int reason = 0;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    const int status = OCSP_single_get0_status(mine, &reason, &revoked, &thisUpdate, &nextUpdate);
    if (status != V_OCSP_CERTSTATUS_GOOD) {
        throw refuse(fmt::format("it says the certificate is {}", OCSP_cert_status_str(status)));
    }
    if (!nextUpdate) throw refuse("it has no next update: it could never be told stale");
    // Five minutes either way for the clocks of the responder, this host and the client.
    if (OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) != 1) {
        ERR_clear_error();
        throw refuse("it is not valid now (before its this-update, or past its next update)");
    }
    auto staple = std::make_unique<Staple>();
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_RESPONSE(response.get(), &der);
    if (length <= 0) throw refuse(takeError());
    staple->der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    staple->nextUpdate = timeOf(nextUpdate);
    if (SSL_CTX_set_ex_data(ctx, stapleIndex(), staple.get()) != 1) throw refuse(takeError());
    staple.release();
    SSL_CTX_set_tlsext_status_cb(ctx, stapleStatus);
}

CertificateFacts factsOf(SSL_CTX* ctx) {
    CertificateFacts facts;
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (!cert) return facts;
    if (char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
        facts.subject = subject;
        OPENSSL_free(subject);
    }
    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) == 1) facts.notAfter = timegm(&when);
    if (const auto* staple = static_cast<const Staple*>(SSL_CTX_get_ex_data(ctx, stapleIndex()))) {
        facts.ocspNextUpdate = staple->nextUpdate;
    }
    return facts;
}

// A context from the files, or an exception naming the one that does not load. An OCSP
// response that does not load leaves the certificate served without one, and says why in
// `ocspProblem`: a staple gone stale must never keep a renewed certificate out.
CtxPtr load(const TlsFiles& files, std::string& ocspProblem) {
    ERR_clear_error();
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("TLS: no memory for a context: " + takeError());
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(c, tls12Ciphers) != 1) {
        throw std::runtime_error("TLS: cipher list refused: " + takeError());
    }
    // Idle connections hand their buffers back; reads take what has come in one call.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_max_cert_list(c, static_cast<long>(files.chainLimit));
    SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
    SSL_CTX_set_session_id_context(c, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    // Resumption by tickets, whose keys are this context's own: a reload rotates them.
    SSL_CTX_set_num_tickets(c, 1);

    if (SSL_CTX_use_certificate_chain_file(c, files.certificate.c_str()) != 1) {
        throw fileError("certificate", files.certificate);
    }
    if (SSL_CTX_use_PrivateKey_file(c, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw fileError("key", files.key);
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        throw std::runtime_error(fmt::format("TLS key {:?} does not match certificate {:?}: {}",
                                             files.key, files.certificate, takeError()));
    }
    ocspProblem.clear();
    if (!files.ocspResponse.empty()) {
        try {
            loadStaple(c, files.ocspResponse);
        } catch (const std::exception& e) {
            ocspProblem = e.what();
        }
    }
    if (!files.clientCa.empty()) {
        if (SSL_CTX_load_verify_file(c, files.clientCa.c_str()) != 1) {
            throw fileError("client CA", files.clientCa);
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCa.c_str());
        if (!names) throw fileError("client CA", files.clientCa);
        SSL_CTX_set_client_CA_list(c, names);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_verify_depth(c, verifyDepth);
    }
    return ctx;
}

HandshakeFailure classify(unsigned long code) {
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return HandshakeFailure::other;
    switch (ERR_GET_REASON(code)) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
        case SSL_R_NO_CERTIFICATES_RETURNED:
            return HandshakeFailure::clientCertificate;
        case SSL_R_EXCESSIVE_MESSAGE_SIZE:
        case SSL_R_CERT_LENGTH_MISMATCH:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_DATA_LENGTH_TOO_LONG:
        case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
            return HandshakeFailure::tooLarge;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return HandshakeFailure::closed;
        default:
            return HandshakeFailure::protocol;
    }
}

}  // namespace

void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsContext::TlsContext(TlsFiles files) : files_(std::move(files)) {
    std::string ocspProblem;
    auto ctx = load(files_, ocspProblem);
    facts_ = factsOf(ctx.get());
    facts_.ocspProblem = std::move(ocspProblem);
    current_ = ctx.release();
}

TlsContext::~TlsContext() { SSL_CTX_free(current_); }

std::optional<std::string> TlsContext::reload() {
    try {
        std::string ocspProblem;
        auto ctx = load(files_, ocspProblem);
        auto facts = factsOf(ctx.get());
        facts.ocspProblem = std::move(ocspProblem);
        std::lock_guard lock(mutex_);
        // Connections made on the old context hold it until they end.
        SSL_CTX_free(current_);
        current_ = ctx.release();
        facts_ = std::move(facts);
        return std::nullopt;
    } catch (const std::exception& e) {
        return e.what();
    }
}

TlsSession TlsContext::newSession(int fd) const {
    ERR_clear_error();
    TlsSession session;
    {
        std::lock_guard lock(mutex_);
        session.reset(SSL_new(current_));
    }
    if (!session || SSL_set_fd(session.get(), fd) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(session.get());
    return session;
}

CertificateFacts TlsContext::certificate() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

std::string_view handshakeFailureLabel(HandshakeFailure why) {
    switch (why) {
        case HandshakeFailure::timeout: return "timeout";
        case HandshakeFailure::closed: return "closed";
        case HandshakeFailure::protocol: return "protocol";
        case HandshakeFailure::clientCertificate: return "client_certificate";
        case HandshakeFailure::tooLarge: return "too_large";
        case HandshakeFailure::noMemory: return "no_memory";
        case HandshakeFailure::other: break;
    }
    return "other";
}

asio::awaitable<HandshakeResult> tlsAccept(SSL* ssl, tcp::socket& socket, MemoryCharge& charge,
                                           std::size_t byteLimit) {
    for (;;) {
        // A socket closed by its deadline or a stop: its number may be another's by now.
        if (!socket.is_open()) co_return HandshakeResult{false, false, HandshakeFailure::closed, "closed"};
        ERR_clear_error();
        const int done = SSL_do_handshake(ssl);
        if (done == 1) co_return HandshakeResult{true, false, {}, {}};
        const int error = SSL_get_error(ssl, done);
        tcp::socket::wait_type wait;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE &&
            BIO_number_read(SSL_get_rbio(ssl)) == 0) {
            ERR_clear_error();
            co_return HandshakeResult{false, true, HandshakeFailure::closed, "nothing sent"};
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // OpenSSL keeps what it has read of a message until the message is whole.
            const auto read = BIO_number_read(SSL_get_rbio(ssl));
            if (read > byteLimit) {
                co_return HandshakeResult{false, false, HandshakeFailure::tooLarge,
                                          fmt::format("more than {} bytes of handshake", byteLimit)};
            }
            if (charge.holdOutsideReserve(tlsHandshakeMemory + read) != MemoryCharge::Grow::ok) {
                co_return HandshakeResult{false, false, HandshakeFailure::noMemory, tlsHandshakeShortage};
            }
        }
        if (error == SSL_ERROR_WANT_READ) {
            wait = tcp::socket::wait_read;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            wait = tcp::socket::wait_write;
        } else {
            const auto code = ERR_peek_last_error();
            if (code == 0) {
                ERR_clear_error();
                co_return HandshakeResult{false, false, HandshakeFailure::closed,
                                          error == SSL_ERROR_SYSCALL && errno != 0
                                              ? std::string(std::strerror(errno))
                                              : std::string("the client closed the connection")};
            }
            const auto why = classify(code);
            auto detail = takeError();
            if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
                detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
            }
            co_return HandshakeResult{false, false, why, std::move(detail)};
        }
        auto [ec] = co_await socket.async_wait(wait, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return HandshakeResult{false, false, HandshakeFailure::closed, ec.message()};
    }
}

ssize_t tlsReceiveNow(SSL* ssl, void* data, std::size_t size, bool& wantsWrite) {
    wantsWrite = false;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl, data, size, &n) == 1) return static_cast<ssize_t>(n);
    switch (SSL_get_error(ssl, 0)) {
        case SSL_ERROR_WANT_WRITE:
            wantsWrite = true;
            [[fallthrough]];
        case SSL_ERROR_WANT_READ:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            ERR_clear_error();
            errno = ECONNRESET;
            return -1;
    }
}

bool tlsPending(SSL* ssl) { return SSL_has_pending(ssl) == 1; }

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> tlsWrite(
    SSL* ssl, tcp::socket& socket, const asio::const_buffer* buffers, std::size_t count) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* data = static_cast<const char*>(buffers[i].data());
        std::size_t left = buffers[i].size();
        while (left > 0) {
            if (!socket.is_open()) co_return std::tuple{asio::error::make_error_code(asio::error::bad_descriptor), sent};
            ERR_clear_error();
            std::size_t n = 0;
            if (SSL_write_ex(ssl, data, left, &n) == 1) {
                data += n;
                left -= n;
                sent += n;
                continue;
            }
            const int error = SSL_get_error(ssl, 0);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                co_return std::tuple{asio::error::make_error_code(asio::error::connection_reset), sent};
            }
            auto [ec] = co_await socket.async_wait(
                error == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read,
                asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::tuple{ec, sent};
        }
    }
    co_return std::tuple{boost::system::error_code{}, sent};
}

std::uint64_t tlsBytesWritten(SSL* ssl) { return BIO_number_written(SSL_get_wbio(ssl)); }

void tlsRefuseForShortage(int fd) {
    // A plaintext alert record: fatal (2), internal_error (80), which names a failure
    // "such as a memory allocation failure".
    static constexpr unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x50};
    [[maybe_unused]] const auto sent = ::send(fd, alert, sizeof alert, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void tlsCloseNotify(SSL* ssl) {
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
}

}  // namespace relay::net
