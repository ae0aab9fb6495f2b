#include "relay/port_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"

namespace relay {

namespace {

// Earlier layouts, still read so that a relay upgraded in place honours what its
// predecessor left: "kestrune-port 2" has one deadline, on CLOCK_MONOTONIC, then the
// socket and flags; "kestrune-port 1" the deadline alone.
struct MonotonicRecord {
    char magic[16];
    char bootId[48];
    std::int64_t until;
    std::uint64_t workerSocket;
    std::uint32_t flags;
    std::uint32_t reserved;
};

constexpr char recordMagic[16] = "kestrune-port 3";
constexpr char monotonicMagic[16] = "kestrune-port 2";
constexpr char firstMagic[16] = "kestrune-port 1";

constexpr std::uint32_t whileListeningFlag = 1;  // hold on while workerSocket listens
constexpr std::uint32_t closesFirstFlag = 2;     // that worker closes before replying
constexpr std::uint32_t sentWholeFlag = 4;       // its payment went out whole
// What ends with the exchange.
constexpr std::uint32_t exchangeFlags = whileListeningFlag | sentWholeFlag;

std::string errnoText(int error = errno) { return std::system_category().message(error); }

std::string currentBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::int64_t clockNow(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The three clocks at one moment, near enough: a deadline on the steady clock is carried
// over to the other two by what remains of it.
struct Now {
    PortState::Clock::time_point steady = PortState::Clock::now();
    std::int64_t boot = clockNow(CLOCK_BOOTTIME);
    std::int64_t wall = clockNow(CLOCK_REALTIME);
};

// `deadline` less `now` in nanoseconds, held to what a record can mean: nothing left at
// worst, `most` at best. A record is anyone's bytes: no value of it may overflow.
std::chrono::nanoseconds remaining(std::int64_t deadline, std::int64_t now,
                                   std::chrono::nanoseconds most) {
    std::int64_t left = 0;
    if (__builtin_sub_overflow(deadline, now, &left)) {
        return deadline > now ? most : std::chrono::nanoseconds::zero();
    }
    return std::clamp(std::chrono::nanoseconds(left), std::chrono::nanoseconds::zero(), most);
}

// Another user able to write here could forge a hold, or clear one so that a late reply
// crosses to the next client: the directory must be this user's alone to change.
void checkDirectory(const std::filesystem::path& directory, bool shared) {
    // Under /tmp another user may have made it first, to keep this relay from starting or
    // to read its records: say what to do about it.
    const auto remedy = [shared] {
        return shared ? fmt::format("; set {} to a directory of this user's", stateDirectoryVariable)
                      : std::string();
    };
    struct stat info{};
    if (lstat(directory.c_str(), &info) != 0) {
        throw std::runtime_error(
            fmt::format("state directory {}: {}{}", directory.string(), errnoText(), remedy()));
    }
    if (S_ISLNK(info.st_mode)) {
        throw std::runtime_error(fmt::format("state directory {}: a symbolic link, not a directory{}",
                                             directory.string(), remedy()));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error(
            fmt::format("state directory {}: not a directory{}", directory.string(), remedy()));
    }
    if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error(fmt::format(
            "state directory {}: must be owned by this user and writable by no one else{}",
            directory.string(), remedy()));
    }
}

// The names of a state directory's locks: the same for every relay that names the
// directory alike, whatever becomes of the directory itself. Abstract socket names live
// in the network namespace, as the ports themselves do, and go with the process: no file
// system operation can remove one, and a process killed leaves none behind.
std::string lockName(const std::filesystem::path& directory, std::int64_t port,
                     const char* role) {
    // FNV-1a: the path may be longer than a socket name can be.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : std::filesystem::absolute(directory).lexically_normal().string()) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    std::string name(1, '\0');
    name += fmt::format("kestrune-relay/{:016x}/{}", hash, port);
    if (role) name += fmt::format("/{}", role);
    return name;
}

// Binds a socket to the abstract `name`; its descriptor, -1 with errno if it cannot.
int bindName(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto length = std::min(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.data(), length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

constexpr const char* workerRole = "worker";
constexpr const char* replyRole = "reply";
constexpr const char* httpRole = "http";

// What the relay that holds `port`'s lock uses it for, as it says by a second name.
std::string holderRole(const std::filesystem::path& directory, std::int64_t port) {
    for (const char* role : {workerRole, replyRole, httpRole}) {
        const int probe = bindName(lockName(directory, port, role));
        if (probe >= 0) {
            close(probe);
            continue;
        }
        if (errno != EADDRINUSE) break;
        if (role == workerRole) return " as a kestrune port";
        if (role == replyRole) {
            return fmt::format(" as the reply port of its kestrune port {}", port - 1);
        }
        return " as its HTTP port";
    }
    return {};
}

}  // namespace

PortState::PortState(const StateDirectory& directory, const std::vector<std::int64_t>& ports,
                     Clock::duration longestOwnHold)
    : ports_(ports),
      longestOwnHold_(std::clamp<Clock::duration>(longestOwnHold, {}, longestHold)),
      shared_(directory.shared) {
    // A trailing slash would make lstat follow a link in place of the directory.
    auto text = directory.path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    directory_ = text;
    try {
        open();
    } catch (...) {
        release();
        throw;
    }
}

void PortState::lockName(std::int64_t port, const char* role, const std::string& who) {
    const int fd = bindName(relay::lockName(directory_, port, nullptr));
    if (fd < 0) {
        if (errno == EADDRINUSE) {
            throw std::runtime_error(fmt::format("{} is in use by another relay{}", who,
                                                 holderRole(directory_, port)));
        }
        throw std::runtime_error(fmt::format("could not lock {}: {}", who, errnoText()));
    }
    locks_.push_back(fd);
    // Says what this relay uses the port for, to the one refused; only for its message.
    const int roleFd = bindName(relay::lockName(directory_, port, role));
    if (roleFd >= 0) locks_.push_back(roleFd);
}

void PortState::lockServedPort(std::int64_t port) {
    lockName(port, httpRole, fmt::format("the HTTP port {}", port));
}

void PortState::open() {
    if (mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error(
            fmt::format("state directory {}: {}", directory_.string(), errnoText()));
    }
    checkDirectory(directory_, shared_);
    for (const auto p : ports_) {
        lockName(p, workerRole, fmt::format("kestrune port {}", p));
        lockName(p + 1, replyRole,
                 fmt::format("the reply port {} of kestrune port {}", p + 1, p));
    }
    const auto bootId = currentBootId();
    knowsBoot_ = !bootId.empty();
    // Opens and locks the file of port `n`. The names above already keep out any relay of
    // this version; the file's lock keeps out an earlier version's.
    const auto lockFile = [this](std::int64_t n, const std::string& whose) {
        const auto path = directory_ / fmt::format("port-{}", n);
        // Not blocking: a FIFO put in its place must not hold up the start.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            const int error = errno;
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(),
                                                 error == ELOOP ? "a symbolic link, not a file"
                                                                : errnoText(error)));
        }
        locks_.push_back(fd);
        struct stat info{};
        if (fstat(fd, &info) != 0) {
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), errnoText()));
        }
        if (!S_ISREG(info.st_mode)) {
            throw std::runtime_error(
                fmt::format("state file {}: not a regular file", path.string()));
        }
        if (info.st_uid != geteuid()) {
            throw std::runtime_error(
                fmt::format("state file {}: not a file of this user", path.string()));
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                throw std::runtime_error(fmt::format("{} is in use by another relay (it holds {})",
                                                     whose, path.string()));
            }
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), errnoText()));
        }
        return std::pair{fd, path};
    };
    const Now now;
    for (const auto p : ports_) {
        // Not a structured binding: clang 14, which builds the fuzzers, cannot capture one.
        const auto locked = lockFile(p, fmt::format("kestrune port {}", p));
        const int fd = locked.first;
        const auto& path = locked.second;
        lockFile(p + 1, fmt::format("the reply port {} of kestrune port {}", p + 1, p));
        const auto fail = [&path](std::string_view what) {
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), what));
        };
        // The room for the record is taken now, so that a full file system is a refusal to
        // start, never a hold that could not be recorded once a payment is out.
        if (const int error = posix_fallocate(fd, 0, sizeof(Record)); error != 0) {
            fail(fmt::format("no room for its record: {}", errnoText(error)));
        }
        Record read{};
        if (pread(fd, &read, sizeof read, 0) < 0) fail(errnoText());
        auto& slot = records_[p];
        slot.fd = fd;
        slot.path = path;
        // What the record says, in the terms of any layout.
        std::chrono::nanoseconds left{};  // of its hold, if held
        bool held = false;
        std::uint64_t socket = 0;
        std::uint32_t flags = 0;
        std::uint32_t tag = 0;
        bool known = true;
        // Cut to this relay's own longest hold below, whatever it says.
        const auto most = std::chrono::nanoseconds::max();
        if (std::memcmp(read.magic, recordMagic, sizeof recordMagic) == 0) {
            held = read.bootUntil != 0;
            // The later of the two: each is wrong in one way only.
            left = std::max(remaining(read.bootUntil, now.boot, most),
                            remaining(read.wallUntil, now.wall, most));
            socket = read.workerSocket;
            flags = read.flags;
            tag = read.paymentTag;
        } else if (const bool second =
                           std::memcmp(read.magic, monotonicMagic, sizeof monotonicMagic) == 0;
                   second || std::memcmp(read.magic, firstMagic, sizeof firstMagic) == 0) {
            MonotonicRecord old{};
            std::memcpy(&old, &read, sizeof old);
            held = old.until != 0;
            const auto steadyNow =
                std::chrono::duration_cast<std::chrono::nanoseconds>(now.steady.time_since_epoch());
            left = remaining(old.until, steadyNow.count(), most);
            if (second) {
                socket = old.workerSocket;
                flags = old.flags;
            }
        } else if (std::any_of(std::begin(read.magic), std::end(read.magic),
                               [](char c) { return c != 0; })) {
            known = false;
        }
        if (!known) {
            // It may be a hold, of a layout this relay cannot read (a newer relay's, say):
            // taking it for none could give a late reply to the next client, and taking it
            // for the longest could lose the port for years unseen. The operator decides.
            fail(fmt::format("a record this relay cannot read; once no payment sent to kestrune "
                             "port {} before can still be answered, remove the file",
                             p));
        }
        // Without a boot id every record counts: holding a port too long costs payments
        // a wait, handing it out too soon costs one client another's reply.
        const bool sameBoot = bootId.empty() ||
                              std::strncmp(read.bootId, bootId.c_str(), sizeof read.bootId) == 0;
        // A payment sent whole to a worker known to close before it replies needs no hold
        // past its time: its late reply would come before the next payment's receipt, and
        // be turned away. Of any other worker, the reply may have been lost with the
        // process that died (it connected back while nothing listened), and the port then
        // stays out until that worker is gone: the price of never giving its reply, should
        // it still come, to another client.
        const bool sentToUnknown = (flags & sentWholeFlag) != 0 && (flags & closesFirstFlag) == 0;
        const bool whileListening =
            ((flags & whileListeningFlag) != 0 || sentToUnknown) && socket != 0;
        auto& record = slot.record;
        record.workerSocket = sameBoot ? socket : 0;
        record.flags = sameBoot && socket != 0 ? flags : 0;
        if (sameBoot && held && (left > std::chrono::nanoseconds::zero() || whileListening)) {
            // Its time is this relay's own longest hold at most: what its worker might
            // still answer after that, this relay would not wait for on its own exchanges
            // either. Evidence (its worker listening) keeps it on past that.
            if (left > longestOwnHold_) {
                logf("kestrune port {}: an earlier process recorded a hold of {} more seconds, "
                     "longer than any exchange of this relay; holding it for {} seconds{}",
                     p, std::chrono::ceil<std::chrono::seconds>(left).count(),
                     std::chrono::ceil<std::chrono::seconds>(longestOwnHold_).count(),
                     whileListening ? ", then while its worker listens" : "");
                left = std::chrono::duration_cast<std::chrono::nanoseconds>(longestOwnHold_);
            }
            // Stays recorded, as this process reads it: should it end too, the next one
            // still keeps the port.
            slot.inherited = Inherited{now.steady + left, whileListening, socket, tag};
            record.paymentTag = tag;
            record.bootUntil = std::max<std::int64_t>(now.boot + left.count(), 1);
            record.wallUntil = now.wall + left.count();
        } else {
            record.bootUntil = 0;
            record.wallUntil = 0;
            record.flags &= ~exchangeFlags;
            record.paymentTag = 0;
        }
        if (record.workerSocket != 0) {
            slot.habit = WorkerHabit{record.workerSocket, (record.flags & closesFirstFlag) != 0};
        }
        std::memcpy(record.magic, recordMagic, sizeof recordMagic);
        std::memcpy(record.bootId, bootId.data(), std::min(bootId.size(), sizeof record.bootId - 1));
        if (pwrite(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) {
            fail(errnoText());
        }
        slot.written = record;
    }
}

