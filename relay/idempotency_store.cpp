#include "relay/idempotency_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace relay {
namespace {

constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS idempotency("
    " key TEXT PRIMARY KEY NOT NULL,"
    " fingerprint BLOB NOT NULL,"
    " state INTEGER NOT NULL,"
    " claim INTEGER NOT NULL,"
    " port INTEGER NOT NULL DEFAULT 0,"
    " tag INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL,"
    " reply BLOB);"
    "CREATE INDEX IF NOT EXISTS idempotency_port ON idempotency(port, tag) WHERE port != 0;"
    "CREATE INDEX IF NOT EXISTS idempotency_created ON idempotency(created);";

// The most jobs one transaction takes: a few milliseconds of work at most.
constexpr std::size_t maxBatch = 64;

std::int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The statements prepared on this thread, by connection and text: each is prepared once
// and reset after each use, since preparing costs as much as running most of them.
using PreparedStatements =
    std::unordered_map<sqlite3*, std::unordered_map<std::string, sqlite3_stmt*>>;
thread_local PreparedStatements prepared;

// Finalises what this thread prepared for `db`, which may then be closed.
void finalizePrepared(sqlite3* db) {
    const auto found = prepared.find(db);
    if (found == prepared.end()) return;
    for (auto& [sql, statement] : found->second) sqlite3_finalize(statement);
    prepared.erase(found);
}

// One prepared statement, taken from this thread's own and reset for the next use on every
// path.
class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        auto& mine = prepared[db];
        auto found = mine.find(std::string(sql));
        if (found != mine.end()) {
            statement_ = found->second;
            return;
        }
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
            return;
        }
        mine.emplace(std::string(sql), statement_);
    }
    ~Statement() {
        if (!statement_) return;
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return statement_ != nullptr; }
    Statement& text(int i, std::string_view value) {
        sqlite3_bind_text(statement_, i, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
        return *this;
    }
    Statement& blob(int i, const void* data, std::size_t size) {
        sqlite3_bind_blob64(statement_, i, data, size, SQLITE_STATIC);
        return *this;
    }
    Statement& integer(int i, std::int64_t value) {
        sqlite3_bind_int64(statement_, i, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
    std::int64_t column(int i) const { return sqlite3_column_int64(statement_, i); }
    std::string_view bytes(int i) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, i));
        return {data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, i))};
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Binds, from `first` on, the four states in which `event` changes a record, as the record's
// rules say (padded with a state no record has): the statements change nothing else.
void bindStates(Statement& statement, int first, RecordEvent event) {
    int at = first;
    for (const auto state :
         {RecordState::claimed, RecordState::sent, RecordState::unknown, RecordState::replied}) {
        if (applies(state, event)) statement.integer(at++, static_cast<int>(state));
    }
    while (at < first + 4) statement.integer(at++, -1);
}

// What opening one of the store's files found.
struct OwnFile {
    bool present = false;
    struct stat st {};
    std::string why;  // empty: present and made this user's alone, or absent
};

// Opens `path` (creating it only if `create`) and makes it this user's alone: a regular
// file, owned by this process's user, mode 0600.
OwnFile makeOurs(const std::filesystem::path& path, bool create) {
    OwnFile found;
    const int fd =
        ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (create || errno != ENOENT) found.why = std::system_category().message(errno);
        return found;
    }
    found.present = true;
    if (fstat(fd, &found.st) != 0 || !S_ISREG(found.st.st_mode)) {
        found.why = "not a regular file";
    } else if (found.st.st_uid != geteuid()) {
        found.why = fmt::format("owned by uid {}, not by this relay's user ({})", found.st.st_uid,
                                geteuid());
    } else if ((found.st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        found.why = std::system_category().message(errno);
    }
    ::close(fd);
    return found;
}

}  // namespace

void SqliteIdempotencyStore::FailureLines::failed(sqlite3* db, std::string_view what) {
    const auto now = std::chrono::steady_clock::now();
    ++heldBack_;
    if (now < next_) return;
    next_ = now + std::chrono::seconds(5);
    logf("idempotency store: {} failed: {}{}", what, db ? sqlite3_errmsg(db) : "closed",
         heldBack_ > 1 ? fmt::format(" ({} more since the last line)", heldBack_ - 1)
                       : std::string());
    heldBack_ = 0;
}

