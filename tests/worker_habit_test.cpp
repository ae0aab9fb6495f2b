#include "relay/worker_habit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

// One exchange as the relay saw it, and what it must conclude afterwards.
struct Step {
    std::uint64_t socket;
    HabitEvidence evidence;
    Habit habitAfter;
    // A step that leaves this out still asserts something: learn() must report no change. The move
    // from socket 7 to 8 drops closesFirst to unknown and yet expects none, while losing the habit
    // to turned-away evidence expects unlearned.
    HabitChange change = HabitChange::none;
};

struct HabitCase {
    std::string name;
    std::vector<Step> steps;
    // Lets a case begin with a habit already learned, without the steps that would teach it.
    Habit start = Habit::unknown;
};
void PrintTo(const HabitCase& c, std::ostream* out) { *out << c.name; }

// What an exchange shows for each kind of worker.
constexpr HabitEvidence closedThenReplied{.receiptBeforeAnyReply = true, .replied = true};
constexpr HabitEvidence receiptUnseenThenReplied{.replied = true};  // receipt came too late to tell
// Counts only in an unbroken run of three: two, one receiptUnseenThenReplied, then two more still
// leave the habit unknown.
constexpr HabitEvidence repliedThenClosed{.replied = true, .replyBeforeReceipt = true};
constexpr HabitEvidence turnedAwayThenNothing{.turnedAwayThenNoReply = true};
constexpr HabitEvidence noReply{};

class Learning : public testing::TestWithParam<HabitCase> {};

TEST_P(Learning, OnlyUnambiguousEvidenceTeaches) {
    const auto& c = GetParam();
    // Starts on 7, the socket of every case's first step, so that a preset habit is not dropped as
    // a restarted worker's.
    HabitRecord record{7, c.start, 0, 0, {}};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        EXPECT_EQ(learn(record, step.socket, step.evidence), step.change) << "step " << i;
        EXPECT_EQ(record.habit, step.habitAfter) << "step " << i;
        // Holds even where the evidence teaches nothing: after the step on socket 8 the record
        // must name 8, with the habit unknown.
        EXPECT_EQ(record.socket, step.socket) << "step " << i;
    }
}

// With no name generator given, the tests are numbered; the sentences naming the cases show
// through PrintTo, as they could not serve as test names.
INSTANTIATE_TEST_SUITE_P(
    WorkerHabit, Learning,
    testing::Values(
        HabitCase{"a receipt with no reply about, then the reply: closes first",
                  {{7, closedThenReplied, Habit::closesFirst, HabitChange::closesFirst}}},
        HabitCase{"a receipt seen only with the reply already there teaches nothing",
                  {{7, receiptUnseenThenReplied, Habit::unknown},
                   {7, receiptUnseenThenReplied, Habit::unknown}}},
        // A worker that replies first can never show a receipt with no reply about: it
        // must never be taken for one that closes first, whatever else it shows.
        HabitCase{"replies whole before the receipt, three in a row: replies first",
                  {{7, repliedThenClosed, Habit::unknown},
                   {7, repliedThenClosed, Habit::unknown},
                   {7, repliedThenClosed, Habit::closesAfter, HabitChange::closesAfter},
                   {7, repliedThenClosed, Habit::closesAfter}}},
        HabitCase{"one reply before the receipt may be a stray's: the count starts again",
                  {{7, repliedThenClosed, Habit::unknown},
                   {7, repliedThenClosed, Habit::unknown},
                   {7, receiptUnseenThenReplied, Habit::unknown},
                   {7, repliedThenClosed, Habit::unknown},
                   {7, repliedThenClosed, Habit::unknown}}},
        HabitCase{"a time-out teaches nothing", {{7, noReply, Habit::unknown}}},
        HabitCase{"a worker restarted on a new socket is learned afresh",
                  {{7, closedThenReplied, Habit::closesFirst, HabitChange::closesFirst},
                   {8, receiptUnseenThenReplied, Habit::unknown}}},
        HabitCase{"what was turned away may have been the reply: closes first no more",
                  {{7, turnedAwayThenNothing, Habit::unknown, HabitChange::unlearned}},
                  Habit::closesFirst},
        HabitCase{"closes first again after replying first",
                  {{7, closedThenReplied, Habit::closesFirst, HabitChange::closesFirst}},
                  Habit::closesAfter},
        HabitCase{"strays turned away on a worker that then replies keep it closing first",
                  {{7, HabitEvidence{.receiptBeforeAnyReply = true, .replied = true},
                    Habit::closesFirst}},
                  Habit::closesFirst}));

}  // namespace
}  // namespace relay

namespace relay {
namespace {

using namespace std::chrono_literals;

// The settle follows the worker's late replies: the longest lately, each earlier one
// counting for an eighth less, and never less than a millisecond.
TEST(WorkerHabit, TheSettleFollowsTheLatestLongReplies) {
    HabitRecord record;
    EXPECT_EQ(settleFor(record), 1ms);
    noteReplyAfterReceipt(record, 8ms);
    EXPECT_EQ(settleFor(record), 17ms);
    noteReplyAfterReceipt(record, 1ms);  // the 8 ms counts as 7 ms now
    EXPECT_EQ(settleFor(record), 15ms);
    noteReplyAfterReceipt(record, -3ms);  // seen before the receipt: counts as none
    EXPECT_EQ(record.replyAfterReceipt, Clock::duration(7ms) - Clock::duration(7ms) / 8);
    noteReplyAfterReceipt(record, 40ms);
    EXPECT_EQ(settleFor(record), 81ms);
}

}  // namespace
}  // namespace relay
