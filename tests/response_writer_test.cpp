/*
 * Pins down which call settles a ResponseWriter: the first status or body write fixes the status,
 * and finish() fixes both.
 */
#include <gtest/gtest.h>

#include "http/server.hpp"

namespace relay::http {
namespace {

TEST(ResponseWriter, BodyBytesFixTheStatusAt200) {
    ResponseWriter w;
    EXPECT_TRUE(w.write("reply"));
    w.writeHeader(500);  // too late: has no effect
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "reply");
}

TEST(ResponseWriter, FirstStatusWinsAndBodyAppends) {
    ResponseWriter w;
    w.writeHeader(503);
    w.writeHeader(500);
    EXPECT_TRUE(w.write("a"));
    EXPECT_TRUE(w.write("b"));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "ab");
}

// Finishing an untouched writer settles the default 200, so the later writeHeader(500) changes
// nothing and write() reports the refusal by returning false.
TEST(ResponseWriter, NothingIsWrittenOnceFinished) {
    ResponseWriter w;
    EXPECT_EQ(w.status(), 200);  // nothing set: an empty 200
    w.finish();
    EXPECT_FALSE(w.write("late"));
    w.writeHeader(500);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace relay::http
