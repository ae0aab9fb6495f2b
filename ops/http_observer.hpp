#pragma once
// What the operators learn of an HTTP server: its connections and responses counted in
// the metrics, and a line per request in the access log.
#include "http/server_observer.hpp"
#include "ops/access_log.hpp"
#include "ops/metrics.hpp"

#include <utility>

namespace relay::ops {

class HttpObserver final : public http::ServerObserver {
public:
    // Either may be off (no metrics, no access log); with both off, give the server no
    // observer at all.
    // `trusted`: the proxies whose X-Forwarded-For the access log names beside the peer.
    HttpObserver(Metrics* metrics, bool accessLog, TrustedProxies trusted = {})
        : ServerObserver(accessLog),
          metrics_(metrics),
          accessLog_(accessLog),
          trusted_(std::move(trusted)) {}

    void clientConnected() override;
    void requestEnded(const http::RequestRecord& record) override;
    void tlsHandshakeFailed(std::string_view reason) override;

private:
    Metrics* const metrics_;
    const bool accessLog_;
    const TrustedProxies trusted_;
};

}  // namespace relay::ops
