#pragma once
// How the relay's work ends, in one vocabulary: how a request and its exchange with a
// worker end (`Ending`), how the drain of a late reply ends, why a reply reached no
// client, and why a reply connection was turned away. Each is mapped once, in the tables
// of outcome.cpp, to what the client, the log, the access log and the metrics see.
#include <cstddef>
#include <span>
#include <string_view>

#include "http/handler.hpp"

namespace relay {

// Each of these enums is its own index into the tables that map it.
template <typename Enum>
constexpr std::size_t indexOf(Enum value) {
    return static_cast<std::size_t>(value);
}

// How a request ends, and with it, where it got that far, its exchange with a worker.
enum class Ending {
    reply,            // the worker's whole reply, passed on
    replyOverBudget,  // a whole reply that the memory budget could not hold: dropped
    replyFailed,      // the reply connection broke
    timedOut,         // no whole reply within the reply wait
    sendFailed,       // the payment could not be written whole
    connectFailed,    // no worker tried could be reached
    hostExhausted,    // this host had no descriptor or local port for the exchange
    memoryExhausted,  // the memory budget had no room for the body or for the reply
    // every port tried was another process's: its reply port held by another socket, or
    // the worker port itself listened on by another user
    listenerFailed,
    noFreePort,       // no port came free within the wait
    // No worker could take the payment, known before anything was sent: every port set
    // aside, and nothing listening on any that a request could try.
    noLiveWorker,
    clientGone,       // the client left before its payment was sent
    bodyTooLarge,     // the body is larger than the whole memory budget
    bodyMalformed,    // the body's framing is broken
    trailerTooLarge,  // a trailer field of the body is too large
    bodyFailed,       // the client was too slow with its body, or broke its connection
    exchangeFailed,   // the exchange ended without telling how (a fault of its own)
};

// What each side sees of an ending.
struct EndingTraits {
    int status;                   // of the response
    std::string_view accessName;  // the access log's outcome
    // The line that tells of it, where its wording is fixed; empty: the line names the
    // port or the figures, and is made where they are known.
    std::string_view line;
    // The outcome label of kestrune_relay_worker_exchanges_total; empty: the request ended
    // before any exchange had a worker's end to count.
    std::string_view exchangeLabel;
    // The worker answered whole: the exchange's duration is observed.
    bool wholeReply = false;
};

const EndingTraits& traitsOf(Ending ending);

// How a request whose body could not be read ends; its status is the one the reader
// gives the failure.
Ending endingOf(http::BodyFailure failure);

// Logs the ending's fixed line, about the request `requestId` names (none: empty); one with
// none is logged where it ends.
void logEnding(Ending ending, std::string_view requestId = {});

// How the drain of a late reply ended.
enum class LateReply { discarded, notReceived };

// Why a reply that reached the relay did not reach its client: its request had ended
// before it came, or the memory budget could not hold it (read to its end and dropped).
enum class Undelivered { requestEnded, overBudget };

// Why a connection to a reply port was closed unread.
enum class Refusal {
    notThisHost,    // from another host
    beforeReceipt,  // before the worker had read this payment
    foreignUser,    // its socket belongs to another user than the worker's
};
inline constexpr std::size_t refusalKinds = indexOf(Refusal::foreignUser) + 1;

// The metric labels, each list indexed by the enum's value: the counters are made for
// them once, at start-up, and counted by that index.
std::span<const std::string_view> exchangeLabels();  // by Ending; empty: not counted
std::span<const std::string_view> lateReplyLabels();
std::span<const std::string_view> refusalLabels();

}  // namespace relay
