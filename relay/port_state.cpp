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

namespace relay {

// One port's record, as it lies in its file. `until` is the steady clock (CLOCK_MONOTONIC,
// shared by every process of one boot) in nanoseconds; 0 when the port is settled. After
// a reboot no worker can still answer, so a record from another boot counts for nothing.
struct PortState::Record {
    char magic[16];
    char bootId[48];
    std::int64_t until;
};

namespace {

std::atomic_ref<std::int64_t> untilOf(PortState::Record& record) {
    return std::atomic_ref<std::int64_t>(record.until);
}

constexpr char recordMagic[16] = "kestrune-port 1";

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
    const auto uid = geteuid();
    if (uid == 0) return "/run/kestrune-relay";
    const auto userRuntime = std::filesystem::path("/run/user") / std::to_string(uid);
    std::error_code ec;
    if (std::filesystem::is_directory(userRuntime, ec)) return userRuntime / "kestrune-relay";
    return fmt::format("/tmp/kestrune-relay-{}", uid);
}

PortState::PortState(const std::filesystem::path& directory,
                     const std::vector<std::int64_t>& ports)
    : directory_(directory), ports_(ports) {
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error(
            fmt::format("state directory {}: {}", directory.string(), errnoText()));
    }
    checkDirectory(directory);
    const auto bootId = currentBootId();
    const auto now = ticks(Clock::now());
    for (const auto p : ports) {
        const auto path = directory / fmt::format("port-{}", p);
        const auto fail = [&path](std::string_view what) {
            throw std::runtime_error(fmt::format("state file {}: {}", path.string(), what));
        };
        Mapped mapped;
        mapped.fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mapped.fd < 0) fail(errnoText());
        records_[p] = mapped;  // from here the destructor closes it, should a later port fail
        if (flock(mapped.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                throw std::runtime_error(fmt::format(
                    "kestrune port {} is in use by another relay (it holds {})", p,
                    path.string()));
            }
            fail(errnoText());
        }
        struct stat info{};
        if (fstat(mapped.fd, &info) != 0) fail(errnoText());
        if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) fail("not a file of this user");
        if (static_cast<std::size_t>(info.st_size) < sizeof(Record) &&
            ftruncate(mapped.fd, sizeof(Record)) != 0) {
            fail(errnoText());
        }
        void* memory =
            mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, mapped.fd, 0);
        if (memory == MAP_FAILED) fail(errnoText());
        mapped.record = static_cast<Record*>(memory);
        auto& record = *mapped.record;
        const bool sameBoot = std::memcmp(record.magic, recordMagic, sizeof recordMagic) == 0 &&
                              std::strncmp(record.bootId, bootId.c_str(), sizeof record.bootId) == 0;
        const auto until = untilOf(record).load();
        if (sameBoot && until > now) {
            // Stays recorded: should this process end too, the next one still keeps it.
            mapped.inherited = Clock::time_point(std::chrono::nanoseconds(until));
        } else {
            untilOf(record).store(0);
        }
        std::memcpy(record.magic, recordMagic, sizeof recordMagic);
        std::memset(record.bootId, 0, sizeof record.bootId);
        std::memcpy(record.bootId, bootId.data(), std::min(bootId.size(), sizeof record.bootId - 1));
        records_[p] = mapped;
    }
}

PortState::~PortState() {
    for (auto& [p, mapped] : records_) {
        if (mapped.record) munmap(mapped.record, sizeof(Record));
        if (mapped.fd >= 0) close(mapped.fd);
    }
}

std::optional<PortState::Clock::time_point> PortState::inheritedHold(std::int64_t p) const {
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
