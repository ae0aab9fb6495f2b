// The relay's one vocabulary of outcomes, and the metrics it feeds: what a client, the log,
// the access log and an operator's dashboard see of each way a request ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/relay_metrics.hpp"
#include "http/handler.hpp"
#include "ops/metrics.hpp"
#include "relay/outcome.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// The language can't enumerate an enum, so tests that must hold for every ending walk this
// hand-kept array. A new Ending has to be added here and given a row in the table below; until it
// is listed, the retry rule further down is not checked for it.
constexpr Ending allEndings[] = {
    Ending::reply,           Ending::replyOverBudget, Ending::replyFailed,   Ending::timedOut,
    Ending::sendFailed,      Ending::connectFailed,   Ending::hostExhausted, Ending::memoryExhausted,
    Ending::listenerFailed,  Ending::noFreePort,      Ending::noLiveWorker,  Ending::clientGone,
    Ending::bodyTooLarge,    Ending::bodyMalformed,   Ending::trailerTooLarge, Ending::bodyFailed,
    Ending::exchangeFailed,
};

// What clients, the logs and the dashboards have always been given: a change of a word
// here breaks an operator's alert or a client's retry.
TEST(Outcome, EachEndingAnswersAndIsNamedAsItAlwaysWas) {
    // One row pins all that traitsOf yields for an ending, apart from wholeReply, which the next
    // test covers. The expected values are spelled out as literals rather than derived, so that
    // changing a trait fails here until the row is changed too.
    struct Case {
        Ending ending;
        int status;
        const char* accessName;
        const char* line;           // empty: made where the port or figures are known
        const char* exchangeLabel;  // empty: not counted among the exchanges
    };
    // Endings may share words and still differ in status: bodyMalformed, trailerTooLarge and
    // bodyFailed all log body_failed but answer 400, 431 and 500. Likewise replyOverBudget carries
    // the exchange label "reply" although its client gets 500, because the worker did reply.
    const Case cases[] = {
        {Ending::reply, 200, "reply", "", "reply"},
        {Ending::replyOverBudget, 500, "reply_over_budget", "", "reply"},
        {Ending::replyFailed, 500, "reply_failed", "", "reply_failed"},
        {Ending::timedOut, 500, "timed_out", "", "timed_out"},
        {Ending::sendFailed, 500, "send_failed", "failed to write body to kestrune", "send_failed"},
        {Ending::connectFailed, 500, "connect_failed", "failed to connect to kestrune",
         "connect_failed"},
        {Ending::hostExhausted, 503, "host_exhausted", "", ""},
        {Ending::memoryExhausted, 503, "memory_exhausted", "resources are exhausted", ""},
        {Ending::listenerFailed, 503, "listener_failed", "resources are exhausted", ""},
        {Ending::noFreePort, 503, "no_free_port", "resources are exhausted", ""},
        {Ending::noLiveWorker, 503, "no_live_worker", "resources are exhausted", ""},
        {Ending::clientGone, 500, "client_gone", "", ""},
        {Ending::bodyTooLarge, 413, "body_too_large", "request body larger than the memory budget",
         ""},
        {Ending::bodyMalformed, 400, "body_failed", "failed to read body", ""},
        {Ending::trailerTooLarge, 431, "body_failed", "failed to read body", ""},
        {Ending::bodyFailed, 500, "body_failed", "failed to read body", ""},
        {Ending::exchangeFailed, 500, "exchange_failed", "", ""},
    };
    // Seventeen rows against seventeen endings. ASSERT rather than EXPECT, so an ending listed
    // above without a row stops the test before any row is compared.
    ASSERT_EQ(std::size(cases), std::size(allEndings));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accessName);
        const auto& traits = traitsOf(c.ending);
        EXPECT_EQ(traits.status, c.status);
        EXPECT_EQ(traits.accessName, c.accessName);
        EXPECT_EQ(traits.line, c.line);
        EXPECT_EQ(traits.exchangeLabel, c.exchangeLabel);
    }
}

// A payment that may have reached a worker is never answered 503, which a client may
// retry: the worker may have paid.
TEST(Outcome, NoEndingCountedAgainstAWorkerAnswers503) {
    for (const auto ending : allEndings) {
        const auto& traits = traitsOf(ending);
        SCOPED_TRACE(traits.accessName);
        // A non-empty exchange label is what marks an ending as counted against a worker. So
        // connectFailed and timedOut must not be 503, while noFreePort or hostExhausted, with
        // empty labels, may be.
        if (!traits.exchangeLabel.empty()) {
            EXPECT_NE(traits.status, 503);
        }
        // Only a worker's whole answer times its exchange.
        if (traits.wholeReply) {
            // The implication runs one way: a whole reply must carry the label "reply", but
            // nothing here demands that every ending labelled "reply" is a whole one.
            EXPECT_EQ(traits.exchangeLabel, "reply");
        }
    }
}

