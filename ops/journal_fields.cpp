#include "ops/journal_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace relay::ops {
namespace {

constexpr int error = 3;
constexpr int warning = 4;
constexpr int notice = 5;
constexpr int info = 6;

// How a line begins, or what it holds, and its priority: the first row that matches
// wins. A line no row knows is a notice, seen with the warnings' neighbours.
struct Row {
    std::string_view text;
    bool anywhere;  // else the line begins with it
    int priority;
};

constexpr std::array rows{
    // A payment failed, or a reply reached the relay and not its client.
    Row{"failed to connect to kestrune", false, error},
    Row{"failed to write body to kestrune", false, error},
    Row{"kestrune failed to return to us in ", false, error},
    Row{"could not read response body", false, error},
    Row{"could not deliver a reply", false, error},
    Row{"could not hold a reply", false, error},
    Row{"exchange on kestrune port ", false, error},
    Row{" cut off: sent ", true, error},
    Row{"to HEAD went without its body", true, warning},
    Row{"a reply over the memory budget", false, error},
    Row{"http: Accept error", false, error},
    Row{"http: connection ended by error", false, error},
    Row{"could not write its record", true, error},
    Row{"cannot be made again", true, error},
    // A worker, a neighbour or the host in trouble: the payments go on.
    Row{" set aside for ", true, warning},
    Row{" set aside: nothing listens on it", true, warning},
    Row{"the kernel's table of listening sockets cannot be read", false, warning},
    Row{": reload failed, keeping the current certificate", true, warning},
    Row{"TLS on ", false, info},
    Row{" has not answered a payment it took", true, warning},
    Row{"the worker that took", true, warning},
    Row{"no late reply from kestrune port ", false, warning},
    Row{"discarded a late reply", false, warning},
    Row{"discarded a reply connection", false, warning},
    Row{"refused reply connection", false, warning},
    Row{"refused a reply connection", false, warning},
    Row{"ignored an empty connection", false, warning},
    Row{"closes a payment's connection only after it replies", true, warning},
    Row{"a reply connection turned away before its payment was read", true, warning},
    Row{"resources are exhausted", false, warning},
    Row{"could not open response listener", false, warning},
    Row{"could not open connection on listener", false, warning},
    Row{"closed ", false, warning},
    Row{"request body larger than the memory budget", false, warning},
    Row{"failed to read body", false, warning},
    Row{"the client left before its payment was sent", false, warning},
    Row{"http: ", false, warning},
    Row{"under the relay", true, warning},
    Row{"stopped after ", false, warning},
    Row{"stopping at once", false, warning},
    Row{"an earlier process recorded a hold", true, warning},
    Row{"the descriptor limit", false, warning},
    Row{"the kernel's socket table cannot be read", false, warning},
    Row{"could not read this boot's id", false, warning},
    Row{"could not read the kernel's range", false, warning},
    Row{"inside the kernel's range", true, warning},
    Row{" is not used: serving the socket passed in", true, warning},
    // The relay's life and its workers' comings back.
    Row{" is back", true, notice},
    Row{" has a listener again: back in the pool", true, notice},
    Row{"the kernel's table of listening sockets can be read again", false, notice},
    Row{"stopping on signal", false, notice},
    Row{"stopped: ", false, notice},
    Row{"ignored signal", false, notice},
    Row{"may still answer an exchange of an earlier process", true, notice},
    Row{"using kestrune ports", false, info},
    Row{"memory budget for bodies", false, info},
    Row{"starting server on port", false, info},
    Row{"serving metrics and readiness on", false, info},
};

int priorityOf(std::string_view message) {
    for (const auto& row : rows) {
        const bool matches = row.anywhere ? message.find(row.text) != std::string_view::npos
                                          : message.starts_with(row.text);
        if (matches) return row.priority;
    }
    return notice;
}

// The number right after `prefix`, the first time it is in `message`; 0 for none.
std::int64_t numberAfter(std::string_view message, std::string_view prefix) {
    const auto at = message.find(prefix);
    if (at == std::string_view::npos) return 0;
    const auto* first = message.data() + at + prefix.size();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, message.data() + message.size(), value);
    return ec == std::errc{} && end != first ? value : 0;
}

// The access line's first value, its request id: as written, or the text between its
// quotes when the id needed them but no escape.
std::string_view requestIdOf(std::string_view line) {
    constexpr std::string_view key = "request_id=";
    if (!line.starts_with(key)) return {};
    line.remove_prefix(key.size());
    if (line.starts_with('"')) {
        const auto close = line.find('"', 1);
        const auto quoted = line.substr(1, close == std::string_view::npos ? 0 : close - 1);
        return quoted.find('\\') == std::string_view::npos ? quoted : std::string_view{};
    }
    return line.substr(0, line.find(' '));
}

// The value of the access line's field `key`, read field by field: a quoted value (a
// client's request id, say) may hold text that looks like another field.
std::string_view accessValue(std::string_view line, std::string_view key) {
    for (std::size_t at = 0; at < line.size();) {
        const auto equals = line.find('=', at);
        if (equals == std::string_view::npos) return {};
        const auto name = line.substr(at, equals - at);
        auto end = equals + 1;
        if (end < line.size() && line[end] == '"') {
            for (++end; end < line.size() && line[end] != '"'; ++end) {
                if (line[end] == '\\') ++end;
            }
            end = std::min(end + 1, line.size());
        } else {
            end = std::min(line.find(' ', end), line.size());
        }
        if (name == key) return line.substr(equals + 1, end - equals - 1);
        at = end + 1;
    }
    return {};
}

std::int64_t numberOf(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
}

}  // namespace

JournalFields journalFields(std::string_view message, LineKind kind) {
    JournalFields fields = kindFields(kind);
    if (kind == LineKind::access) {
        fields.requestId = requestIdOf(message);
        fields.kestrunePort = numberOf(accessValue(message, "worker_port"));
        // A request the relay could not answer as asked is the access log's warning.
        const auto status = numberOf(accessValue(message, "status"));
        if (status >= 500) fields.priority = warning;
        return fields;
    }
    if (kind == LineKind::plain) fields.priority = priorityOf(message);
    fields.kestrunePort = numberAfter(message, "kestrune port ");
    // The time-out's line names its port at the end.
    if (fields.kestrunePort == 0) fields.kestrunePort = numberAfter(message, "releasing port ");
    return fields;
}

}  // namespace relay::ops