void PortState::release() {
    records_.clear();
    for (const int fd : locks_) close(fd);
    locks_.clear();
}

void PortState::write(std::int64_t p, Slot& slot) {
    // A system call per change of a few dozen bytes, and none when nothing changed;
    // whatever was done to the file meanwhile (truncated, say), the record goes whole.
    if (!slot.writeFailed && std::memcmp(&slot.record, &slot.written, sizeof slot.record) == 0) {
        return;
    }
    const auto written = pwrite(slot.fd, &slot.record, sizeof slot.record, 0);
    if (written == static_cast<ssize_t>(sizeof slot.record)) {
        slot.written = slot.record;
        if (std::exchange(slot.writeFailed, false)) {
            logf("kestrune port {}: its record is written again", p);
        }
        return;
    }
    const auto reason = written < 0 ? errnoText() : std::string("written in part");
    if (!std::exchange(slot.writeFailed, true)) {
        logf("kestrune port {}: could not write its record in {}: {}; should this process "
             "end now, the next would not know what this one holds",
             p, slot.path.string(), reason);
    }
}

void PortState::restoreRemoved() {
    for (const auto p : ports_) {
        const auto found = records_.find(p);
        if (found == records_.end()) continue;
        auto& slot = found->second;
        const std::lock_guard lock(slot.mutex);
        struct stat open{};
        if (fstat(slot.fd, &open) != 0) continue;
        // The file at the record's path must be the one this process writes: removed, the
        // next process finds nothing; replaced (renamed over, copied back), it finds what
        // that other file says, while this process goes on writing a file nobody reads.
        struct stat named{};
        const bool present = lstat(slot.path.c_str(), &named) == 0;
        if (present && named.st_dev == open.st_dev && named.st_ino == open.st_ino) {
            // The same file, but what it says may have been cut short or changed in place:
            // a process killed before the record's next change would leave that behind.
            Record onDisk{};
            if (pread(slot.fd, &onDisk, sizeof onDisk, 0) == static_cast<ssize_t>(sizeof onDisk) &&
                std::memcmp(&onDisk, &slot.written, sizeof onDisk) == 0) {
                continue;
            }
            const bool ours = slot.writeFailed;  // a write of this process's that failed
            if (pwrite(slot.fd, &slot.record, sizeof slot.record, 0) ==
                static_cast<ssize_t>(sizeof slot.record)) {
                slot.written = slot.record;
                slot.writeFailed = false;
                if (!ours) {
                    logf("state file {} was changed under the relay; written again with what it "
                         "holds",
                         slot.path.string());
                }
            }
            continue;
        }
        const auto failed = [&](const std::string& why) {
            if (!std::exchange(slot.restoreFailed, true)) {
                logf("kestrune port {}: its record {} was {} under the relay, and cannot be made "
                     "again: {}; should this process end now, the next would not know what this "
                     "one holds",
                     p, slot.path.string(), present ? "replaced" : "removed", why);
            }
        };
        // As at start-up: the directory this user's alone, the file new, locked and with
        // its room, then put in the place of the one removed or replaced (rename takes its
        // place whole), so that every later write goes to it.
        if (mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
            failed(errnoText());
            continue;
        }
        try {
            checkDirectory(directory_, false);
        } catch (const std::exception& e) {
            failed(e.what());
            continue;
        }
        auto made = slot.path;
        made += ".new";
        unlink(made.c_str());  // one left by a process killed half way through this
        const int fd = ::open(made.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            failed(errnoText());
            continue;
        }
        int error = 0;
        errno = 0;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno;
        } else if (const int e = posix_fallocate(fd, 0, sizeof(Record)); e != 0) {
            error = e;
        } else if (pwrite(fd, &slot.record, sizeof slot.record, 0) !=
                   static_cast<ssize_t>(sizeof slot.record)) {
            error = errno != 0 ? errno : EIO;
        } else if (rename(made.c_str(), slot.path.c_str()) != 0) {
            error = errno;
        } else if (dup2(fd, slot.fd) != slot.fd) {
            error = errno;
        }
        close(fd);
        if (error != 0) {
            unlink(made.c_str());
            failed(errnoText(error));
            continue;
        }
        slot.written = slot.record;
        slot.writeFailed = false;
        slot.restoreFailed = false;
        logf("state file {} was {} under the relay; made again with what it holds",
             slot.path.string(), present ? "replaced" : "removed");
    }
}

