/*
 * Maps each way a request can end to its status, log line, access name and metric label through
 * one constant table, in which an ending's numeric value is its row. The build checks that order,
 * so a lookup is plain indexing with no search. The exchange labels are drawn from the same table,
 * while the other two label lists are written by hand in their enums' order. A body failure is
 * first turned into an ending, and from there takes the same path as the rest.
 */
#include "relay/outcome.hpp"

#include <array>

#include "base/log.hpp"
#include "http/handler.hpp"

namespace relay {
namespace {

using http::BodyFailure;
using http::statusOf;

// Four endings share this line, so in the log they read alike; their access names tell them apart.
constexpr std::string_view exhausted = "resources are exhausted";
constexpr std::string_view notConnected = "failed to connect to kestrune";
constexpr std::string_view bodyNotRead = "failed to read body";

struct Row {
    Ending ending;
    EndingTraits traits;
};

// A payment that reached a worker is never answered 503, which a client may retry: the
// worker may have paid. 503 is for what no worker has seen.
constexpr std::array<Row, 17> rows{{
    {Ending::reply, {200, "reply", {}, "reply", true}},
    {Ending::replyOverBudget, {500, "reply_over_budget", {}, "reply", true}},
    {Ending::replyFailed, {500, "reply_failed", {}, "reply_failed"}},
    {Ending::timedOut, {500, "timed_out", {}, "timed_out"}},
    {Ending::sendFailed, {500, "send_failed", "failed to write body to kestrune", "send_failed"}},
    {Ending::connectFailed, {500, "connect_failed", notConnected, "connect_failed"}},
    {Ending::hostExhausted, {503, "host_exhausted", {}, {}}},
    {Ending::memoryExhausted,
     {statusOf(BodyFailure::budgetBusy), "memory_exhausted", exhausted, {}}},
    {Ending::listenerFailed, {503, "listener_failed", exhausted, {}}},
    {Ending::noFreePort, {503, "no_free_port", exhausted, {}}},
    // Unsent as surely as a request that found no free port: a balancer may try another
    // host with it.
    {Ending::noLiveWorker, {503, "no_live_worker", exhausted, {}}},
    {Ending::clientGone, {500, "client_gone", {}, {}}},
    {Ending::bodyTooLarge,
     {statusOf(BodyFailure::tooLarge), "body_too_large",
      "request body larger than the memory budget", {}}},
    {Ending::bodyMalformed, {statusOf(BodyFailure::malformed), "body_failed", bodyNotRead, {}}},
    {Ending::trailerTooLarge,
     {statusOf(BodyFailure::trailerTooLarge), "body_failed", bodyNotRead, {}}},
    {Ending::bodyFailed, {statusOf(BodyFailure::broken), "body_failed", bodyNotRead, {}}},
    {Ending::exchangeFailed, {500, "exchange_failed", {}, {}}},
}};

// Row 3 must hold timedOut, whose value is 3. A row left out fails too: the array's unfilled last
// element gets ending 0, which is not its index.
constexpr bool inOrder() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (indexOf(rows[i].ending) != i) return false;
    }
    // Names the last enumerator: 16 + 1 matches the 17 rows. An ending added after it must be
    // named here instead, or the check passes without a row for it.
    return rows.size() == indexOf(Ending::exchangeFailed) + 1;
}
static_assert(inOrder(), "one row per ending, in the enum's order, so that an ending is its index");

// Keeps the table's positions, so a label may be empty or occur twice: entries 0 and 1 are both
// "reply".
constexpr auto exchangeLabelList = [] {
    std::array<std::string_view, rows.size()> labels{};
    for (std::size_t i = 0; i < rows.size(); ++i) labels[i] = rows[i].traits.exchangeLabel;
    return labels;
}();

constexpr std::array<std::string_view, 2> lateReplyLabelList{"discarded", "not_received"};
// Checks the count alone: two labels swapped would still build, and be counted under each other's
// name.
static_assert(lateReplyLabelList.size() == indexOf(LateReply::notReceived) + 1);

constexpr std::array<std::string_view, 3> refusalLabelList{"not_this_host", "before_receipt",
                                                           "foreign_user"};
static_assert(refusalLabelList.size() == indexOf(Refusal::foreignUser) + 1);

}  // namespace

const EndingTraits& traitsOf(Ending ending) { return rows[indexOf(ending)].traits; }

Ending endingOf(http::BodyFailure failure) {
    // Bodies share one memory budget: when others hold it, this one is turned away like
    // a request that finds no free worker.
    switch (failure) {
        case http::BodyFailure::broken: return Ending::bodyFailed;
        case http::BodyFailure::malformed: return Ending::bodyMalformed;
        case http::BodyFailure::tooLarge: return Ending::bodyTooLarge;
        case http::BodyFailure::trailerTooLarge: return Ending::trailerTooLarge;
        case http::BodyFailure::budgetBusy: return Ending::memoryExhausted;
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new failure is not handled.
    return Ending::bodyFailed;
}

void logEnding(Ending ending, std::string_view requestId) {
    const auto line = traitsOf(ending).line;
    if (!line.empty()) logLine(line, requestId);
}

std::span<const std::string_view> exchangeLabels() { return exchangeLabelList; }
std::span<const std::string_view> lateReplyLabels() { return lateReplyLabelList; }
std::span<const std::string_view> refusalLabels() { return refusalLabelList; }

}  // namespace relay
