/*
 * Turns the record of a finished request into one line of key=value text and settles which request
 * id it carries. The record's fields pass in a fixed order through one helper, which adds the
 * separator and leaves quoting and escaping to another. A client's own id is kept if it passes the
 * length and character tests, otherwise a random one is made. The only state kept between calls is
 * one random generator per thread, so nothing here takes a lock.
 */
#include "ops/access_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace relay::ops {
namespace {

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// Duration in milliseconds with a tenth of a millisecond: loopback exchanges take less
// than one.
std::string milliseconds(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count());
}

void appendValue(std::string& line, std::string_view value) {
    // An empty value counts as plain and is written bare, as in "worker_port=".
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return printable(c) && c != ' ' && c != '"' && c != '=' && c != '\\';
    });
    if (plain) {
        line += value;
        return;
    }
    line += '"';
    for (const char c : value) {
        // The backslash is escaped too, so that a client's literal \x0a comes out as \\x0a and
        // cannot be taken for an escaped line feed, which is \x0a.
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

}  // namespace

std::optional<bool> parseAccessLogSwitch(std::string_view value) {
    if (value == "1") return true;
    if (value.empty() || value == "0") return false;
    return std::nullopt;
}

std::string freshRequestId() {
    thread_local std::mt19937_64 random{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    // By hand: fmt's parse of a format string costs more than the id itself, on every
    // request.
    static constexpr char digits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t half = 0; half < 2; ++half) {
        auto bits = random();
        // The lowest four bits go to the last place of each half: a number ending in 0x2f puts 'f'
        // at index 15 and '2' at index 14. Leading zeros are kept, so the id always has 32 digits.
        for (std::size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + 15 - i] = digits[bits & 0xf];
    }
    return id;
}

std::string requestIdFor(std::optional<std::string_view> fromClient) {
    // A space passes as printable, so an id may hold one and is then quoted in the log line.
    if (fromClient && !fromClient->empty() && fromClient->size() <= longestRequestId &&
        std::all_of(fromClient->begin(), fromClient->end(), printable)) {
        return std::string(*fromClient);
    }
    return freshRequestId();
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

}  // namespace relay::ops
