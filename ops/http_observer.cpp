/*
 * Passes what an HTTP server reports on to the metrics and, when a request ends, to the access
 * log. The two are independent: a null metrics_ skips the counting alone, and accessLog_ decides
 * about the line.
 */
#include "ops/http_observer.hpp"

#include "base/log.hpp"
#include "ops/access_log.hpp"

namespace relay::ops {

void HttpObserver::tlsHandshakeFailed(std::string_view reason) {
    if (metrics_) metrics_->tlsHandshakeFailed(reason);
}

void HttpObserver::clientConnected() {
    if (metrics_) metrics_->clientConnected();
}

void HttpObserver::requestEnded(const http::RequestRecord& record) {
    if (auto* metrics = metrics_) {
        metrics->responseWritten(record.status);
        metrics->requestEnded(record.total);
        // What the response carried was owed to a client, and did not reach it.
        if (record.carried && record.end == http::RequestEnd::cutOff) {
            metrics->replyUndelivered(Undelivered::cutOff);
        }
        if (record.end == http::RequestEnd::headRequest) {
            metrics->replyUndelivered(Undelivered::headRequest);
        }
    }
    // Outside the metrics block, so that the line is written with metrics off too.
    if (accessLog_) logAccessLine(accessLine(record, trusted_));
}

}  // namespace relay::ops
