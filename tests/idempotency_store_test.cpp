// The Idempotency-Key as a client may send it, the rules of its record, and the SQLite
// store that keeps it, each against the faults it exists for: a key the store would grow
// by, a retry that pays twice, a reply that finds the wrong key.
#include "relay/idempotency_store.hpp"
#include "relay/late_reply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "base/log.hpp"
#include "relay/idempotency_key.hpp"
#include "relay/idempotency_record.hpp"

using namespace relay;
namespace asio = boost::asio;

namespace {

// ---- The key as the client sends it ----

struct KeyCase {
    const char* name;
    std::optional<std::string> field;
    KeyParse::Kind kind;
    std::string key;  // for Kind::key
};

class KeyParsing : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyParsing, ReadsOneBoundedKey) {
    const auto& c = GetParam();
    const auto parsed = c.field ? parseIdempotencyKey(std::string_view(*c.field))
                                : parseIdempotencyKey(std::nullopt);
    EXPECT_EQ(parsed.kind, c.kind) << parsed.why;
    if (c.kind == KeyParse::Kind::key) {
        EXPECT_EQ(parsed.key, c.key);
    }
    if (c.kind == KeyParse::Kind::invalid) {
        EXPECT_FALSE(parsed.why.empty());
    }
    EXPECT_LE(parsed.key.size(), idempotencyKeyLimit);
}

const std::string longest(255, 'k');