// Two mappings have to agree: http::statusOf gives a status straight from the reader's failure,
// and endingOf followed by traitsOf gives one by way of the relay's endings. Changing either alone
// would make the answer depend on which path produced it.
TEST(Outcome, ABodyRefusalIsAnsweredWithTheReadersStatus) {
    const http::BodyFailure failures[] = {
        http::BodyFailure::broken,          http::BodyFailure::malformed,
        http::BodyFailure::tooLarge,        http::BodyFailure::trailerTooLarge,
        http::BodyFailure::budgetBusy,
    };
    std::set<int> statuses;
    for (const auto failure : failures) {
        const auto status = http::statusOf(failure);
        SCOPED_TRACE(status);
        statuses.insert(status);
        EXPECT_EQ(traitsOf(endingOf(failure)).status, status);
    }
    // A set drops duplicates, so five failures yielding five statuses also proves that no two
    // failures share one.
    EXPECT_EQ(statuses, (std::set<int>{400, 413, 431, 500, 503}));
}

// The value of one series in a scrape, or -1 if it is not there.
double sample(const std::string& scrape, const std::string& series) {
    // The text can also occur inside a longer series name or a comment line of the scrape, so a
    // match that fails the checks below only moves the search one character on.
    for (std::size_t at = scrape.find(series); at != std::string::npos;
         at = scrape.find(series, at + 1)) {
        const bool lineStart = at == 0 || scrape[at - 1] == '\n';
        const auto after = at + series.size();
        // The space must follow at once, so a bare name matches only a series without labels: a
        // name followed by "{" is passed over. A labelled series has to be given with its whole
        // label set, in the order the scrape prints it.
        if (lineStart && after < scrape.size() && scrape[after] == ' ') {
            // stod stops at the first character that can't belong to the number, so the rest of
            // the scrape after the value does no harm.
            return std::stod(scrape.substr(after + 1));
        }
    }
    // Counts start at 0 and only rise, so -1 can't be mistaken for a value; the cases below use it
    // to tell an absent series from one still at zero.
    return -1;
}

// The relay's events, joined to the metrics as the composition root joins them, counted
// under the labels the operators' dashboards read.
struct Joined {
    // Must stay declared before events: members are initialised in declaration order, and events
    // is built on metrics. Only ports 9001 and 9003 are known to it, which makes 9999 the unknown
    // port below.
    ops::Metrics metrics{{9001, 9003}, "test", {}, relayMetricLabels()};
    RelayMetrics events{metrics};
};

