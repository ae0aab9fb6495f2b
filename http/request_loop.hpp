#pragma once
// The requests of one client connection, one after another: each waited for, read,
// routed, handled and answered within its limits. Internal to the server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_set.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "http/server_control.hpp"

namespace relay::http {

// What every connection of a server shares.
struct ServerContext {
    const Handler& handler;
    const ServerSettings& settings;
    ServerControl& control;
    ConnectionSet& connections;  // of the loop the connection runs on
};

// Serves every request of one client connection, one after another. `server` must
// outlive it.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ServerContext server);

}  // namespace relay::http