PortState::WorkerHabit PortState::inheritedHabit(std::int64_t p) const {
    const auto found = records_.find(p);
    return found == records_.end() ? WorkerHabit{} : found->second.habit;
}

void PortState::worker(std::int64_t p, const WorkerHabit& habit) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    const std::lock_guard lock(found->second.mutex);
    auto& record = found->second.record;
    record.workerSocket = habit.socket;
    record.flags = habit.closesFirst ? (record.flags | closesFirstFlag)
                                     : (record.flags & ~closesFirstFlag);
    // Written with the next hold() or settle(), which follows before any wait.
}

void PortState::sentWhole(std::int64_t p, bool whole) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    const std::lock_guard lock(found->second.mutex);
    auto& record = found->second.record;
    record.flags = whole ? (record.flags | sentWholeFlag) : (record.flags & ~sentWholeFlag);
    // A payment sent whole is written with the next hold(), which follows before any wait;
    // one no longer awaited is written now, as a drain may follow.
    if (!whole) write(p, found->second);
}

void PortState::paymentTag(std::int64_t p, std::uint32_t tag) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    const std::lock_guard lock(found->second.mutex);
    found->second.record.paymentTag = tag;
}

void PortState::holdWhileListening(std::int64_t p) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    const std::lock_guard lock(found->second.mutex);
    found->second.record.flags |= whileListeningFlag;
    write(p, found->second);
}

