#pragma once
// Whether the worker on a port closes a payment's connection before it replies, learned
// from what its exchanges show. Where it does, a reply connection that comes before that
// close (the receipt) cannot be this payment's: it answers a stray connection to the
// worker port, or an earlier payment, and is turned away. Where it does not, or it is not
// known yet, such a connection cannot be told from the reply, and is taken as before.
//
// Only evidence that allows no other reading teaches anything: a worker that replies
// first can never show a receipt while no reply connection is about, so it is never
// taken for one that closes first, which would cost it every reply.
#include <cstdint>
#include <optional>

#include "relay/durations.hpp"

namespace relay {

enum class Habit { unknown, closesFirst, closesAfter };

// What one exchange showed of its worker.
struct HabitEvidence {
    // The receipt came while no reply connection had been accepted or was waiting.
    bool receiptBeforeAnyReply = false;
    bool replied = false;  // a reply was taken for the payment
    // That reply was whole before the receipt: the worker replied first, or it was a stray's.
    bool replyBeforeReceipt = false;
    // A connection was turned away for coming before the receipt, and then no reply came.
    bool turnedAwayThenNoReply = false;
};

// What is known of the worker listening on one port now.
struct HabitRecord {
    std::uint64_t socket = 0;  // the listening socket it was learned of; 0: not known
    Habit habit = Habit::unknown;
    unsigned repliesBeforeReceipt = 0;  // in a row, while the habit is unknown
    unsigned closedFirst = 0;           // in a row, while the habit is not closesFirst
    // The owner of the last socket seen listening on the port: kept across new sockets.
    std::optional<std::uint32_t> lastUid;
    // About the longest its replies have lately come after its receipt: how long a payment's
    // own reply is waited for before a connection that came with the receipt is taken.
    Clock::duration replyAfterReceipt{};
};

enum class HabitChange { none, closesFirst, closesAfter, unlearned };

// How many replies in a row must come whole before the receipt for a worker to be taken
// for one that replies first: once could be a stray's reply.
inline constexpr unsigned repliesBeforeReceiptToLearn = 3;
// How many exchanges in a row must show the receipt first for a worker to be taken for one
// that closes first. One is enough: the showing is taken only when no reply connection was
// taken in or waiting at the receipt, which a worker that replies first never shows.
inline constexpr unsigned closedFirstToLearn = 1;

// Notes that a reply was taken `gap` after the receipt was seen: the longest lately,
// each earlier one counting for a little less.
void noteReplyAfterReceipt(HabitRecord& record, Clock::duration gap);

// How long a connection that came with the receipt, within one look of the loop, waits
// for another before it is taken for the reply: twice the worker's late replies, and a
// millisecond more.
Clock::duration settleFor(const HabitRecord& record);

// Learns from one exchange with the worker whose listening socket is `socket`; a new
// socket (a restarted worker) is learned afresh.
HabitChange learn(HabitRecord& record, std::uint64_t socket, const HabitEvidence& evidence);

}  // namespace relay
