#include "relay/port_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "relay/durations.hpp"

namespace relay {

// One port's record, as it lies in its file. `until` is the steady clock (CLOCK_MONOTONIC,
// shared by every process of one boot) in nanoseconds; 0 when the port is settled. After
// a reboot no worker can still answer, so a record from another boot counts for nothing.
// `workerSocket` is the inode of the socket that listened on the port when it was last
// sent a payment; `flags` what is known of it. A record of the first layout ends after
// `until`, and reads as knowing nothing of its worker.
struct PortState::Record {
    char magic[16];
    char bootId[48];
    std::int64_t until;
    std::uint64_t workerSocket;
    std::uint32_t flags;
    std::uint32_t reserved;
};

namespace {
constexpr std::uint32_t whileListeningFlag = 1;  // hold on while workerSocket listens
constexpr std::uint32_t closesFirstFlag = 2;     // that worker closes before replying
constexpr std::uint32_t sentWholeFlag = 4;       // its payment went out whole
// What ends with the exchange.
constexpr std::uint32_t exchangeFlags = whileListeningFlag | sentWholeFlag;
}  // namespace

namespace {

std::atomic_ref<std::int64_t> untilOf(PortState::Record& record) {
    return std::atomic_ref<std::int64_t>(record.until);
}

constexpr char recordMagic[16] = "kestrune-port 2";
constexpr char firstRecordMagic[16] = "kestrune-port 1";

std::atomic_ref<std::uint32_t> flagsOf(PortState::Record& record) {
    return std::atomic_ref<std::uint32_t>(record.flags);
}
std::atomic_ref<std::uint64_t> socketOf(PortState::Record& record) {
    return std::atomic_ref<std::uint64_t>(record.workerSocket);
}

std::string errnoText() { return std::system_category().message(errno); }

std::string currentBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::int64_t ticks(PortState::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}


// Another user able to write here could forge a hold, or clear one so that a late reply
// crosses to the next client: the directory must be this user's alone to change.
void checkDirectory(const std::filesystem::path& directory) {
    struct stat info{};
    if (lstat(directory.c_str(), &info) != 0) {
        throw std::runtime_error(
            fmt::format("state directory {}: {}", directory.string(), errnoText()));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error(
            fmt::format("state directory {}: not a directory", directory.string()));
    }
    if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error(fmt::format(
            "state directory {}: must be owned by this user and writable by no one else",
            directory.string()));
    }
}

}  // namespace

std::filesystem::path defaultStateDirectory() {
    if (const char* set = std::getenv(stateDirectoryVariable); set && *set) return set;
    // systemd sets it for RuntimeDirectory=; several directories come separated by ':'.
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime) {
        const std::string_view all(runtime);
        return std::filesystem::path(all.substr(0, all.find(':')));
    }
    // Not /run/user/UID: it goes with the user's last login session, and a relay started
    // after that would look elsewhere and find none of the holds.
    const auto uid = geteuid();
    if (uid == 0) return "/run/kestrune-relay";
    return fmt::format("/tmp/kestrune-relay-{}", uid);
}

PortState::PortState(const std::filesystem::path& directory,
                     const std::vector<std::int64_t>& ports)
    : ports_(ports) {
    // A trailing slash would make lstat follow a link in place of the directory.
    auto text = directory.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    directory_ = text;
    try {
        open();
    } catch (...) {
        release();
        throw;
    }
}

