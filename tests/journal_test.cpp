// The log as the journal keeps it: when standard error is the journal's stream, what each
// line is sent with (its priority, the worker port and the request it names), and the
// record sent. The process under a faked journal is in startup_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "ops/journal_fields.hpp"

namespace {

using relay::JournalFields;
using relay::LineKind;

// The variable's text and the two numbers are passed in as arguments, so no case depends on the
// environment or on where the test's own standard error goes.
TEST(JournalStream, IsStandardErrorOnlyWhenTheVariableNamesItsDeviceAndInode) {
    EXPECT_TRUE(relay::isJournalStream("8:1234", 8, 1234));
    // A null pointer is what getenv gives for an unset variable; the empty string on the next line
    // is one that is set but holds nothing.
    EXPECT_FALSE(relay::isJournalStream(nullptr, 8, 1234));
    EXPECT_FALSE(relay::isJournalStream("", 8, 1234));
    // Standard error sent elsewhere on the way (a pipe into a shipper, a file): another
    // inode, and the format stays the plain one.
    EXPECT_FALSE(relay::isJournalStream("8:1234", 8, 1235));
    // An inode number is unique only within its device, so a match on 1234 alone is not enough.
    EXPECT_FALSE(relay::isJournalStream("9:1234", 8, 1234));
    // Several of these hold the right numbers with something extra or wrong around them: a parser
    // that stopped at the first non-digit would read "8:1234x" as 8 and 1234 and wrongly accept
    // it.
    for (const char* malformed : {"8", "8:", ":1234", "8:1234x", "x8:1234", "8:-1", "8;1234"}) {
        EXPECT_FALSE(relay::isJournalStream(malformed, 8, 1234)) << malformed;
    }
}

// The vectors are compared element by element, so the order of the fields is checked along with
// their text. The second record is built from a default JournalFields, which pins its defaults
// too: priority 5, and a port and request id that count as not named.
TEST(JournalRecord, IsTheMessageAsLoggedWithItsFields) {
    JournalFields fields;
    // Priorities follow syslog's scale, where a lower number is more severe: 3 is an error, 5 a
    // notice.
    fields.priority = 3;
    fields.kestrunePort = 9001;
    fields.requestId = "abc-1";
    EXPECT_EQ(relay::journalRecord("kestrune port 9001 set aside", fields, "kestrune-relay"),
              (std::vector<std::string>{"MESSAGE=kestrune port 9001 set aside", "PRIORITY=3",
                                        "SYSLOG_IDENTIFIER=kestrune-relay", "KESTRUNE_PORT=9001",
                                        "REQUEST_ID=abc-1"}));
    // Nothing named: no field for it.
    EXPECT_EQ(relay::journalRecord("stopped: everything in flight was finished", JournalFields{},
                                   "kestrune-relay"),
              (std::vector<std::string>{"MESSAGE=stopped: everything in flight was finished",
                                        "PRIORITY=5", "SYSLOG_IDENTIFIER=kestrune-relay"}));
}

// One logged line with its kind, and the fields that must be read back out of it.
struct FieldsCase {
    std::string line;
    LineKind kind;
    int priority;
    // 0 when the line names no worker port. "starting server on port 8080" expects 0, because that
    // port is not a kestrune one, and so does an empty "worker_port=".
    std::int64_t port;
    // The id without its quotes: request_id="pay ment" gives pay ment. Empty when the line names
    // none.
    std::string requestId;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FieldsCase; a failing case is then shown by its line instead of as raw bytes.
void PrintTo(const FieldsCase& c, std::ostream* out) { *out << c.line; }

class LineFields : public testing::TestWithParam<FieldsCase> {};

TEST_P(LineFields, GiveThePriorityAndWhatTheLineNames) {
    const auto& c = GetParam();
    // The kind matters as well as the text: plain lines get their priority from their wording,
    // with 5 for one that matches nothing, while the fatal row expects 2 and the drops row 4.
    // Access lines differ by how the request ended: 6 for the 200 replies, 4 for the 500 with
    // connect_failed.
    const auto fields = relay::ops::journalFields(c.line, c.kind);
    EXPECT_EQ(fields.priority, c.priority);
    EXPECT_EQ(fields.kestrunePort, c.port);
    // The conversion makes both sides std::string whatever type the field has.
    EXPECT_EQ(std::string(fields.requestId), c.requestId);
}

// In the last row the quoted id holds worker_port=9001 and the quoted path worker_port=7, yet the
// port expected is 9003, from the field outside quotes; likewise status=599 inside the id leaves
// the priority at 6.
INSTANTIATE_TEST_SUITE_P(
    Journal, LineFields,
    testing::Values(
        FieldsCase{"kestrune failed to return to us in 20 seconds, releasing port 9001",
                   LineKind::plain, 3, 9001, ""},
        FieldsCase{"failed to connect to kestrune", LineKind::plain, 3, 0, ""},
        FieldsCase{"response 200 cut off: sent 0 of 121 bytes, the client had reset its "
                   "connection; it carried a reply of 18 bytes from kestrune port 9003",
                   LineKind::plain, 3, 9003, ""},
        FieldsCase{"kestrune port 9001 set aside for 1 seconds: connection refused",
                   LineKind::plain, 4, 9001, ""},
        FieldsCase{"kestrune port 9001 set aside for 2 seconds: connection refused (3 more "
                   "since the last such line)",
                   LineKind::plain, 4, 9001, ""},
        FieldsCase{"resources are exhausted", LineKind::plain, 4, 0, ""},
        FieldsCase{"discarded a late reply of 12 bytes from kestrune port 9005", LineKind::plain,
                   4, 9005, ""},
        FieldsCase{"kestrune port 9001 is back", LineKind::plain, 5, 9001, ""},
        FieldsCase{"stopping on signal 15: taking no new requests, finishing 1 connections and "
                   "0 exchanges in flight",
                   LineKind::plain, 5, 0, ""},
        FieldsCase{"starting server on port 8080", LineKind::plain, 6, 0, ""},
        FieldsCase{"a line no row knows", LineKind::plain, 5, 0, ""},
        FieldsCase{"no kestrune ports specified", LineKind::fatal, 2, 0, ""},
        FieldsCase{"3 log lines were dropped: standard error did not take them in time",
                   LineKind::drops, 4, 0, ""},
        FieldsCase{"request_id=4f2a client=127.0.0.1:5000 method=POST path=/ status=200 "
                   "bytes_in=3 bytes_out=120 worker_port=9001 port_wait_ms=0.1 exchange_ms=1.0 "
                   "total_ms=1.2 outcome=reply",
                   LineKind::access, 6, 9001, "4f2a"},
        FieldsCase{"request_id=\"pay ment\" client=127.0.0.1:5000 method=POST path=/ status=500 "
                   "bytes_in=3 bytes_out=120 worker_port= port_wait_ms=0.1 exchange_ms=1.0 "
                   "total_ms=1.2 outcome=connect_failed",
                   LineKind::access, 4, 0, "pay ment"},
        // A client's request id that looks like other fields forges none of them.
        FieldsCase{"request_id=\"a status=599 worker_port=9001\" client=127.0.0.1:5000 "
                   "method=POST path=\"/x worker_port=7\" status=200 bytes_in=3 bytes_out=120 "
                   "worker_port=9003 port_wait_ms=0.1 exchange_ms=1.0 total_ms=1.2 outcome=reply",
                   LineKind::access, 6, 9003, "a status=599 worker_port=9001"}));

}  // namespace