INSTANTIATE_TEST_SUITE_P(
    Idempotency, KeyParsing,
    testing::Values(
        KeyCase{"absent", std::nullopt, KeyParse::Kind::absent, ""},
        KeyCase{"quoted", R"("8e03978e-40d5-43e8-bc93-6894a57f9324")", KeyParse::Kind::key,
                "8e03978e-40d5-43e8-bc93-6894a57f9324"},
        KeyCase{"bare", "order-17", KeyParse::Kind::key, "order-17"},
        KeyCase{"quotedWithSpacesAndEscapes", R"("a b\"c\\d")", KeyParse::Kind::key, "a b\"c\\d"},
        KeyCase{"surroundingSpaces", "  \"k\"  ", KeyParse::Kind::key, "k"},
        KeyCase{"quotedLongest", "\"" + longest + "\"", KeyParse::Kind::key, longest},
        KeyCase{"bareLongest", longest, KeyParse::Kind::key, longest},
        KeyCase{"quotedTooLong", "\"" + longest + "k\"", KeyParse::Kind::invalid, ""},
        KeyCase{"bareTooLong", longest + "k", KeyParse::Kind::invalid, ""},
        KeyCase{"hugeQuoted", "\"" + std::string(100000, 'x') + "\"", KeyParse::Kind::invalid, ""},
        KeyCase{"empty", "", KeyParse::Kind::invalid, ""},
        KeyCase{"emptyQuoted", R"("")", KeyParse::Kind::invalid, ""},
        KeyCase{"unclosed", R"("abc)", KeyParse::Kind::invalid, ""},
        KeyCase{"list", R"("a", "b")", KeyParse::Kind::invalid, ""},
        KeyCase{"bareList", "a, b", KeyParse::Kind::invalid, ""},
        KeyCase{"parameters", R"("a";x=1)", KeyParse::Kind::invalid, ""},
        KeyCase{"badEscape", R"("a\nb")", KeyParse::Kind::invalid, ""},
        KeyCase{"control", std::string("\"a\x01") + "b\"", KeyParse::Kind::invalid, ""},
        KeyCase{"notAscii", "\"caf\xc3\xa9\"", KeyParse::Kind::invalid, ""},
        KeyCase{"bareSpace", "a b", KeyParse::Kind::invalid, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaymentFingerprint, DiffersWhereThePaymentDoes) {
    const auto base = paymentFingerprint("POST", "/pay", "amount=5");
    EXPECT_EQ(base, paymentFingerprint("POST", "/pay", "amount=5"));
    EXPECT_NE(base, paymentFingerprint("PUT", "/pay", "amount=5"));
    EXPECT_NE(base, paymentFingerprint("POST", "/pay?x", "amount=5"));
    EXPECT_NE(base, paymentFingerprint("POST", "/pay", "amount=50"));
    // The parts are delimited: moving a byte from one to the next makes another payment.
    EXPECT_NE(paymentFingerprint("POST", "/pa", "yx"), paymentFingerprint("POST", "/pay", "x"));
}

// ---- The record's rules ----

const Fingerprint mine = paymentFingerprint("POST", "/", "mine");
const Fingerprint other = paymentFingerprint("POST", "/", "other");
constexpr RecordRules rules{1000, 100};

StoredRecord recordOf(RecordState state, std::int64_t created, std::int64_t updated,
                      const Fingerprint& print = mine) {
    StoredRecord record;
    record.fingerprint = print;
    record.state = state;
    record.created = created;
    record.updated = updated;
    return record;
}

struct DecideCase {
    const char* name;
    std::optional<StoredRecord> record;
    std::int64_t now;
    bool room;
    Begin expected;
};

class Deciding : public testing::TestWithParam<DecideCase> {};

TEST_P(Deciding, AnswersARetryFromItsRecord) {
    const auto& c = GetParam();
    EXPECT_EQ(decide(c.record, mine, c.now, rules, c.room), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Idempotency, Deciding,
    testing::Values(
        DecideCase{"absentPays", std::nullopt, 0, true, Begin::proceed},
        DecideCase{"absentWithoutRoomIsFull", std::nullopt, 0, false, Begin::full},
        DecideCase{"claimedIsInFlight", recordOf(RecordState::claimed, 0, 0), 50, true,
                   Begin::inFlight},
        DecideCase{"sentIsInFlight", recordOf(RecordState::sent, 0, 0), 500, true, Begin::inFlight},
        DecideCase{"unknownStaysUnknown", recordOf(RecordState::unknown, 0, 0), 999, true,
                   Begin::unknown},
        DecideCase{"repliedReplays", recordOf(RecordState::replied, 0, 0), 999, false,
                   Begin::replay},
        DecideCase{"otherPaymentMismatches", recordOf(RecordState::replied, 0, 0, other), 10, true,
                   Begin::mismatch},
        DecideCase{"otherPaymentInFlightMismatches", recordOf(RecordState::sent, 0, 0, other), 10,
                   true, Begin::mismatch},
        // Past its retention a record is gone, whatever it said.
        DecideCase{"expiredReplyPaysAgain", recordOf(RecordState::replied, 0, 0), 1000, true,
                   Begin::proceed},
        DecideCase{"expiredUnknownPaysAgain", recordOf(RecordState::unknown, 0, 0), 1000, true,
                   Begin::proceed},
        DecideCase{"expiredMismatchPays", recordOf(RecordState::replied, 0, 0, other), 1000, true,
                   Begin::proceed},
        DecideCase{"expiredWithoutRoomIsFull", recordOf(RecordState::replied, 0, 0), 1000, false,
                   Begin::full},
        // A claim that no send followed in time was left by a process that ended first.
        DecideCase{"staleClaimIsTakenOver", recordOf(RecordState::claimed, 0, 0), 100, true,
                   Begin::proceed},
        // A payment that may have gone out is never taken over, however long it waits.
        DecideCase{"oldSentStaysInFlight", recordOf(RecordState::sent, 0, 0), 999, true,
                   Begin::inFlight},
        // Nor does it expire: the payment may still be answered, and a retry would pay again.
        DecideCase{"sentPastItsRetentionStaysInFlight", recordOf(RecordState::sent, 0, 0), 5000,
                   true, Begin::inFlight}),
    [](const auto& info) { return std::string(info.param.name); });

struct NextCase {
    RecordState from;
    RecordEvent event;
    std::optional<RecordState> to;  // nothing: removed
};

class Transitions : public testing::TestWithParam<NextCase> {};

TEST_P(Transitions, FollowTheRecordsRules) {
    const auto& c = GetParam();
    EXPECT_EQ(next(c.from, c.event), c.to);
}

using S = RecordState;
using E = RecordEvent;
INSTANTIATE_TEST_SUITE_P(
    Idempotency, Transitions,
    testing::Values(
        NextCase{S::claimed, E::send, S::sent}, NextCase{S::claimed, E::unsent, std::nullopt},
        NextCase{S::sent, E::unsent, std::nullopt}, NextCase{S::sent, E::replied, S::replied},
        NextCase{S::sent, E::gaveUp, S::unknown}, NextCase{S::unknown, E::lateReply, S::replied},
        NextCase{S::sent, E::lateReply, S::replied},
        // What may have been paid never gives its key back.
        NextCase{S::unknown, E::unsent, S::unknown}, NextCase{S::replied, E::unsent, S::replied},
        // A reply stored is never replaced, nor one taken for another's.
        NextCase{S::replied, E::lateReply, S::replied}, NextCase{S::replied, E::gaveUp, S::replied},
        NextCase{S::claimed, E::lateReply, S::claimed},
        NextCase{S::claimed, E::gaveUp, S::claimed}));

// ---- Where the store is, and its settings ----

TEST(IdempotencySettings, TheStoreIsNamedOrKeptInTheServiceStateDirectory) {
    const StateDirectory state{"/run/kestrune-relay"};
    const auto from = [&](std::map<std::string, std::string> variables) {
        return idempotencyStoreFrom(
            [variables](const char* name) -> const char* {
                const auto found = variables.find(name);
                return found == variables.end() ? nullptr : found->second.c_str();
            },
            state);
    };
    EXPECT_EQ(from({{"KESTRUNE_RELAY_IDEMPOTENCY_STORE", "/srv/keys.sqlite"},
                    {"STATE_DIRECTORY", "/var/lib/kestrune-relay"}}),
              "/srv/keys.sqlite");
    // systemd's StateDirectory=, which outlives a reboot: the first of several.
    EXPECT_EQ(from({{"STATE_DIRECTORY", "/var/lib/kestrune-relay:/var/lib/other"}}),
              "/var/lib/kestrune-relay/idempotency.sqlite");
    EXPECT_EQ(from({}), "/run/kestrune-relay/idempotency.sqlite");
}

TEST(IdempotencySettings, RetentionReadsSecondsMinutesOrHours) {
    EXPECT_EQ(parseRetention("86400"), std::chrono::seconds(86400));
    EXPECT_EQ(parseRetention("90s"), std::chrono::seconds(90));
    EXPECT_EQ(parseRetention("30m"), std::chrono::seconds(1800));
    EXPECT_EQ(parseRetention("24h"), std::chrono::seconds(86400));
    for (const char* bad : {"", "0", "h", "-5", "1d", "1.5h", "99999999h"}) {
        EXPECT_FALSE(parseRetention(bad)) << bad;
    }
}

// ---- The store ----

class Store : public testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("idempotency-test-" + std::to_string(getpid()) + "-" +
                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        file_ = directory_ / "store.sqlite";
    }
    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(directory_);
    }
    SqliteIdempotencyStore& open(std::uint64_t maxBytes = 1ull << 30, MemoryBudget* budget = nullptr) {
        store_.reset();
        SqliteStoreSettings settings;
        settings.file = file_;
        settings.maxBytes = maxBytes;
        settings.budget = budget;
        settings.rules = RecordRules{10'000, 1'000};
        settings.now = [this] { return now_; };
        store_ = std::make_unique<SqliteIdempotencyStore>(std::move(settings));
        return *store_;
    }
    template <typename R>
    R await(asio::awaitable<R> work) {
        auto done = asio::co_spawn(loop_, std::move(work), asio::use_future);
        loop_.restart();
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            loop_.run_for(std::chrono::milliseconds(10));
        }
        return done.get();
    }
    ClaimResult claim(const std::string& key, const Fingerprint& print = mine) {
        return await(store_->claim(key, print));
    }
    // The file, its log and the log's index: there, and the relay's user's alone.
    void expectItsUsersAlone() const {
        for (const auto* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            auto path = file_;
            path += suffix;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        }
    }
    // Waits for the writes that are not waited for, by one that is.
    void settle() { (void)claim("settle-" + std::to_string(settles_++)); }

    std::filesystem::path directory_, file_;
    std::int64_t now_ = 1'000'000;
    int settles_ = 0;
    asio::io_context loop_;
    std::unique_ptr<SqliteIdempotencyStore> store_;
};

