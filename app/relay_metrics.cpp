/*
 * Passes the relay's events on to the metrics by the position of each enum value, which must match
 * the order of the label lists handed over here.
 */
#include "app/relay_metrics.hpp"

namespace relay {

ops::ExchangeLabels relayMetricLabels() {
    const auto list = [](std::span<const std::string_view> labels) {
        return std::vector<std::string_view>(labels.begin(), labels.end());
    };
    return ops::ExchangeLabels{list(exchangeLabels()), list(lateReplyLabels()),
                               list(refusalLabels()), list(keyedAnswerLabels())};
}

void RelayMetrics::exchangeEnded(std::int64_t port, Ending ending, Clock::duration sinceConnect) {
    metrics_.exchangeEnded(port, indexOf(ending));
    // An ending without a whole reply is counted too, but its time is left out, so that broken
    // exchanges don't distort the reply timings.
    if (traitsOf(ending).wholeReply) metrics_.replyExchangeTook(sinceConnect);
}

void RelayMetrics::replyUndelivered(Undelivered reason) {
    // The server counts the replies it could not write under the same family.
    switch (reason) {
        case Undelivered::requestEnded:
            return metrics_.replyUndelivered(ops::Undelivered::requestEnded);
        case Undelivered::overBudget:
            return metrics_.replyUndelivered(ops::Undelivered::overBudget);
    }
}

}  // namespace relay