SqliteIdempotencyStore::SqliteIdempotencyStore(SqliteStoreSettings settings)
    : settings_(std::move(settings)),
      nextClaim_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {
    if (!settings_.now) settings_.now = wallNowMs;
    const auto& file = settings_.file;
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error(fmt::format("idempotency store {}: {}", file.string(), why));
    };
    // SQLite reads these names as no file at all: records that a restart forgets would let a
    // retry pay again. Refused before anything is made under that name.
    if (file.empty() || file == ":memory:" || file.string().starts_with("file:")) {
        fail("not a file name: the store must be a file that outlives the relay");
    }
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) fail(ec.message());
    }
    // Made by this process, readable by its user alone: it holds replies, and so do its log
    // and its index of the log, which SQLite makes with the file's own mode but keeps as
    // they are when it finds them (a copy put back by a backup tool, say).
    {
        // A log left beside no file: the store was removed and its log was not. A new
        // file would forget every key the log's writer kept, and SQLite could even read
        // the old log into it.
        struct stat st {};
        if (lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
            for (const char* suffix : {"-wal", "-shm"}) {
                auto beside = file;
                beside += suffix;
                if (lstat(beside.c_str(), &st) == 0) {
                    fail(fmt::format("the file is missing but {} is there: the store was removed "
                                     "and its log left behind; put the store back, or remove "
                                     "its -wal and -shm to start with no records",
                                     beside.string()));
                }
            }
        }
    }
    const auto main = makeOurs(file, true);
    if (!main.why.empty()) fail(main.why);
    device_ = main.st.st_dev;
    inode_ = main.st.st_ino;
    for (const char* suffix : {"-wal", "-shm"}) {
        auto beside = file;
        beside += suffix;
        const auto found = makeOurs(beside, false);
        if (!found.why.empty()) {
            throw std::runtime_error(
                fmt::format("idempotency store {}: {}", beside.string(), found.why));
        }
    }
    const auto closeAndFail = [&](const std::string& why) {
        finalizePrepared(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        fail(why);
    };
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        closeAndFail(db_ ? sqlite3_errmsg(db_) : "out of memory");
    }
    // WAL with synchronous=NORMAL: a commit is in the kernel's hands when it returns, so it
    // survives the process (kill -9 included); a power loss may take the last commits since
    // the last checkpoint, never the file's consistency. The busy timeout comes first, and the
    // schema is written under the write lock taken at once: relays starting together on a new
    // file wait for each other rather than refuse to start. Turning the log on may still meet
    // another doing the same, which SQLite answers busy at once (waiting could deadlock): it
    // is asked again for as long as the busy timeout.
    if (!exec(db_, "PRAGMA busy_timeout=5000")) {
        closeAndFail(sqlite3_errmsg(db_));
    }
    bool walAsked = false;
    for (int attempt = 0; attempt < 500 && !walAsked; ++attempt) {
        walAsked = exec(db_, "PRAGMA journal_mode=WAL");
        if (walAsked || (sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!walAsked || !exec(db_, "PRAGMA synchronous=NORMAL")) closeAndFail(sqlite3_errmsg(db_));
    // A file that has its schema is only read here, and a start is not held up by another
    // relay's write; a new one is written under the write lock.
    bool made = false;
    {
        Statement table(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'idempotency'");
        made = table.step() == SQLITE_ROW && table.column(0) == 1;
    }
    const auto schemaWrite = made ? std::string(schema)
                                  : std::string("BEGIN IMMEDIATE;") + schema + "COMMIT;";
    if (!exec(db_, schemaWrite.c_str())) closeAndFail(sqlite3_errmsg(db_));
    bool walInUse = false;
    {
        // Its scope ends before the database may be closed: it resets its statement then.
        Statement mode(db_, "PRAGMA journal_mode");
        walInUse = mode.step() == SQLITE_ROW && mode.bytes(0) == "wal";
    }
    if (!walInUse) closeAndFail("cannot use a write-ahead log here");
    {
        // The log is checkpointed every eighth of the bound (SQLite's own 1,000 pages at
        // most, 16 at least), and cut back to an eighth of the bound after each checkpoint: it
        // would otherwise keep the largest size it ever had. What it takes is counted in the bound
        // all the same.
        std::int64_t pageSize = 4096;
        {
            Statement size(db_, "PRAGMA page_size");
            if (size.step() == SQLITE_ROW && size.column(0) > 0) pageSize = size.column(0);
        }
        const auto pages = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(settings_.maxBytes / 8) / pageSize, 16, 1000);
        const auto limit = std::min<std::int64_t>(
            pages * pageSize, static_cast<std::int64_t>(settings_.maxBytes / 8));
        const auto tune =
            fmt::format("PRAGMA wal_autocheckpoint={};PRAGMA journal_size_limit={};", pages, limit);
        if (!exec(db_, tune.c_str())) closeAndFail(sqlite3_errmsg(db_));
    }
    wal_ = settings_.file;
    wal_ += "-wal";
    {
        Statement count(db_, "SELECT count(*) FROM idempotency");
        if (count.step() == SQLITE_ROW)
            counts_.records = static_cast<std::uint64_t>(count.column(0));
    }
    counts_.bytes = pagesInUse(db_);
    // The thread prepares its own from here on.
    finalizePrepared(db_);
    thread_ = std::thread([this] { run(); });
}

SqliteIdempotencyStore::~SqliteIdempotencyStore() {
    close();
    finalizePrepared(db_);
    sqlite3_close(db_);
}

void SqliteIdempotencyStore::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void SqliteIdempotencyStore::sweep() {
    std::lock_guard lock(mutex_);
    sweepAsked_ = true;
    wake_.notify_one();
}

std::uint64_t SqliteIdempotencyStore::usedBytes(sqlite3* db) {
    // Read again every few inserts or milliseconds: the bound may be passed by what comes
    // between two reads, a few pages at most.
    const auto now = std::chrono::steady_clock::now();
    if (usedRead_ != std::chrono::steady_clock::time_point{} && insertsSinceRead_ < 64 &&
        now - usedRead_ < std::chrono::milliseconds(100)) {
        ++insertsSinceRead_;
        return used_;
    }
    usedRead_ = now;
    insertsSinceRead_ = 0;
    used_ = pagesInUse(db);
    return used_;
}

std::uint64_t SqliteIdempotencyStore::pagesInUse(sqlite3* db) {
    Statement pages(
        db, "SELECT page_count - freelist_count FROM pragma_page_count, pragma_freelist_count");
    Statement size(db, "PRAGMA page_size");
    if (pages.step() != SQLITE_ROW || size.step() != SQLITE_ROW) return 0;
    // The log's pages are on disk too, and a checkpoint held back by another relay's read
    // lets it grow.
    struct stat log {};
    const std::uint64_t logBytes =
        stat(wal_.c_str(), &log) == 0 ? static_cast<std::uint64_t>(log.st_size) : 0;
    return static_cast<std::uint64_t>(pages.column(0) * size.column(0)) + logBytes;
}

bool SqliteIdempotencyStore::fileIsOurs() {
    struct stat st {};
    const bool ours =
        stat(settings_.file.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
    if (!ours && !fileLost_) {
        // Records written now would go where the next process cannot find them, and a retry
        // there could pay again: keyed payments wait until the file is back.
        logf(
            "idempotency store {} was removed or replaced under the relay: keyed payments "
            "are answered 503 until it is back",
            settings_.file.string());
    } else if (ours && fileLost_) {
        logf("idempotency store {} is back: keyed payments are taken again",
             settings_.file.string());
    }
    fileLost_ = !ours;
    return ours;
}

void SqliteIdempotencyStore::run() {
    auto nextSweep = std::chrono::steady_clock::now() + settings_.sweepInterval;
    auto nextLook = std::chrono::steady_clock::now();
    for (;;) {
        // Every job waiting is run in one transaction, and answered once it is committed:
        // a commit's write is shared by the payments that came together.
        std::vector<std::unique_ptr<Job>> batch;
        bool doSweep = false;
        {
            std::unique_lock lock(mutex_);
            auto until = std::min(nextSweep, nextLook + std::chrono::seconds(1));
            if (!retries_.empty()) until = std::min(until, retries_.front().first);
            wake_.wait_until(lock, until,
                             [&] { return closed_ || sweepAsked_ || !jobs_.empty(); });
            const auto woken = std::chrono::steady_clock::now();
            while (!retries_.empty() && retries_.front().first <= woken &&
                   batch.size() < maxBatch) {
                batch.push_back(std::move(retries_.front().second));
                retries_.pop_front();
            }
            while (!jobs_.empty() && batch.size() < maxBatch) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            if (batch.empty() && closed_) {
                finalizePrepared(db_);
                return;
            }
            doSweep = std::exchange(sweepAsked_, false) ||
                      (batch.empty() && std::chrono::steady_clock::now() >= nextSweep);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook) {
            // A stat a second at most: cheap beside any write.
            fileIsOurs();
            nextLook = now + std::chrono::seconds(1);
        }
        if (!batch.empty()) {
            // IMMEDIATE: several relays may share the file, and each job's read that
            // decides must see what its write changes. Without the transaction, nothing is
            // written and every job fails.
            sqlite3* db = fileLost_ ? nullptr : db_;
            if (db && !exec(db, "BEGIN IMMEDIATE")) {
                failureLines_.failed(db, "beginning a write");
                db = nullptr;
            }
            bool rolledBack = false;
            for (auto& job : batch) {
                job->run(db);
                if (db && sqlite3_get_autocommit(db)) {
                    // The job's failure took the whole transaction back (a full disk, a lock
                    // lost): what the jobs before it wrote is gone, and those after it would
                    // commit one by one while answered as failed. The batch fails as a whole.
                    failureLines_.failed(db, "writing a batch");
                    rolledBack = true;
                    db = nullptr;
                }
            }
            bool committed = db == nullptr && !rolledBack;  // nothing to commit: each answered
                                                            // as it ran
            if (db && !fileIsOurs()) {
                // Removed or replaced while the jobs ran: what they wrote would go where the
                // next process cannot find it, and a retry there could pay again.
                exec(db, "ROLLBACK");
                db = nullptr;
            }
            if (db) {
                committed = exec(db, "COMMIT");
                if (!committed) {
                    failureLines_.failed(db, "committing");
                    exec(db, "ROLLBACK");
                }
            }
            for (auto& job : batch) job->finish(committed);
            const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            for (auto& job : batch) {
                if (job->again()) retries_.emplace_back(later, std::move(job));
            }
        }
        if (doSweep) {
            nextSweep = std::chrono::steady_clock::now() + settings_.sweepInterval;
            if (fileLost_) continue;
            // Never a payment still out: see stillCounts.
            Statement remove(db_, "DELETE FROM idempotency WHERE created <= ? AND state != ?");
            remove.integer(1, settings_.now() - settings_.rules.retentionMs);
            remove.integer(2, static_cast<int>(RecordState::sent));
            if (remove.step() != SQLITE_DONE) failureLines_.failed(db_, "removing expired records");
            // What was removed is free in the file once its log is written back: the log is
            // cut to nothing, or it keeps the bound taken by what is no longer there.
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            Statement count(db_, "SELECT count(*) FROM idempotency");
            if (count.step() == SQLITE_ROW)
                counts_.records = static_cast<std::uint64_t>(count.column(0));
            counts_.bytes = pagesInUse(db_);
            usedRead_ = {};
        }
    }
}

boost::asio::awaitable<ClaimResult> SqliteIdempotencyStore::claim(std::string key,
                                                                  Fingerprint fingerprint) {
    ClaimResult failed;
    failed.failed = true;
    return onThread<ClaimResult>(
        [this, key = std::move(key), fingerprint](sqlite3* db) {
            ClaimResult result;
            result.failed = true;
            if (!db) {
                failureLines_.failed(db, "taking a key");
                return result;
            }
            Statement read(
                db,
                "SELECT fingerprint, state, claim, created, updated, reply FROM idempotency "
                "WHERE key = ?");
            if (!read) {
                failureLines_.failed(db, "taking a key");
                return result;
            }
            read.text(1, key);
            std::optional<StoredRecord> record;
            const int found = read.step();
            if (found == SQLITE_ROW) {
                StoredRecord stored;
                const auto print = read.bytes(0);
                std::memcpy(stored.fingerprint.data(), print.data(),
                            std::min(print.size(), stored.fingerprint.size()));
                stored.state = static_cast<RecordState>(read.column(1));
                stored.claim = static_cast<std::uint64_t>(read.column(2));
                stored.created = read.column(3);
                stored.updated = read.column(4);
                record = stored;
            } else if (found != SQLITE_DONE) {
                failureLines_.failed(db, "taking a key");
                return result;
            }
            const auto now = settings_.now();
            const bool fresh = !record || !stillCounts(*record, now, settings_.rules);
            bool room = true;
            if (fresh) {
                const auto used = usedBytes(db);
                counts_.bytes = used;
                room = used < settings_.maxBytes;
            }
            result.begin = decide(record, fingerprint, now, settings_.rules, room);
            result.failed = false;
            if (result.begin == Begin::replay) {
                const auto stored = read.bytes(5);
                auto charge = std::make_shared<MemoryCharge>(settings_.budget);
                if (charge->grow(stored.size()) == MemoryCharge::Grow::ok) {
                    result.reply.assign(stored);
                    result.charge = std::move(charge);
                } else {
                    result.overBudget = true;
                }
            }
            if (result.begin != Begin::proceed) return result;
            result.claim = ++nextClaim_;
            Statement write(db,
                            "INSERT OR REPLACE INTO idempotency(key, fingerprint, state, claim, "
                            "created, updated) VALUES(?, ?, ?, ?, ?, ?)");
            write.text(1, key)
                .blob(2, fingerprint.data(), fingerprint.size())
                .integer(3, static_cast<int>(RecordState::claimed))
                .integer(4, static_cast<std::int64_t>(result.claim))
                .integer(5, now)
                .integer(6, now);
            if (write.step() != SQLITE_DONE) {
                failureLines_.failed(db, "taking a key");
                result.failed = true;
                return result;
            }
            if (!record) ++counts_.records;
            return result;
        },
        std::move(failed));
}

boost::asio::awaitable<bool> SqliteIdempotencyStore::sending(std::string key, std::uint64_t claim,
                                                             std::int64_t p, std::uint32_t tag) {
    return onThread<bool>(
        [this, key = std::move(key), claim, p, tag](sqlite3* db) {
            if (!db) {
                failureLines_.failed(db, "recording a payment before its send");
                return false;
            }
            // Only while the claim is still this attempt's: one left standing too long may have
            // been taken over by a retry.
            Statement write(db,
                            "UPDATE idempotency SET state = ?, port = ?, tag = ?, updated = ? "
                            "WHERE key = ? AND claim = ? AND (state = ? OR state IN (?, ?, ?, ?))");
            // Sent again, on another port, after a connect that reached no worker.
            write.integer(1, static_cast<int>(RecordState::sent))
                .integer(2, p)
                .integer(3, tag)
                .integer(4, settings_.now())
                .text(5, key)
                .integer(6, static_cast<std::int64_t>(claim))
                .integer(7, static_cast<int>(RecordState::sent));
            bindStates(write, 8, RecordEvent::send);
            if (write.step() != SQLITE_DONE) {
                failureLines_.failed(db, "recording a payment before its send");
                return false;
            }
            return sqlite3_changes(db) == 1;
        },
        false);
}

void SqliteIdempotencyStore::unsent(std::string key, std::uint64_t claim) {
    enqueueRetried([this, key = std::move(key), claim](sqlite3* db) {
        Statement remove(
            db, "DELETE FROM idempotency WHERE key = ? AND claim = ? AND state IN (?, ?, ?, ?)");
        remove.text(1, key).integer(2, static_cast<std::int64_t>(claim));
        bindStates(remove, 3, RecordEvent::unsent);
        if (remove.step() != SQLITE_DONE) {
            failureLines_.failed(db, "giving a key back");
            return false;
        }
        if (sqlite3_changes(db) == 1 && counts_.records > 0) --counts_.records;
        return true;
    });
}

boost::asio::awaitable<bool> SqliteIdempotencyStore::replied(std::string key, std::uint64_t claim,
                                                             std::string reply) {
    return onThread<bool>(
        [this, key = std::move(key), claim, reply = std::move(reply)](sqlite3* db) {
            return change(db, RecordEvent::replied, Payment{key, claim, 0, 0}, &reply) == 1;
        },
        false);
}

void SqliteIdempotencyStore::gaveUp(std::string key, std::uint64_t claim) {
    enqueueRetried([this, key = std::move(key), claim](sqlite3* db) {
        return change(db, RecordEvent::gaveUp, Payment{key, claim, 0, 0}, nullptr) >= 0;
    });
}

void SqliteIdempotencyStore::gaveUpWriting() {
    logf("idempotency store: a payment's outcome could not be written in a minute of trying; "
         "its key keeps what was last written");
}

// Says what came of a late reply only once its write is committed, or is not: a line
// "stored" for a reply lost to a failed commit would send an operator looking for it in
// the store.
struct SqliteIdempotencyStore::LateReplyJob final : Job {
    LateReplyJob(SqliteIdempotencyStore& store, std::int64_t p, std::uint32_t tag,
                 std::string reply, std::string requestId)
        : store(store), p(p), tag(tag), reply(std::move(reply)), requestId(std::move(requestId)) {}
    void run(sqlite3* db) override {
        changed = store.change(db, RecordEvent::lateReply, Payment{{}, 0, p, tag}, &reply);
    }
    void finish(bool committed) override {
        if (writeFailed() || !committed) {
            logAbout(requestId,
                     "could not store a late reply of {} bytes from kestrune port {} for its "
                     "Idempotency-Key: the store failed; its key stays unknown",
                     reply.size(), p);
        } else if (changed > 0) {
            ++store.counts_.lateRepliesStored;
            logAbout(requestId,
                     "stored a late reply of {} bytes from kestrune port {} for its "
                     "Idempotency-Key",
                     reply.size(), p);
        } else {
            logAbout(requestId,
                     "discarded a late reply of {} bytes from kestrune port {}: no payment "
                     "waits for it under its Idempotency-Key",
                     reply.size(), p);
        }
    }
    bool writeFailed() const { return changed < 0; }
    SqliteIdempotencyStore& store;
    std::int64_t p;
    std::uint32_t tag;
    std::string reply;
    std::string requestId;
    int changed = -1;
};

void SqliteIdempotencyStore::lateReply(std::int64_t p, std::uint32_t tag, std::string reply,
                                       std::string requestId) {
    push(std::make_unique<LateReplyJob>(*this, p, tag, std::move(reply), std::move(requestId)));
}

void SqliteIdempotencyStore::orphaned(std::int64_t p, std::uint32_t tag) {
    enqueueRetried([this, p, tag](sqlite3* db) {
        // As for an attempt that gave up: its process ended before the reply.
        return change(db, RecordEvent::gaveUp, Payment{{}, 0, p, tag}, nullptr) >= 0;
    });
}

int SqliteIdempotencyStore::change(sqlite3* db, RecordEvent event, const Payment& payment,
                                   const std::string* reply) {
    if (!db) return -1;
    // Every state the event changes leads to the same one.
    std::optional<RecordState> to;
    for (const auto state : {RecordState::claimed, RecordState::sent, RecordState::unknown}) {
        if (applies(state, event)) to = next(state, event);
    }
    if (!to) return 0;
    const bool byKey = payment.tag == 0;
    const auto sql = fmt::format(
        "UPDATE idempotency SET state = ?, updated = ?{} WHERE {} AND state IN (?, ?, ?, ?)",
        reply ? ", reply = ?, port = 0, tag = 0" : "",
        byKey ? "key = ? AND claim = ?" : "port = ? AND tag = ?");
    Statement write(db, sql);
    write.integer(1, static_cast<int>(*to)).integer(2, settings_.now());
    int at = 3;
    if (reply) write.blob(at++, reply->data(), reply->size());
    if (byKey) {
        write.text(at, payment.key).integer(at + 1, static_cast<std::int64_t>(payment.claim));
    } else {
        write.integer(at, payment.port).integer(at + 1, payment.tag);
    }
    bindStates(write, at + 2, event);
    if (write.step() != SQLITE_DONE) {
        failureLines_.failed(db, reply ? "storing a reply" : "recording an unknown outcome");
        return -1;
    }
    // A reply is what grows the file: the bound is read again before the next new key.
    if (reply) usedRead_ = {};
    return sqlite3_changes(db);
}

}  // namespace relay
