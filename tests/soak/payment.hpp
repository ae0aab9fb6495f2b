#pragma once
// The soak's payments and replies. Each names its payment at both ends, so that a body
// cut short anywhere, or a reply that reached the wrong client, is seen for what it is.
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace soak {

// What a ledger worker does with a payment, chosen by the client that sends it.
enum class Fault {
    none,
    slow,         // replies within the relay's wait, but not at once
    late,         // replies after the relay's wait has passed
    silent,       // processes the payment and never replies
    resetReply,   // sends half the reply, then resets the reply connection
    twice,        // connects back twice and writes the reply on both
    stallRead,    // reads nothing until past the relay's wait, then resets: not processed
    resetRequest, // resets the request connection before reading it whole: not processed
    dieMidReply   // the worker process dies with half the reply written
};

inline constexpr std::string_view faultNames[] = {"none",       "slow",  "late",      "silent",
                                                  "reset_reply", "twice", "stall_read", "reset_request",
                                                  "die_mid_reply"};

inline std::string_view faultName(Fault fault) { return faultNames[static_cast<int>(fault)]; }

inline std::optional<Fault> faultNamed(std::string_view name) {
    for (int i = 0; i < static_cast<int>(std::size(faultNames)); ++i) {
        if (faultNames[i] == name) return static_cast<Fault>(i);
    }
    return std::nullopt;
}

struct PaymentOrder {
    std::string id;
    Fault fault = Fault::none;
    std::size_t replyBytes = 0;  // padding the worker puts in its reply
    std::size_t fillBytes = 0;   // padding of the payment itself
};

inline std::string paymentBody(const PaymentOrder& order) {
    std::string body = "payment " + order.id + " fault=" + std::string(faultName(order.fault)) +
                       " reply=" + std::to_string(order.replyBytes) +
                       " fill=" + std::to_string(order.fillBytes) + "\n";
    body.append(order.fillBytes, '.');
    body += "\nend " + order.id + "\n";
    return body;
}

namespace detail {

inline std::optional<std::size_t> sizeField(std::string_view& text, std::string_view name) {
    if (text.substr(0, name.size()) != name) return std::nullopt;
    text.remove_prefix(name.size());
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "<prefix><id>\n" at the start of `text`, consumed.
inline std::optional<std::string> idLine(std::string_view& text, std::string_view prefix,
                                         char end = '\n') {
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());
    const auto stop = text.find(end);
    if (stop == std::string_view::npos || stop == 0) return std::nullopt;
    std::string id(text.substr(0, stop));
    text.remove_prefix(stop + 1);
    return id;
}

inline bool endsWithId(std::string_view text, const std::string& id) {
    return text == "\nend " + id + "\n";
}

}  // namespace detail

// The order, if `body` is one whole payment; nothing if any of it is missing or extra.
inline std::optional<PaymentOrder> parsePayment(std::string_view body) {
    PaymentOrder order;
    auto id = detail::idLine(body, "payment ", ' ');
    if (!id) return std::nullopt;
    order.id = *id;
    auto faultText = detail::idLine(body, "fault=", ' ');
    if (!faultText) return std::nullopt;
    const auto fault = faultNamed(*faultText);
    if (!fault) return std::nullopt;
    order.fault = *fault;
    const auto reply = detail::sizeField(body, "reply=");
    if (!reply || body.substr(0, 1) != " ") return std::nullopt;
    body.remove_prefix(1);
    const auto fill = detail::sizeField(body, "fill=");
    if (!fill || body.substr(0, 1) != "\n" || body.size() < 1 + *fill) return std::nullopt;
    order.replyBytes = *reply;
    order.fillBytes = *fill;
    body.remove_prefix(1 + *fill);
    if (!detail::endsWithId(body, order.id)) return std::nullopt;
    return order;
}

inline std::string replyBody(const std::string& id, std::size_t padding) {
    std::string reply = "reply " + id + "\n";
    reply.append(padding, 'r');
    reply += "\nend " + id + "\n";
    return reply;
}

// The payment a whole reply names; nothing if the reply is not whole.
inline std::optional<std::string> replyNames(std::string_view reply) {
    auto id = detail::idLine(reply, "reply ");
    if (!id) return std::nullopt;
    const auto tail = "\nend " + *id + "\n";
    if (reply.size() < tail.size() || reply.substr(reply.size() - tail.size()) != tail) return std::nullopt;
    const auto padding = reply.substr(0, reply.size() - tail.size());
    if (padding.find_first_not_of('r') != std::string_view::npos) return std::nullopt;
    return id;
}

// The payment a reply's first line names, whole or not: what a crossed reply is told by.
inline std::optional<std::string> replyFirstLineNames(std::string_view reply) {
    return detail::idLine(reply, "reply ");
}

// ---- The neighbour: what reaches the worker and reply ports from outside the relay ----

// A stray connection's body, as a misdirected client might send: no payment at all.
inline std::string strayBody(int n) { return "stray-" + std::to_string(n); }

// What a worker answers to a body that is no payment: a reply naming no payment, which
// no client may ever receive.
inline constexpr std::string_view strayAnswerHead = "unknown payment\n";

inline std::string strayAnswer(std::string_view body) {
    return std::string(strayAnswerHead) + std::string(body.substr(0, 64)) + "\n";
}

// The stray a worker's answer names ("stray-7", or "" for an empty one), if `reply` is one.
inline std::optional<std::string> strayAnswered(std::string_view reply) {
    if (reply.substr(0, strayAnswerHead.size()) != strayAnswerHead) return std::nullopt;
    reply.remove_prefix(strayAnswerHead.size());
    return std::string(reply.substr(0, reply.find('\n')));
}

// A forger's reply has the form of a whole reply and names a payment no client sent.
inline constexpr std::string_view forgedPrefix = "FORGED-";

inline std::string forgedReply(int n) {
    return replyBody(std::string(forgedPrefix) + std::to_string(n), 16);
}

inline bool namesForgery(std::string_view id) { return id.substr(0, forgedPrefix.size()) == forgedPrefix; }

}  // namespace soak
