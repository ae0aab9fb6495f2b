// The queue in front of standard error: its two bounds, what it drops and counts, and
// where the log says how many were dropped.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace {

using relay::LogQueue;

struct QueueCase {
    const char* name;
    std::size_t lineLimit;
    std::size_t byteLimit;
    // "+text" logs a line, "!text" the last line before a fatal exit, "take N" takes
    // with a budget of N bytes. The line logged by the k-th step is stamped k seconds in.
    std::vector<std::string> steps;
    // What the takes gave, in order: a line's text, or "<N dropped @S>" for the queue's
    // own line saying that N were dropped, the last of them S seconds in.
    std::vector<std::string> taken;
    std::uint64_t dropped;
};

void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

class LogQueueBounds : public testing::TestWithParam<QueueCase> {};

TEST_P(LogQueueBounds, DropsPastEitherBoundAndSaysHowManyWhereTheyWere) {
    const auto& c = GetParam();
    LogQueue queue(c.lineLimit, c.byteLimit);
    const LogQueue::Time start{};
    std::vector<std::string> taken;
    std::uint64_t accepted = 0;
    const auto takeAll = [&](std::size_t budget) {
        for (auto& entry : queue.take(budget)) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(entry.at - start).count();
            if (entry.droppedBefore == 0) {
                taken.push_back(entry.text);
                continue;
            }
            EXPECT_EQ(entry.text, relay::droppedLinesMessage(entry.droppedBefore));
            taken.push_back("<" + std::to_string(entry.droppedBefore) + " dropped @" +
                            std::to_string(seconds) + ">");
        }
    };
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
        const auto& step = c.steps[k];
        const auto at = start + std::chrono::seconds(k);
        if (step.rfind("take ", 0) == 0) {
            takeAll(std::stoul(step.substr(5)));
        } else {
            accepted += queue.push(at, step.substr(1), step[0] == '!');
        }
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(queue.dropped(), c.dropped);
    EXPECT_EQ(queue.queued(), accepted);
    // What is left comes out whole, and then the writer has got through every line.
    takeAll(1 << 20);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.lines(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.taken(), queue.queued());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogQueueBounds,
    testing::Values(
        QueueCase{"within both bounds", 3, 100, {"+a", "+b", "+c", "take 100"}, {"a", "b", "c"}, 0},
        QueueCase{"past the line bound",
                  2,
                  100,
                  {"+a", "+b", "+c", "+d", "take 100"},
                  {"a", "b", "<2 dropped @3>"},
                  2},
        QueueCase{"past the byte bound",
                  10,
                  5,
                  {"+abc", "+de", "+f", "take 100"},
                  {"abc", "de", "<1 dropped @2>"},
                  1},
        QueueCase{"a line larger than the byte bound, with the queue empty",
                  10,
                  4,
                  {"+abcde", "take 100", "+abcd", "take 100"},
                  {"<1 dropped @0>", "abcd"},
                  1},
        QueueCase{"drops said where they were, before the next line that fitted",
                  2,
                  100,
                  {"+a", "+b", "+c", "+d", "take 1", "+e", "+f", "take 100"},
                  {"a", "b", "<2 dropped @3>", "e", "<1 dropped @6>"},
                  3},
        QueueCase{"room again once lines are taken",
                  1,
                  100,
                  {"+a", "+b", "take 100", "+c", "take 100"},
                  {"a", "<1 dropped @1>", "c"},
                  1},
        QueueCase{"the last line before a fatal exit is kept past both bounds",
                  1,
                  3,
                  {"+abc", "+d", "!fatal", "take 100"},
                  {"abc", "<1 dropped @1>", "fatal"},
                  1},
        QueueCase{"a take stops at its budget, and takes one line however long",
                  10,
                  100,
                  {"+aaaa", "+bbbb", "+cccc", "take 5", "take 8", "+dddddd", "take 1"},
                  {"aaaa", "bbbb", "cccc", "dddddd"},
                  0}));

}  // namespace
