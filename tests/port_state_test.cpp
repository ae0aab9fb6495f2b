// Port records as a later process reads them: which holds it keeps and for how long,
// whatever clock, layout or meddling the record went through.
#include "relay/port_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"

using namespace std::chrono_literals;
using relay::PortState;

namespace {

constexpr std::int64_t second = 1'000'000'000;

std::int64_t clockNow(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * second + now.tv_nsec;
}

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// A record as a relay of the current layout writes it, its deadlines given in seconds
// from now on each clock.
PortState::Record currentRecord(std::int64_t bootIn, std::int64_t wallIn, std::uint32_t flags = 0,
                                std::uint64_t socket = 0, const std::string& boot = bootId()) {
    PortState::Record record{};
    std::memcpy(record.magic, "kestrune-port 3", 16);
    std::memcpy(record.bootId, boot.data(), std::min(boot.size(), sizeof record.bootId - 1));
    record.bootUntil = clockNow(CLOCK_BOOTTIME) + bootIn * second;
    record.wallUntil = clockNow(CLOCK_REALTIME) + wallIn * second;
    record.workerSocket = socket;
    record.flags = flags;
    return record;
}

// The layout before it: one deadline, on CLOCK_MONOTONIC.
struct MonotonicRecord {
    char magic[16];
    char bootId[48];
    std::int64_t until;
    std::uint64_t workerSocket;
    std::uint32_t flags;
    std::uint32_t reserved;
};
MonotonicRecord monotonicRecord(std::int64_t in) {
    MonotonicRecord record{};
    std::memcpy(record.magic, "kestrune-port 2", 16);
    const auto boot = bootId();
    std::memcpy(record.bootId, boot.data(), std::min(boot.size(), sizeof record.bootId - 1));
    record.until = clockNow(CLOCK_MONOTONIC) + in * second;
    return record;
}

class StateDirectory {
public:
    StateDirectory() {
        char name[] = "/tmp/relay-port-state-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~StateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(std::int64_t port) const {
        return path_ / ("port-" + std::to_string(port));
    }
    template <typename Record>
    void write(std::int64_t port, const Record& record) const {
        std::ofstream(file(port), std::ios::binary)
            .write(reinterpret_cast<const char*>(&record), sizeof record);
    }
    PortState::Record read(std::int64_t port) const {
        PortState::Record record{};
        std::ifstream(file(port), std::ios::binary)
            .read(reinterpret_cast<char*>(&record), sizeof record);
        return record;
    }

private:
    std::filesystem::path path_;
};

// The log lines written while this lives.
class LogCapture {
public:
    LogCapture() {
        relay::observeLog([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { relay::observeLog({}); }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& line : lines_) text += line + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

constexpr std::int64_t p = 7001;

// What is left of an inherited hold's time, in whole seconds (rounded to the nearest).
std::int64_t secondsLeft(const PortState::Inherited& hold) {
    return std::chrono::round<std::chrono::seconds>(hold.until - PortState::Clock::now()).count();
}

struct RecordCase {
    const char* name;
    std::function<void(const StateDirectory&)> write;
    std::chrono::seconds longestOwnHold;
    std::optional<std::int64_t> heldFor;  // seconds of the hold kept; none: no hold
    const char* logged;                   // a line that says so, or nullptr for none at all
};
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class InheritedRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(InheritedRecord, IsHeldForWhatItMeans) {
    const auto& c = GetParam();
    StateDirectory directory;
    c.write(directory);
    LogCapture log;
    {
        PortState state(directory.path(), {p}, c.longestOwnHold);
        const auto hold = state.inheritedHold(p);
        ASSERT_EQ(hold.has_value(), c.heldFor.has_value()) << log.all();
        if (hold) {
            EXPECT_NEAR(secondsLeft(*hold), *c.heldFor, 1);
        }
        if (c.logged) {
            EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
        } else {
            EXPECT_EQ(log.all(), "");
        }
    }
    // Written back as this process reads it, in the current layout: a process after it
    // keeps no more than this one did.
    const auto back = directory.read(p);
    EXPECT_EQ(std::string(back.magic), "kestrune-port 3");
    if (c.heldFor) {
        EXPECT_NEAR((back.bootUntil - clockNow(CLOCK_BOOTTIME)) / second, *c.heldFor, 1);
        EXPECT_NEAR((back.wallUntil - clockNow(CLOCK_REALTIME)) / second, *c.heldFor, 1);
        PortState again(directory.path(), {p}, c.longestOwnHold);
        ASSERT_TRUE(again.inheritedHold(p));
        EXPECT_NEAR(secondsLeft(*again.inheritedHold(p)), *c.heldFor, 1);
    } else {
        EXPECT_EQ(back.bootUntil, 0);
    }
}

constexpr std::int64_t century = 100LL * 365 * 24 * 3600;

INSTANTIATE_TEST_SUITE_P(
    PortState, InheritedRecord,
    testing::Values(
        RecordCase{"held on both clocks",
                   [](const StateDirectory& d) { d.write(p, currentRecord(30, 30)); }, 50s, 30,
                   nullptr},
        // A relay in a time namespace whose boot clock runs 1000 s behind the host's: its
        // boot-clock deadline reads as long past here, its wall-clock one does not.
        RecordCase{"boot clock of another time namespace",
                   [](const StateDirectory& d) { d.write(p, currentRecord(30 - 1000, 30)); }, 50s,
                   30, nullptr},
        // The wall clock stepped forward since: the boot clock still holds it.
        RecordCase{"wall clock stepped",
                   [](const StateDirectory& d) { d.write(p, currentRecord(30, 30 - 1000)); }, 50s,
                   30, nullptr},
        RecordCase{"past on both clocks",
                   [](const StateDirectory& d) { d.write(p, currentRecord(-5, -5)); }, 50s,
                   std::nullopt, nullptr},
        RecordCase{"from another boot",
                   [](const StateDirectory& d) {
                       d.write(p, currentRecord(30, 30, 0, 0, "00000000-0000-0000-0000-000000000000"));
                   },
                   50s, std::nullopt, nullptr},
        // Far beyond what any exchange of this relay would hold a port for: cut to that,
        // said, and written back so.
        RecordCase{"a century ahead",
                   [](const StateDirectory& d) { d.write(p, currentRecord(century, century)); },
                   12s, 12,
                   "kestrune port 7001: an earlier process recorded a hold of 3153600000 more "
                   "seconds, longer than any exchange of this relay; holding it for 12 seconds"},
        // A relay that ran with a day's reply wait, followed by one with a short one.
        RecordCase{"a longer reply wait than this relay's",
                   [](const StateDirectory& d) { d.write(p, currentRecord(2 * 86400, 2 * 86400)); },
                   50s, 50, "holding it for 50 seconds"},
        // Held while its worker listens: the time is cut, the evidence kept.
        RecordCase{"while its worker listens, far ahead",
                   [](const StateDirectory& d) { d.write(p, currentRecord(century, century, 1, 42)); },
                   12s, 12, "holding it for 12 seconds, then while its worker listens"},
        // What a relay of the layout before left: honoured after an upgrade in place.
        RecordCase{"the monotonic layout",
                   [](const StateDirectory& d) { d.write(p, monotonicRecord(30)); }, 50s, 30,
                   nullptr},
        RecordCase{"the monotonic layout, past",
                   [](const StateDirectory& d) { d.write(p, monotonicRecord(-5)); }, 50s,
                   std::nullopt, nullptr},
        RecordCase{"a new file", [](const StateDirectory&) {}, 50s, std::nullopt, nullptr},
        RecordCase{"an empty file", [](const StateDirectory& d) { std::ofstream(d.file(p)); }, 50s,
                   std::nullopt, nullptr}),
    [](const testing::TestParamInfo<RecordCase>& info) {
        std::string name = info.param.name;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// What cannot be a record of this user's, or cannot be read, stops the start with the
// reason: never a wait (a FIFO), never a hold taken for none.
TEST(PortState, ARecordThatCannotBeReadStopsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const StateDirectory&)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a FIFO", [](const StateDirectory& d) { ASSERT_EQ(mkfifo(d.file(p).c_str(), 0600), 0); },
         "not a regular file"},
        {"a directory",
         [](const StateDirectory& d) { ASSERT_EQ(mkdir(d.file(p).c_str(), 0700), 0); },
         "Is a directory"},
        {"a symbolic link",
         [](const StateDirectory& d) {
             std::ofstream(d.path() / "elsewhere");
             std::filesystem::create_symlink(d.path() / "elsewhere", d.file(p));
         },
         "a symbolic link, not a file"},
        {"an unknown layout",
         [](const StateDirectory& d) { std::ofstream(d.file(p)) << "kestrune-port 9 from later"; },
         "a record this relay cannot read; once no payment sent to kestrune port 7001 before "
         "can still be answered, remove the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateDirectory directory;
        c.make(directory);
        try {
            PortState state(directory.path(), {p});
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "state file " + directory.file(p).string() + ": " + c.reason);
        }
    }
    if (geteuid() == 0) {
        StateDirectory directory;
        std::ofstream(directory.file(p));
        ASSERT_EQ(chown(directory.file(p).c_str(), 65534, 65534), 0);
        EXPECT_THROW(
            {
                try {
                    PortState state(directory.path(), {p});
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(e.what(), "state file " + directory.file(p).string() +
                                            ": not a file of this user");
                    throw;
                }
            },
            std::runtime_error);
    }
}

// A record truncated, or replaced, under a running relay costs it nothing: the next
// change writes the record whole again, and a later process reads the hold.
TEST(PortState, ARecordTruncatedUnderTheRelayIsWrittenWholeAgain) {
    StateDirectory directory;
    std::optional<PortState::Inherited> after;
    {
        PortState state(directory.path(), {p});
        ASSERT_EQ(truncate(directory.file(p).c_str(), 0), 0);
        state.hold(p, PortState::Clock::now() + 30s);
        EXPECT_EQ(std::filesystem::file_size(directory.file(p)), sizeof(PortState::Record));
        ASSERT_EQ(truncate(directory.file(p).c_str(), 3), 0);
        state.worker(p, {42, false});
        state.sentWhole(p);
        state.hold(p, PortState::Clock::now() + 30s);
        // Ends as a killed process does: nothing is settled on the way out.
        const auto back = directory.read(p);
        EXPECT_EQ(std::string(back.magic), "kestrune-port 3");
        EXPECT_NEAR((back.bootUntil - clockNow(CLOCK_BOOTTIME)) / second, 30, 1);
        EXPECT_EQ(back.workerSocket, 42u);
    }
    PortState next(directory.path(), {p});
    ASSERT_TRUE(next.inheritedHold(p));
    EXPECT_NEAR(secondsLeft(*next.inheritedHold(p)), 30, 1);
    EXPECT_TRUE(next.inheritedHold(p)->whileListening);
}

// A record removed, replaced by another file, or cut short or changed in place under a
// running relay is made again with what it holds, so that a later process still reads the hold; the file this process goes
// on writing is then the one at the record's path.
struct Meddling {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
};
void PrintTo(const Meddling& meddling, std::ostream* out) { *out << meddling.name; }
class RecordMeddledWith : public ::testing::TestWithParam<Meddling> {};

TEST_P(RecordMeddledWith, IsMadeAgainWithTheHold) {
    StateDirectory directory;
    const auto file = directory.file(p);
    {
        PortState state(directory.path(), {p});
        state.hold(p, PortState::Clock::now() + 30s);
        GetParam().apply(file);
        state.restoreRemoved();
        ASSERT_EQ(std::filesystem::file_size(file), sizeof(PortState::Record));
        EXPECT_NEAR((directory.read(p).bootUntil - clockNow(CLOCK_BOOTTIME)) / second, 30, 1);
        // Later changes reach the file at the path.
        state.hold(p, PortState::Clock::now() + 20s);
        EXPECT_NEAR((directory.read(p).bootUntil - clockNow(CLOCK_BOOTTIME)) / second, 20, 1);
        // Ends as a killed process does: nothing is settled on the way out.
    }
    PortState next(directory.path(), {p});
    ASSERT_TRUE(next.inheritedHold(p));
    EXPECT_NEAR(secondsLeft(*next.inheritedHold(p)), 20, 1);
}

INSTANTIATE_TEST_SUITE_P(
    PortState, RecordMeddledWith,
    ::testing::Values(
        Meddling{"Removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        // An empty file renamed over it, as a tool that rewrites a file does.
        Meddling{"ReplacedByAnEmptyFile", [](const std::filesystem::path& file) {
            auto other = file;
            other += ".tmp";
            { std::ofstream(other.string()); }
            std::filesystem::rename(other, file);
        }},
        Meddling{"Truncated", [](const std::filesystem::path& file) {
            ASSERT_EQ(truncate(file.c_str(), 0), 0);
        }},
        // Written over in place: no record, as far as a later process can tell.
        Meddling{"ZeroedInPlace", [](const std::filesystem::path& file) {
            std::ofstream(file.string(), std::ios::in | std::ios::out | std::ios::binary)
                .write(std::string(sizeof(PortState::Record), '\0').data(), sizeof(PortState::Record));
        }},
        // A copy put back in its place (a backup restored, say).
        Meddling{"ReplacedByACopy", [](const std::filesystem::path& file) {
            const auto copy = file.parent_path() / "copy";
            std::filesystem::copy_file(file, copy);
            std::filesystem::remove(file);
            std::filesystem::copy_file(copy, file);
            std::filesystem::remove(copy);
        }}),
    [](const ::testing::TestParamInfo<Meddling>& info) { return std::string(info.param.name); });

}  // namespace
