#include "relay/worker_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log.hpp"

namespace asio = boost::asio;

namespace relay {
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

void closeFully(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::ip::address normalised(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

bool isValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

Watchdog::Watchdog(tcp::socket& socket, std::chrono::steady_clock::duration bound)
    : timer_(socket.get_executor(), bound) {
    // Touches the socket only on a real expiry, never once the watchdog is gone.
    timer_.async_wait([&socket](const error_code& ec) {
        if (!ec) {
            error_code ignored;
            socket.cancel(ignored);
        }
    });
}

Watchdog::~Watchdog() { timer_.cancel(); }

error_code openReplyListener(tcp::acceptor& ln, std::int64_t p) {
    if (p >= 65535 || !isValidPort(p + 1)) {
        return asio::error::make_error_code(asio::error::invalid_argument);
    }
    const auto port = static_cast<unsigned short>(p + 1);
    error_code ec;
    tcp::endpoint endpoint(tcp::v6(), port);
    ln.open(endpoint.protocol(), ec);
    if (!ec) ln.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        // No IPv6 on this host.
        ec.clear();
        if (ln.is_open()) ln.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), port);
        ln.open(endpoint.protocol(), ec);
        if (ec) return ec;
    }
    ln.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) ln.bind(endpoint, ec);
    if (!ec) ln.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        ln.close(ignored);
    }
    return ec;
}

asio::awaitable<error_code> connectWorker(tcp::socket& conn, std::int64_t p) {
    if (!isValidPort(p)) co_return asio::error::make_error_code(asio::error::invalid_argument);
    const tcp::endpoint worker(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p));
    auto [ec] = co_await conn.async_connect(worker, useTuple);
    co_return ec;
}

asio::awaitable<error_code> sendRequest(tcp::socket& conn, const std::string& body) {
    auto [ec, n] = co_await asio::async_write(conn, asio::buffer(body), useTuple);
    // Closing ends the request: the worker reads until the end of the stream.
    closeFully(conn);
    co_return ec;
}

bool isThisHost(const asio::ip::address& peer, const asio::ip::address& local) {
    const auto peerAddress = normalised(peer);
    return peerAddress.is_loopback() || peerAddress == normalised(local);
}

asio::awaitable<error_code> acceptReply(tcp::acceptor& ln, tcp::socket& rConn, std::int64_t p) {
    for (;;) {
        // The peer's address as accept saw it: it stays known even if the peer has
        // already reset the connection.
        tcp::endpoint peer;
        auto [ec] = co_await ln.async_accept(rConn, peer, useTuple);
        if (ec) co_return ec;
        error_code localError;
        const auto local = rConn.local_endpoint(localError);
        // Without its own address (the peer has already gone) only loopback counts.
        if (isThisHost(peer.address(), localError ? asio::ip::address() : local.address())) {
            co_return error_code{};
        }
        // Anyone who can reach the reply port could otherwise hand us a forged reply.
        logf("refused reply connection from {} on port {}: not from this host",
             peer.address().to_string(), p + 1);
        closeFully(rConn);
    }
}

asio::awaitable<error_code> readReply(tcp::socket& rConn, std::string& rBody) {
    // Room for a typical reply at once, so that it is read in as few calls as it takes.
    rBody.reserve(64 * 1024);
    auto [ec, n] = co_await asio::async_read(rConn, asio::dynamic_buffer(rBody), useTuple);
    if (ec == asio::error::eof) ec.clear();
    co_return ec;
}

}  // namespace relay