TEST_F(Store, ReplaysAReplyAndRefusesAnotherPaymentUnderItsKey) {
    auto& store = open();
    const auto first = claim("k");
    ASSERT_FALSE(first.failed);
    ASSERT_EQ(first.begin, Begin::proceed);
    EXPECT_EQ(claim("k").begin, Begin::inFlight);
    EXPECT_TRUE(await(store.sending("k", first.claim, 9001, 7)));
    EXPECT_EQ(claim("k").begin, Begin::inFlight);
    EXPECT_TRUE(await(store.replied("k", first.claim, std::string("paid\0ok", 7))));
    const auto again = claim("k");
    EXPECT_EQ(again.begin, Begin::replay);
    EXPECT_EQ(again.reply, std::string("paid\0ok", 7));
    EXPECT_EQ(claim("k", other).begin, Begin::mismatch);
}

TEST_F(Store, RecordsOutliveTheStoreAndItsProcess) {
    {
        auto& store = open();
        const auto first = claim("k");
        ASSERT_TRUE(await(store.sending("k", first.claim, 9001, 7)));
    }
    // As a later process finds it: the payment may have been made.
    open();
    EXPECT_EQ(claim("k").begin, Begin::inFlight);
}

TEST_F(Store, GivesANeverSentKeyBackAndKeepsAnUnknownOne) {
    auto& store = open();
    const auto unsentClaim = claim("never-sent");
    store.unsent("never-sent", unsentClaim.claim);
    const auto unknownClaim = claim("unknown");
    ASSERT_TRUE(await(store.sending("unknown", unknownClaim.claim, 9001, 9)));
    store.gaveUp("unknown", unknownClaim.claim);
    // Given back once it may have been sent: ignored.
    store.unsent("unknown", unknownClaim.claim);
    settle();
    EXPECT_EQ(claim("never-sent").begin, Begin::proceed);
    EXPECT_EQ(claim("unknown").begin, Begin::unknown);
    // Unknown for its whole retention, then gone.
    now_ += 9'999;
    EXPECT_EQ(claim("unknown").begin, Begin::unknown);
    now_ += 1;
    EXPECT_EQ(claim("unknown").begin, Begin::proceed);
}

