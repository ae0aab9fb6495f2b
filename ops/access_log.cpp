#include "ops/access_log.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "net/listen_socket.hpp"

namespace relay::ops {
namespace {

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// Duration in milliseconds with a tenth of a millisecond: loopback exchanges take less
// than one.
std::string milliseconds(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count());
}

void appendValue(std::string& line, std::string_view value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return printable(c) && c != ' ' && c != '"' && c != '=' && c != '\\';
    });
    if (plain) {
        line += value;
        return;
    }
    line += '"';
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (printable(c)) {
            line += c;
        } else {
            // Nothing a client sends may start a line of its own or hide in the terminal.
            line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        }
    }
    line += '"';
}

void append(std::string& line, std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    appendValue(line, value);
}

// How the request ended, in the log's words: the handler's own when it said how.
std::string_view outcomeName(const http::RequestRecord& r) {
    using End = http::RequestEnd;
    switch (r.end) {
        case End::refused: return "refused";
        case End::badRequest: return "bad_request";
        case End::notAllowed: return "not_allowed";
        case End::redirect: return "redirect";
        case End::cutOff: return "cut_off";
        case End::headRequest: return "head_request";
        case End::handled: break;
    }
    if (r.notes && !r.notes->outcome.empty()) return r.notes->outcome;
    return "handler";
}

std::string clientName(const boost::asio::ip::tcp::endpoint& peer) {
    const auto address = net::unmapped(peer.address());
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                           : fmt::format("{}:{}", address.to_string(), peer.port());
}

}  // namespace

std::optional<bool> parseAccessLogSwitch(std::string_view value) {
    if (value == "1") return true;
    if (value.empty() || value == "0") return false;
    return std::nullopt;
}

std::string accessLine(const AccessRecord& r) {
    std::string line;
    line.reserve(256);
    append(line, "request_id", r.requestId);
    append(line, "client", r.client);
    append(line, "method", r.method);
    append(line, "path", r.path);
    append(line, "status", std::to_string(r.status));
    append(line, "bytes_in", std::to_string(r.bytesIn));
    append(line, "bytes_out", std::to_string(r.bytesOut));
    append(line, "worker_port", r.workerPort > 0 ? std::to_string(r.workerPort) : "");
    append(line, "port_wait_ms", milliseconds(r.portWait));
    append(line, "exchange_ms", milliseconds(r.exchange));
    append(line, "total_ms", milliseconds(r.total));
    append(line, "outcome", r.outcome);
    return line;
}

std::string accessLine(const http::RequestRecord& request) {
    const std::string client = request.client ? clientName(*request.client) : std::string();
    AccessRecord record;
    record.requestId = request.requestId;
    record.client = client;
    record.method = request.method;
    record.path = request.target;
    record.status = request.status;
    record.bytesOut = request.bytesOut;
    record.total = request.total;
    record.outcome = outcomeName(request);
    if (const auto* notes = request.notes) {
        record.bytesIn = notes->bytesIn;
        record.workerPort = notes->workerPort;
        record.portWait = notes->portWait;
        record.exchange = notes->exchange;
    }
    return accessLine(record);
}

}  // namespace relay::ops
