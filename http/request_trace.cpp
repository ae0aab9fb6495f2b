#include "http/request_trace.hpp"

#include "http/request_id.hpp"

namespace relay::http {

RequestTrace::RequestTrace(Connection& c, const RequestReader& reader,
                           const ServerSettings& settings, ServerControl& control)
    : settings_(settings), control_(control) {
    if (settings.requestIds) {
        id_ = requestIdFor(reader.headParsed() ? reader.field("X-Request-Id") : std::nullopt);
        notes_.requestId = id_;
    }
    if (settings.observer && settings.observer->wantsClient()) {
        boost::system::error_code ec;
        const auto peer = c.socket().remote_endpoint(ec);
        if (!ec) client_ = peer;
    }
}

void RequestTrace::stamp(Response& response) const {
    if (!id_.empty()) response.headers.emplace_back("X-Request-Id", id_);
}

void RequestTrace::end(const RequestReader& reader, const Response& response, Delivery delivery,
                       RequestEnd how, bool toldGone) const {
    control_.requestServed();
    auto* const observer = settings_.observer;
    if (!observer) return;
    RequestRecord record;
    record.total = Clock::now() - start_;
    record.carried = !response.logContext.empty();
    record.end = how;
    if (!delivery.whole && !toldGone) record.end = RequestEnd::cutOff;
    // What it carried went nowhere: the response to HEAD has no body.
    if (delivery.whole && delivery.headOnly && record.carried && !response.body.empty()) {
        record.end = RequestEnd::headRequest;
    }
    const bool parsed = reader.headParsed();
    record.requestId = id_;
    record.client = client_;
    if (parsed && observer->wantsClient()) {
        // Each proxy adds its own line, or appends to the last: the whole list is read, so
        // that a line the client sent first cannot pass for the nearest proxy's.
        record.forwardedFor = reader.fieldList("X-Forwarded-For", forwardedFor_);
    }
    record.method = parsed ? reader.method() : std::string_view{};
    record.target = parsed ? reader.target() : std::string_view{};
    record.status = response.status;
    record.bytesOut = delivery.sent;
    record.notes = &notes_;
    observer->requestEnded(record);
}

}  // namespace relay::http