PortState::~PortState() { release(); }

std::optional<PortState::Inherited> PortState::inheritedHold(std::int64_t p) const {
    const auto found = records_.find(p);
    return found == records_.end() ? std::nullopt : found->second.inherited;
}

void PortState::hold(std::int64_t p, Clock::time_point until) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    const std::lock_guard lock(found->second.mutex);
    const Now now;
    const auto left = std::clamp<Clock::duration>(until - now.steady, {}, longestHold);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    auto& record = found->second.record;
    record.wallUntil = now.wall + ns;
    // Never 0, which means settled. Read by heldPorts() from another thread.
    std::atomic_ref<std::int64_t>(record.bootUntil)
        .store(std::max<std::int64_t>(now.boot + ns, 1), std::memory_order_relaxed);
    write(p, found->second);
}

void PortState::settle(std::int64_t p) {
    const auto found = records_.find(p);
    if (found == records_.end()) return;
    const std::lock_guard lock(found->second.mutex);
    auto& record = found->second.record;
    record.flags &= ~exchangeFlags;
    record.paymentTag = 0;
    record.wallUntil = 0;
    std::atomic_ref<std::int64_t>(record.bootUntil).store(0, std::memory_order_relaxed);
    write(p, found->second);
}

std::vector<std::int64_t> PortState::heldPorts() const {
    std::vector<std::int64_t> held;
    for (const auto p : ports_) {
        const auto found = records_.find(p);
        if (found == records_.end()) continue;
        auto& until = const_cast<std::int64_t&>(found->second.record.bootUntil);
        if (std::atomic_ref<std::int64_t>(until).load(std::memory_order_relaxed) != 0) {
            held.push_back(p);
        }
    }
    return held;
}

}  // namespace relay
