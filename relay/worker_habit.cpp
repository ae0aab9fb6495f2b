/*
 * Keeps a running judgement of one worker in a HabitRecord that the caller owns; nothing is stored
 * here. Each exchange's evidence moves the habit between unknown, closesFirst and closesAfter, and
 * the return value names a change only on the call that makes it. The reply delay is tracked
 * separately and sets the settling wait.
 */
#include "relay/worker_habit.hpp"

#include <algorithm>

namespace relay {

void noteReplyAfterReceipt(HabitRecord& record, Clock::duration gap) {
    // With 8 ms held, a 2 ms gap leaves 7 ms, so settleFor gives 15 ms; a 20 ms gap takes over at
    // once. A negative gap counts as zero.
    const auto decayed = record.replyAfterReceipt - record.replyAfterReceipt / 8;
    record.replyAfterReceipt = std::max(std::max(gap, Clock::duration{}), decayed);
}

Clock::duration settleFor(const HabitRecord& record) {
    return 2 * record.replyAfterReceipt + std::chrono::milliseconds(1);
}

HabitChange learn(HabitRecord& record, std::uint64_t socket, const HabitEvidence& evidence) {
    if (socket != record.socket) {
        // The learned delay goes back to zero too, so a gap noted before this call is lost when
        // the socket is new.
        record = HabitRecord{socket, Habit::unknown, 0, 0, record.lastUid};
    }
    const bool closedFirst =
        evidence.receiptBeforeAnyReply && evidence.replied && !evidence.replyBeforeReceipt;
    // An exchange without a reply leaves the run as it was; only a reply that does not show the
    // close first breaks it.
    if (record.habit != Habit::closesFirst && evidence.replied) {
        record.closedFirst = closedFirst ? record.closedFirst + 1 : 0;
    }
    switch (record.habit) {
        case Habit::unknown:
            if (record.closedFirst >= closedFirstToLearn) {
                record.habit = Habit::closesFirst;
                record.closedFirst = 0;
                return HabitChange::closesFirst;
            }
            if (evidence.replied && evidence.replyBeforeReceipt) {
                if (++record.repliesBeforeReceipt >= repliesBeforeReceiptToLearn) {
                    record.habit = Habit::closesAfter;
                    return HabitChange::closesAfter;
                }
            } else if (evidence.replied) {
                record.repliesBeforeReceipt = 0;
            }
            return HabitChange::none;
        case Habit::closesFirst:
            // What was turned away may have been the reply after all: protect no more
            // than the evidence allows.
            if (evidence.turnedAwayThenNoReply) {
                record.habit = Habit::unknown;
                record.closedFirst = 0;
                record.repliesBeforeReceipt = 0;
                return HabitChange::unlearned;
            }
            return HabitChange::none;
        case Habit::closesAfter:
            // closesAfter is not final: with closedFirstToLearn at 1, a single clear showing
            // overturns it.
            if (record.closedFirst >= closedFirstToLearn) {
                record.habit = Habit::closesFirst;
                record.repliesBeforeReceipt = 0;
                record.closedFirst = 0;
                return HabitChange::closesFirst;
            }
            return HabitChange::none;
    }
    return HabitChange::none;
}

}  // namespace relay
