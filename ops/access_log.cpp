/*
 * Turns a finished request into one logfmt line, and works out which client stood behind a trusted
 * proxy. A http::RequestRecord goes through the two-argument accessLine, which settles the client,
 * the forwarded address and the outcome in an AccessRecord of string views, and then through the
 * one-argument accessLine, which writes the pairs in a fixed order. Every value reaches the line
 * by way of appendValue, the one place where quoting and escaping are done. The two parse
 * functions read the settings and answer input they cannot read with an empty optional. No state
 * is kept between calls.
 */
#include "ops/access_log.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "net/listen_socket.hpp"

namespace relay::ops {
namespace {

// A byte above 0x7e fails whichever way char is defined: it is negative where char is signed and
// too large where it is not.
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// Duration in milliseconds with a tenth of a millisecond: loopback exchanges take less
// than one.
std::string milliseconds(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count());
}

void appendValue(std::string& line, std::string_view value, bool alwaysQuoted = false) {
    // all_of holds for an empty value, so a field with nothing in it is written bare, as
    // worker_port= is, unless alwaysQuoted asks for quotes.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return printable(c) && c != ' ' && c != '"' && c != '=' && c != '\\';
    });
    if (plain && !alwaysQuoted) {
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

void append(std::string& line, std::string_view key, std::string_view value,
            bool alwaysQuoted = false) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    appendValue(line, value, alwaysQuoted);
}

// How the request ended, in the log's words: the handler's own when it said how.
std::string_view outcomeName(const http::RequestRecord& r) {
    using End = http::RequestEnd;
    // Only handled leaves the switch, so the handler's note cannot replace the name of any other
    // end.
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

namespace {

bool isTrusted(const boost::asio::ip::address& address, const TrustedProxies& trusted) {
    const auto plain = net::unmapped(address);
    for (const auto& proxy : trusted) {
        if (net::unmapped(proxy) == plain) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<boost::asio::ip::address> addressOf(std::string_view text) {
    // IPv6 may come in brackets, as some proxies write it.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace

// In "A, B" the parts are A, an empty one between the comma and the space, which is skipped, and
// B. One part that is no address rejects the whole list, while empty text gives an empty list,
// which trusts nobody.
std::optional<TrustedProxies> parseTrustedProxies(std::string_view text) {
    TrustedProxies proxies;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = text.find_first_of(", ", at);
        const auto part = text.substr(at, end == std::string_view::npos ? std::string_view::npos
                                                                         : end - at);
        if (!part.empty()) {
            const auto address = addressOf(part);
            if (!address) return std::nullopt;
            proxies.push_back(*address);
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return proxies;
}

std::optional<boost::asio::ip::address> forwardedClient(const boost::asio::ip::address& peer,
                                                        std::string_view forwardedFor,
                                                        const TrustedProxies& trusted) {
    if (forwardedFor.empty() || !isTrusted(peer, trusted)) return std::nullopt;
    // Holds the last address read so far. With P trusted and C not, "X, C, P" gives P, then C, and
    // stops there: X is never looked at. If all of them are trusted, the leftmost is returned.
    std::optional<boost::asio::ip::address> client;
    // From the right: the proxies the request passed through, then the client.
    for (std::size_t end = forwardedFor.size();;) {
        // A field that begins with a comma can bring end down to 0. There end - 1 would wrap
        // around and rfind would search the whole field again, so the case is taken apart; the
        // empty part that results is no address and ends the walk.
        const auto comma = end == 0 ? std::string_view::npos : forwardedFor.rfind(',', end - 1);
        const auto start = comma == std::string_view::npos ? 0 : comma + 1;
        const auto address = addressOf(trimmed(forwardedFor.substr(start, end - start)));
        if (!address) return client;  // what the client wrote, past the last good one
        client = address;
        if (!isTrusted(*address, trusted) || start == 0) return client;
        end = comma;
    }
}

std::string accessLine(const AccessRecord& r) {
    std::string line;
    line.reserve(256);
    // This pair has to stay first: requestIdOf in the journal fields looks for the id only at the
    // very start of the line.
    append(line, "request_id", r.requestId);
    append(line, "client", r.client);
    if (!r.forwardedFor.empty()) append(line, "forwarded_for", r.forwardedFor);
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
    if (r.idempotencyKey) {
        // Quoted however it reads, as the client sent it: a key is a client's own text.
        append(line, "idempotency_key", *r.idempotencyKey, true);
        append(line, "replayed", r.replayed ? "true" : "false");
    }
    return line;
}

std::string accessLine(const http::RequestRecord& request, const TrustedProxies& trusted) {
    // record below holds only views, so this string and forwarded must live until
    // accessLine(record) has returned.
    const std::string client = request.client ? clientName(*request.client) : std::string();
    std::string forwarded;
    if (request.client && !request.forwardedFor.empty()) {
        if (const auto address = forwardedClient(request.client->address(), request.forwardedFor,
                                                 trusted)) {
            forwarded = net::unmapped(*address).to_string();
        }
    }
    AccessRecord record;
    record.requestId = request.requestId;
    record.client = client;
    record.forwardedFor = forwarded;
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
        // An empty key leaves the optional unset, and the line then has neither idempotency_key
        // nor replayed.
        if (!notes->idempotencyKey.empty()) record.idempotencyKey = notes->idempotencyKey;
        record.replayed = notes->replayed;
    }
    return accessLine(record);
}

}  // namespace relay::ops