void PortState::open() {
    if (mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error(
            fmt::format("state directory {}: {}", directory_.string(), errnoText()));
    }
    checkDirectory(directory_);
    const auto bootId = currentBootId();
    knowsBoot_ = !bootId.empty();
    const auto now = Clock::now();
    // Beyond any hold a relay can set: a record past it was not written by one.
    const auto latestPossible = now + longestHold;
    // Opens and locks the file of port `n`: another relay holding it would share a worker
    // port or a reply port with this one, and take its replies.
    const auto lockFile = [this](std::int64_t n, const std::string& whose) {
        const auto path = directory_ / fmt::format("port-{}", n);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), errnoText()));
        }
        locks_.push_back(fd);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                throw std::runtime_error(fmt::format("{} is in use by another relay (it holds {})",
                                                     whose, path.string()));
            }
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), errnoText()));
        }
        struct stat info{};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
            throw std::runtime_error(
                fmt::format("state file {}: not a file of this user", path.string()));
        }
        return std::pair{fd, path};
    };
    for (const auto p : ports_) {
        // Not a structured binding: clang 14, which builds the fuzzers, cannot capture one.
        const auto locked = lockFile(p, fmt::format("kestrune port {}", p));
        const int fd = locked.first;
        const auto& path = locked.second;
        lockFile(p + 1, fmt::format("the reply port {} of kestrune port {}", p + 1, p));
        const auto fail = [&path](std::string_view what) {
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), what));
        };
        struct stat info{};
        if (fstat(fd, &info) != 0) fail(errnoText());
        if (static_cast<std::size_t>(info.st_size) < sizeof(Record) &&
            ftruncate(fd, sizeof(Record)) != 0) {
            fail(errnoText());
        }
        void* memory = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) fail(errnoText());
        Mapped mapped;
        mapped.record = static_cast<Record*>(memory);
        records_[p] = mapped;
        auto& record = *mapped.record;
        // Without a boot id every record counts: holding a port too long costs payments
        // a wait, handing it out too soon costs one client another's reply.
        const bool firstLayout =
            std::memcmp(record.magic, firstRecordMagic, sizeof firstRecordMagic) == 0;
        if (firstLayout) {
            socketOf(record).store(0);
            flagsOf(record).store(0);
        }
        const bool sameBoot =
            (firstLayout || std::memcmp(record.magic, recordMagic, sizeof recordMagic) == 0) &&
            (bootId.empty() ||
             std::strncmp(record.bootId, bootId.c_str(), sizeof record.bootId) == 0);
        const auto until = untilOf(record).load();
        const auto socket = socketOf(record).load();
        const auto flags = flagsOf(record).load();
        // A payment sent whole to a worker known to close before it replies needs no hold
        // past its time: its late reply would come before the next payment's receipt, and
        // be turned away. Of any other worker, the reply may have been lost with the
        // process that died (it connected back while nothing listened), and the port then
        // stays out until that worker is gone: the price of never giving its reply, should
        // it still come, to another client.
        const bool sentToUnknown = (flags & sentWholeFlag) != 0 && (flags & closesFirstFlag) == 0;
        const bool whileListening =
            ((flags & whileListeningFlag) != 0 || sentToUnknown) && socket != 0;
        if (sameBoot && until != 0 && (until > ticks(now) || whileListening)) {
            // Stays recorded: should this process end too, the next one still keeps it.
            records_[p].inherited = Inherited{
                std::clamp(Clock::time_point(std::chrono::nanoseconds(until)), now, latestPossible),
                whileListening, socket};
        } else {
            untilOf(record).store(0);
            flagsOf(record).fetch_and(~exchangeFlags);
        }
        if (sameBoot && socket != 0) {
            records_[p].habit = WorkerHabit{socket, (flags & closesFirstFlag) != 0};
        } else {
            socketOf(record).store(0);
            flagsOf(record).store(0);
        }
        std::memcpy(record.magic, recordMagic, sizeof recordMagic);
        std::memset(record.bootId, 0, sizeof record.bootId);
        std::memcpy(record.bootId, bootId.data(), std::min(bootId.size(), sizeof record.bootId - 1));
    }
}

void PortState::release() {
    for (auto& [p, mapped] : records_) {
        if (mapped.record) munmap(mapped.record, sizeof(Record));
    }
    records_.clear();
    for (const int fd : locks_) close(fd);
    locks_.clear();
}

std::optional<PortState::Clock::time_point> PortState::latestInheritedHold() const {
    std::optional<Clock::time_point> latest;
    for (const auto& [p, mapped] : records_) {
        if (mapped.inherited && (!latest || mapped.inherited->until > *latest)) {
            latest = mapped.inherited->until;
        }
    }
    return latest;
}

PortState::WorkerHabit PortState::inheritedHabit(std::int64_t p) const {
    const auto found = records_.find(p);
    return found == records_.end() ? WorkerHabit{} : found->second.habit;
}

void PortState::worker(std::int64_t p, const WorkerHabit& habit) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    auto& record = *found->second.record;
    socketOf(record).store(habit.socket, std::memory_order_relaxed);
    auto flags = flagsOf(record).load(std::memory_order_relaxed);
    flags = habit.closesFirst ? (flags | closesFirstFlag) : (flags & ~closesFirstFlag);
    flagsOf(record).store(flags, std::memory_order_release);
}

void PortState::sentWhole(std::int64_t p, bool whole) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    if (whole) {
        flagsOf(*found->second.record).fetch_or(sentWholeFlag, std::memory_order_release);
    } else {
        flagsOf(*found->second.record).fetch_and(~sentWholeFlag, std::memory_order_release);
    }
}

void PortState::holdWhileListening(std::int64_t p) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    flagsOf(*found->second.record).fetch_or(whileListeningFlag, std::memory_order_release);
}

PortState::~PortState() { release(); }

std::optional<PortState::Inherited> PortState::inheritedHold(std::int64_t p) const {
    const auto found = records_.find(p);
    return found == records_.end() ? std::nullopt : found->second.inherited;
}

void PortState::hold(std::int64_t p, Clock::time_point until) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    // Never 0, which means settled.
    untilOf(*found->second.record)
        .store(std::max<std::int64_t>(ticks(until), 1), std::memory_order_release);
}

void PortState::settle(std::int64_t p) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    flagsOf(*found->second.record).fetch_and(~exchangeFlags, std::memory_order_relaxed);
    untilOf(*found->second.record).store(0, std::memory_order_release);
}

std::vector<std::int64_t> PortState::heldPorts() const {
    std::vector<std::int64_t> held;
    for (const auto p : ports_) {
        const auto found = records_.find(p);
        if (found != records_.end() && found->second.record &&
            untilOf(*found->second.record).load() != 0) {
            held.push_back(p);
        }
    }
    return held;
}

}  // namespace relay