TEST(RelayMetrics, CountsEachEventUnderItsLabel) {
    struct Case {
        const char* name;
        // Takes the observer interface, not RelayMetrics, so each case reports events through the
        // same calls the relay's own code can make.
        std::function<void(ExchangeObserver&)> happen;
        std::vector<std::pair<std::string, double>> expected;
    };
    const std::string exchanges = "kestrune_relay_worker_exchanges_total";
    const std::string timed = "kestrune_relay_worker_exchange_duration_seconds_count";
    const std::string late = "kestrune_relay_late_replies_total";
    const std::string refused = "kestrune_relay_reply_connections_refused_total";
    const std::string undelivered = "kestrune_relay_replies_undelivered_total";
    const Case cases[] = {
        {"a reply is counted and timed",
         [](ExchangeObserver& e) { e.exchangeEnded(9001, Ending::reply, 3ms); },
         {{exchanges + "{outcome=\"reply\",port=\"9001\"}", 1},
          {exchanges + "{outcome=\"reply\",port=\"9003\"}", 0},
          {timed, 1}}},
        {"a reply over the budget is a reply of its worker's",
         [](ExchangeObserver& e) { e.exchangeEnded(9003, Ending::replyOverBudget, 3ms); },
         {{exchanges + "{outcome=\"reply\",port=\"9003\"}", 1}, {timed, 1}}},
        {"failures are counted by port, untimed",
         [](ExchangeObserver& e) {
             e.exchangeEnded(9001, Ending::connectFailed, 1ms);
             e.exchangeEnded(9001, Ending::sendFailed, 1ms);
             e.exchangeEnded(9003, Ending::replyFailed, 1ms);
             // Two timeouts on 9003 must read 2 there and leave 9001 at 0, which shows that the
             // port label is kept apart. All five failures together leave the duration count at 0.
             e.exchangeEnded(9003, Ending::timedOut, 1ms);
             e.exchangeEnded(9003, Ending::timedOut, 1ms);
         },
         {{exchanges + "{outcome=\"connect_failed\",port=\"9001\"}", 1},
          {exchanges + "{outcome=\"send_failed\",port=\"9001\"}", 1},
          {exchanges + "{outcome=\"reply_failed\",port=\"9003\"}", 1},
          {exchanges + "{outcome=\"timed_out\",port=\"9003\"}", 2},
          {exchanges + "{outcome=\"timed_out\",port=\"9001\"}", 0},
          {timed, 0}}},
        {"an ending that is no worker's counts nowhere, and an unknown port nowhere",
         [](ExchangeObserver& e) {
             // The expected -1 means the series must not come into being at all; a 0 would mean
             // that it had been created. The reply series of the known port is there from the
             // start and stays at 0.
             e.exchangeEnded(9001, Ending::hostExhausted, 1ms);
             e.exchangeEnded(9001, Ending::exchangeFailed, 1ms);
             e.exchangeEnded(9999, Ending::reply, 1ms);
         },
         {{exchanges + "{outcome=\"reply\",port=\"9001\"}", 0},
          {exchanges + "{outcome=\"host_exhausted\",port=\"9001\"}", -1},
          {exchanges + "{outcome=\"exchange_failed\",port=\"9001\"}", -1},
          {exchanges + "{outcome=\"reply\",port=\"9999\"}", -1}}},
        {"late replies",
         [](ExchangeObserver& e) {
             e.lateReplyEnded(LateReply::discarded);
             e.lateReplyEnded(LateReply::notReceived);
             e.lateReplyEnded(LateReply::notReceived);
         },
         {{late + "{outcome=\"discarded\"}", 1}, {late + "{outcome=\"not_received\"}", 2}}},
        {"refused reply connections",
         [](ExchangeObserver& e) {
             // The reason that did not occur is expected at 0, not -1: reasons are exported before
             // their first event.
             e.replyConnectionRefused(Refusal::notThisHost);
             e.replyConnectionRefused(Refusal::foreignUser);
             e.replyConnectionRefused(Refusal::foreignUser);
         },
         {{refused + "{reason=\"not_this_host\"}", 1},
          {refused + "{reason=\"before_receipt\"}", 0},
          {refused + "{reason=\"foreign_user\"}", 2}}},
        {"undelivered replies",
         [](ExchangeObserver& e) {
             e.replyUndelivered(Undelivered::requestEnded);
             e.replyUndelivered(Undelivered::overBudget);
             e.replyUndelivered(Undelivered::overBudget);
         },
         {{undelivered + "{reason=\"request_ended\"}", 1},
          {undelivered + "{reason=\"over_budget\"}", 2},
          {undelivered + "{reason=\"cut_off\"}", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the expected values are absolute counts and no case depends
        // on those before it.
        Joined joined;
        c.happen(joined.events);
        const auto scrape = joined.metrics.scrape();
        for (const auto& [series, value] : c.expected) {
            EXPECT_EQ(sample(scrape, series), value) << series;
        }
        // An ending with no label of its own is counted under none, not under an empty one.
        EXPECT_EQ(scrape.find("=\"\""), std::string::npos) << scrape;
    }
}

// Every port shows each of its five outcomes from the start, so that a rate over them
// exists before the first failure.
TEST(RelayMetrics, EveryPortHasEachExchangeOutcomeFromTheStart) {
    Joined joined;
    const auto scrape = joined.metrics.scrape();
    std::set<std::string> series;
    const std::string family = "kestrune_relay_worker_exchanges_total{";
    for (auto at = scrape.find(family); at != std::string::npos; at = scrape.find(family, at + 1)) {
        if (at != 0 && scrape[at - 1] != '\n') continue;
        // Cuts at the space before the value, leaving name and labels, for example the family name
        // followed by outcome="reply",port="9001" in braces.
        series.insert(scrape.substr(at, scrape.find(' ', at) - at));
    }
    // Two ports times five outcomes make ten series. Comparing whole sets catches a surplus series
    // as well as a missing one.
    std::set<std::string> expected;
    for (const auto* port : {"9001", "9003"}) {
        for (const auto* outcome :
             {"reply", "connect_failed", "send_failed", "reply_failed", "timed_out"}) {
            expected.insert(family + "outcome=\"" + outcome + "\",port=\"" + port + "\"}");
        }
    }
    EXPECT_EQ(series, expected);
}

// Draining counts by its lifetime: construction raises the gauge and destruction lowers it. The
// inner braces end both objects at once, taking the count from 2 to 0, and joined is declared
// outside them because the observer must outlive each drain that points to it.
TEST(RelayMetrics, ADrainCountsWhileItLasts) {
    Joined joined;
    {
        const Draining first(&joined.events);
        const Draining second(&joined.events);
        EXPECT_EQ(joined.metrics.draining(), 2u);
    }
    EXPECT_EQ(joined.metrics.draining(), 0u);
    // Both construction and destruction have to cope with a null observer; the destructor runs at
    // the end of this test.
    const Draining none(nullptr);  // metrics off: nothing to tell
}

}  // namespace
}  // namespace relay