TEST_F(Store, ALateReplyFindsOnlyThePaymentOfItsPortAndTag) {
    auto& store = open();
    const auto a = claim("a");
    const auto b = claim("b");
    ASSERT_TRUE(await(store.sending("a", a.claim, 9001, 11)));
    ASSERT_TRUE(await(store.sending("b", b.claim, 9003, 12)));
    store.gaveUp("a", a.claim);
    store.gaveUp("b", b.claim);
    store.lateReply(9001, 12, "wrong tag", "");  // another payment's on the same port
    store.lateReply(9003, 11, "wrong port", "");
    settle();
    EXPECT_EQ(claim("a").begin, Begin::unknown);
    EXPECT_EQ(claim("b").begin, Begin::unknown);
    store.lateReply(9001, 11, "a's reply", "");
    settle();
    const auto replayed = claim("a");
    EXPECT_EQ(replayed.begin, Begin::replay);
    EXPECT_EQ(replayed.reply, "a's reply");
    EXPECT_EQ(store.counts().lateRepliesStored.load(), 1u);
    // A second reply on that port and tag replaces nothing.
    store.lateReply(9001, 11, "again", "");
    settle();
    EXPECT_EQ(claim("a").reply, "a's reply");
}

// Another connection to the store's file, as another relay or an operator's tool has: it
// takes the file's locks, and plants the faults a full disk or a lost lock would bring.
class Beside {
  public:
    explicit Beside(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << file;
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Beside() { sqlite3_close(db_); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    bool run(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* db() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// The store's log lines while it lives.
class StoreLog {
  public:
    StoreLog() {
        observeLog([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            text_.append(line).push_back('\n');
        });
    }
    ~StoreLog() { observeLog(nullptr); }
    StoreLog(const StoreLog&) = delete;
    StoreLog& operator=(const StoreLog&) = delete;
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

// A late reply is "stored" once its write is committed, not when it is handed over: one whose
// write fails is logged as lost, with its size and port, and not counted as stored.
TEST_F(Store, ALateReplyIsLoggedStoredOnlyOnceItIsWritten) {
    StoreLog log;
    auto& store = open();
    const auto a = claim("a");
    ASSERT_TRUE(await(store.sending("a", a.claim, 9001, 11)));
    store.gaveUp("a", a.claim);
    settle();
    Beside other(file_);
    ASSERT_TRUE(other.run("CREATE TRIGGER fail_reply BEFORE UPDATE ON idempotency "
                           "WHEN NEW.reply IS NOT NULL "
                           "BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
    store.lateReply(9001, 11, "lost reply", "r-1");
    settle();
    auto lines = log.take();
    EXPECT_NE(lines.find("could not store a late reply of 10 bytes from kestrune port 9001"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("stored a late reply"), std::string::npos) << lines;
    EXPECT_EQ(store.counts().lateRepliesStored.load(), 0u);
    EXPECT_EQ(claim("a").begin, Begin::unknown);
    ASSERT_TRUE(other.run("DROP TRIGGER fail_reply"));
    store.lateReply(9001, 11, "kept reply", "r-1");
    settle();
    lines = log.take();
    EXPECT_NE(lines.find("stored a late reply of 10 bytes from kestrune port 9001 for its "
                         "Idempotency-Key"),
              std::string::npos)
        << lines;
    EXPECT_EQ(store.counts().lateRepliesStored.load(), 1u);
    EXPECT_EQ(claim("a").reply, "kept reply");
}

TEST_F(Store, AnOrphanedPaymentIsUnknownNotInFlight) {
    auto& store = open();
    const auto a = claim("a");
    ASSERT_TRUE(await(store.sending("a", a.claim, 9001, 5)));
    store.orphaned(9001, 5);
    settle();
    EXPECT_EQ(claim("a").begin, Begin::unknown);
}

TEST_F(Store, AStaleClaimIsTakenOverAndItsOldAttemptMayNotSend) {
    auto& store = open();
    const auto old = claim("k");
    now_ += 1'000;  // the claim's bound
    const auto retry = claim("k");
    ASSERT_EQ(retry.begin, Begin::proceed);
    EXPECT_NE(retry.claim, old.claim);
    // The first attempt, had it lived on, no longer holds the key: it must not pay.
    EXPECT_FALSE(await(store.sending("k", old.claim, 9001, 1)));
    EXPECT_TRUE(await(store.sending("k", retry.claim, 9001, 2)));
}

TEST_F(Store, IsFullPastItsBoundForNewKeysOnly) {
    auto& store = open(64 * 1024);
    const auto first = claim("first");
    ASSERT_TRUE(await(store.sending("first", first.claim, 9001, 1)));
    EXPECT_TRUE(await(store.replied("first", first.claim, std::string(128 * 1024, 'r'))));
    EXPECT_EQ(claim("new").begin, Begin::full);
    // What is stored still answers.
    EXPECT_EQ(claim("first").begin, Begin::replay);
    // Once it expires and is swept, there is room again.
    now_ += 10'000;
    store.sweep();
    Begin begin = Begin::full;
    for (int i = 0; i < 200 && begin == Begin::full; ++i) {
        begin = claim("new-" + std::to_string(i)).begin;
        if (begin == Begin::full) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(begin, Begin::proceed);
}

// A payment that went out and has no outcome yet outlives the retention and its sweep:
// its key is still in flight, never paid again, until its outcome is known.
TEST_F(Store, APaymentStillOutOutlivesTheRetentionAndItsSweep) {
    auto& store = open();
    const auto out = claim("out");
    ASSERT_TRUE(await(store.sending("out", out.claim, 9001, 1)));
    const auto done = claim("done");
    ASSERT_TRUE(await(store.sending("done", done.claim, 9003, 2)));
    EXPECT_TRUE(await(store.replied("done", done.claim, "reply")));
    now_ += 20'000;
    store.sweep();
    settle();
    EXPECT_EQ(claim("out").begin, Begin::inFlight);
    EXPECT_EQ(claim("done").begin, Begin::proceed);
}

// A replay is charged to the memory budget before its reply is read out of the store: the
// replays of one client's key, asked for at once, hold no more than the budget between them.
TEST_F(Store, AReplayIsChargedBeforeItIsReadAndRefusedWhenItDoesNotFit) {
    MemoryBudget budget(4 << 20);
    auto& store = open(1ull << 30, &budget);
    const auto first = claim("big");
    ASSERT_TRUE(await(store.sending("big", first.claim, 9001, 1)));
    const std::string reply(1 << 20, 'r');
    EXPECT_TRUE(await(store.replied("big", first.claim, reply)));
    std::vector<ClaimResult> held;
    for (int i = 0; i < 8; ++i) held.push_back(claim("big"));
    int replayed = 0, refused = 0;
    for (const auto& r : held) {
        ASSERT_EQ(r.begin, Begin::replay);
        if (r.overBudget) {
            ++refused;
            EXPECT_TRUE(r.reply.empty());
        } else {
            ++replayed;
            EXPECT_EQ(r.reply.size(), reply.size());
        }
    }
    EXPECT_GE(replayed, 1);
    EXPECT_GE(refused, 1);
    EXPECT_LE(budget.inUse(), 4u << 20);
    held.clear();
    EXPECT_EQ(budget.inUse(), 0u);
}

// What the store takes on disk is the file and its log: the log is kept short and counted in
// the bound, or a bound of a few hundred kilobytes lets megabytes of log pile up beside it.
TEST_F(Store, ItsBoundHoldsForTheFileAndItsLogTogether) {
    constexpr std::uint64_t bound = 256 * 1024;
    auto& store = open(bound);
    const auto onDisk = [&] {
        std::uint64_t total = 0;
        for (const auto* suffix : {"", "-wal"}) {
            auto path = file_;
            path += suffix;
            std::error_code ec;
            const auto size = std::filesystem::file_size(path, ec);
            if (!ec) total += size;
        }
        return total;
    };
    Begin begin = Begin::proceed;
    std::uint64_t largest = 0;
    for (int i = 0; i < 2000 && begin == Begin::proceed; ++i) {
        const auto key = "k" + std::to_string(i);
        const auto taken = claim(key);
        begin = taken.begin;
        if (begin != Begin::proceed) break;
        const auto tag = static_cast<std::uint32_t>(i + 1);
        ASSERT_TRUE(await(store.sending(key, taken.claim, 9001, tag)));
        ASSERT_TRUE(await(store.replied(key, taken.claim, std::string(8 * 1024, 'r'))));
        largest = std::max(largest, onDisk());
    }
    EXPECT_EQ(begin, Begin::full);
    // A reply or two past the bound, the last ones before it was read again.
    EXPECT_LE(largest, bound + bound / 4) << "file and log at most, against " << bound;
    // The metric says what is on disk, log included.
    EXPECT_GE(store.counts().bytes.load() + 64 * 1024, onDisk());
}

// A write that fails in a way that takes SQLite's whole transaction back (here a trigger
// that rolls back; a full disk does the same) fails the writes run with it: none of them
// may be answered as failed and be in the file all the same, or a payment whose record was
// answered "not written" goes out with its record saying it did.
TEST_F(Store, AWriteThatRollsTheBatchBackFailsItAsAWhole) {
    auto& store = open();
    const auto bad = claim("bad");
    const auto good = claim("good");
    Beside other(file_);
    ASSERT_TRUE(other.run("CREATE TRIGGER fail_bad BEFORE UPDATE ON idempotency "
                           "WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ROLLBACK, 'injected'); END;"));
    // Held while the writes queue, so that they run in one transaction once it is let go.
    ASSERT_TRUE(other.run("BEGIN IMMEDIATE"));
    std::optional<bool> badSent, goodSent;
    std::optional<ClaimResult> pilot;
    const auto spawn = [&](auto work, auto& into) {
        asio::co_spawn(loop_, std::move(work), [&into](std::exception_ptr, auto value) {
            into = std::move(value);
        });
    };
    spawn(store.claim("pilot", mine), pilot);
    spawn(store.sending("bad", bad.claim, 9001, 1), badSent);
    spawn(store.sending("good", good.claim, 9003, 2), goodSent);
    loop_.restart();
    loop_.poll();  // each has queued its write
    ASSERT_TRUE(other.run("COMMIT"));
    for (int i = 0; i < 500 && !(pilot && badSent && goodSent); ++i) {
        loop_.restart();
        loop_.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pilot && badSent && goodSent);
    EXPECT_FALSE(*badSent);
    sqlite3_stmt* state = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other.db(), "SELECT state FROM idempotency WHERE key = 'good'", -1,
                                 &state, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(state), SQLITE_ROW);
    const bool goodInFile = sqlite3_column_int(state, 0) == static_cast<int>(RecordState::sent);
    sqlite3_finalize(state);
    EXPECT_EQ(*goodSent, goodInFile) << "answered one way, written the other";
}

// What a payment came to, when its write fails for a while (another process holding the
// file, say), is written again until it is: a record left "sent" tells every retry "still in
// flight" for its whole retention, and one left claimed holds a key that was never paid.
TEST_F(Store, AnOutcomeWhoseWriteFailsIsWrittenOnceItCanBe) {
    auto& store = open();
    const auto paid = claim("paid");
    ASSERT_TRUE(await(store.sending("paid", paid.claim, 9001, 1)));
    const auto never = claim("never");
    ASSERT_TRUE(await(store.sending("never", never.claim, 9003, 2)));
    Beside other(file_);
    const auto failing = fmt::format(
        "CREATE TRIGGER fail_unknown BEFORE UPDATE ON idempotency WHEN NEW.state = {} "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
        "CREATE TRIGGER fail_delete BEFORE DELETE ON idempotency "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;",
        static_cast<int>(RecordState::unknown));
    ASSERT_TRUE(other.run(failing));
    store.gaveUp("paid", paid.claim);
    store.unsent("never", never.claim);
    settle();
    EXPECT_EQ(claim("paid").begin, Begin::inFlight);
    ASSERT_TRUE(other.run("DROP TRIGGER fail_unknown; DROP TRIGGER fail_delete;"));
    Begin paidNow = Begin::inFlight, neverNow = Begin::inFlight;
    for (int i = 0; i < 300 && (paidNow != Begin::unknown || neverNow != Begin::proceed); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        paidNow = claim("paid").begin;
        if (neverNow != Begin::proceed) neverNow = claim("never").begin;
    }
    EXPECT_EQ(paidNow, Begin::unknown);
    EXPECT_EQ(neverNow, Begin::proceed);
}

TEST_F(Store, ItsFilesAreReadableByItsUserAlone) {
    const auto old = umask(0);
    open();
    umask(old);
    (void)claim("k");
    expectItsUsersAlone();
}

// Its log holds replies too: one found wider (put back by a backup tool, or left by a relay
// of another umask) is made the relay's alone at open, not kept as it was found.
TEST_F(Store, ItsLogFoundReadableByOthersIsMadeItsUsersAlone) {
    auto& store = open();
    const auto first = claim("k");
    ASSERT_TRUE(await(store.sending("k", first.claim, 9001, 1)));
    ASSERT_TRUE(await(store.replied("k", first.claim, "stored reply")));
    // Another relay sharing the file keeps the log in place while this one restarts.
    Beside sharing(file_);
    ASSERT_TRUE(sharing.run("SELECT count(*) FROM idempotency"));
    store_.reset();
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        auto path = file_;
        path += suffix;
        ASSERT_EQ(chmod(path.c_str(), 0644), 0) << path;
    }
    open();
    EXPECT_EQ(claim("k").begin, Begin::replay);
    expectItsUsersAlone();
}

TEST_F(Store, UsesAWriteAheadLog) {
    open();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
    sqlite3_finalize(mode);
    sqlite3_close(db);
}

TEST_F(Store, RemovedUnderTheRelayItRefusesKeyedPaymentsUntilItIsBack) {
    open();
    ASSERT_FALSE(claim("before").failed);
    std::filesystem::rename(file_, directory_ / "aside.sqlite");
    bool refused = false;
    for (int i = 0; i < 300 && !refused; ++i) {
        refused = claim("during-" + std::to_string(i)).failed;
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    std::filesystem::rename(directory_ / "aside.sqlite", file_);
    bool back = false;
    for (int i = 0; i < 300 && !back; ++i) {
        back = !claim("after-" + std::to_string(i)).failed;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(claim("before").begin, Begin::inFlight);
}

// The check is made before each commit, not now and then: the first write after the file is
// gone is refused, never recorded where the next process will not look.
TEST_F(Store, RemovedUnderTheRelayTheNextWriteIsRefused) {
    open();
    ASSERT_FALSE(claim("before").failed);
    std::filesystem::rename(file_, directory_ / "aside.sqlite");
    EXPECT_TRUE(claim("during").failed);
    std::filesystem::rename(directory_ / "aside.sqlite", file_);
}

// A log found beside no file: the store was removed and its log left. A start over a new
// file would forget what the log's writer kept.
TEST_F(Store, ALogBesideAMissingFileEndsTheStart) {
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        auto left = file_;
        left += suffix;
        std::FILE* f = std::fopen(left.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_THROW(open(), std::runtime_error) << suffix;
        EXPECT_FALSE(std::filesystem::exists(file_)) << suffix;
    }
}

TEST_F(Store, AFileThatIsNoDatabaseEndsTheStart) {
    std::filesystem::create_directories(directory_);
    {
        std::FILE* f = std::fopen(file_.c_str(), "w");
        std::fputs("this is not a database, and it is long enough to be read as a header", f);
        std::fclose(f);
    }
    EXPECT_THROW(open(), std::runtime_error);
}

TEST_F(Store, ClosedItAnswersEveryCallAsFailedWithoutPaying) {
    auto& store = open();
    store.close();
    EXPECT_TRUE(claim("k").failed);
    EXPECT_FALSE(await(store.sending("k", 1, 9001, 1)));
}

}  // namespace

// A late reply is kept for its key, and replayed, only from a sender the kernel named as the
// workers' user: one it could not name (closed before the look-up) could be a forger.
TEST(Idempotency, ALateReplyIsKeptForItsKeyOnlyFromTheWorkersUser) {
    struct Row {
        std::optional<std::uint32_t> sender, workers;
        bool kept;
    };
    for (const auto& row : {Row{1000, 1000, true}, Row{65534, 1000, false},
                            Row{std::nullopt, 1000, false}, Row{1000, std::nullopt, false},
                            Row{std::nullopt, std::nullopt, false}}) {
        EXPECT_EQ(lateReplyKeptForItsKey(row.sender, row.workers), row.kept)
            << (row.sender ? std::to_string(*row.sender) : "unknown") << " / "
            << (row.workers ? std::to_string(*row.workers) : "unknown");
    }
}

// ---- The store's start-up ----

// Several relays of one host started together over a store not yet made: the first to turn
// the write-ahead log on holds the file for a moment, and the others wait for it rather
// than refuse to start. Processes, as relays are: SQLite's locks differ within one.
TEST(StoreStart, RelaysStartedTogetherOnANewFileAllOpenIt) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("idempotency-start-" + std::to_string(getpid()));
    constexpr int rounds = 10, together = 4;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        const auto file = directory / "store.sqlite";
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> starts;
        for (int i = 0; i < together; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                char byte;
                (void)!read(go[0], &byte, 1);  // all at once, when the pipe closes
                try {
                    SqliteStoreSettings settings;
                    settings.file = file;
                    SqliteIdempotencyStore store(std::move(settings));
                } catch (const std::runtime_error& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    _exit(1);
                }
                _exit(0);
            }
            starts.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]);
        int failed = 0;
        for (const pid_t child : starts) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        ASSERT_EQ(failed, 0) << "round " << round;
    }
    std::filesystem::remove_all(directory);
}

// A relay starting over a store another holds for a write (a long commit, an operator's
// tool) only reads the file: it starts at once rather than wait for the lock and fail.
TEST(StoreStart, ARelayStartsWhileAnotherWritesTheStore) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("idempotency-busy-" + std::to_string(getpid()));
    std::filesystem::remove_all(directory);
    const auto file = directory / "store.sqlite";
    {
        SqliteStoreSettings settings;
        settings.file = file;
        SqliteIdempotencyStore made(std::move(settings));
    }
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(release[1]);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            _exit(1);
        }
        (void)!write(held[1], "h", 1);
        char byte;
        (void)!read(release[0], &byte, 1);  // until the parent is done
        _exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    const auto started = std::chrono::steady_clock::now();
    {
        SqliteStoreSettings settings;
        settings.file = file;
        EXPECT_NO_THROW(SqliteIdempotencyStore{std::move(settings)});
    }
    // Well inside the busy timeout (5 s) that a wait for the lock would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ::close(release[1]);
    ::close(held[0]);
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    std::filesystem::remove_all(directory);
}

// Names SQLite reads as a database of memory alone: a restart would forget every key, and a
// retry then pays again. The start ends with the reason, and nothing is made under the name.
TEST(StoreStart, ANameThatIsNoFileEndsTheStartAndMakesNothing) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("idempotency-names-" + std::to_string(getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const auto was = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    for (const char* name : {":memory:", "file::memory:", "file:store?mode=memory", ""}) {
        SqliteStoreSettings settings;
        settings.file = name;
        EXPECT_THROW(SqliteIdempotencyStore{std::move(settings)}, std::runtime_error) << name;
        EXPECT_TRUE(std::filesystem::is_empty(directory)) << name;
    }
    std::filesystem::current_path(was);
    std::filesystem::remove_all(directory);
}
