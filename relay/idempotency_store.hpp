#pragma once
// Where each Idempotency-Key's record is kept: an interface, so that a store shared by
// several hosts can stand behind the same calls, and the embedded one, SQLite in WAL mode
// in a file of its own, written on a thread of its own so that a slow disk delays keyed
// payments only and never an event loop.
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/memory_budget.hpp"
#include "relay/idempotency_record.hpp"

struct sqlite3;

namespace relay {

inline constexpr const char* idempotencyStoreVariable = "KESTRUNE_RELAY_IDEMPOTENCY_STORE";
inline constexpr const char* idempotencyStoreBytesVariable =
    "KESTRUNE_RELAY_IDEMPOTENCY_STORE_BYTES";
inline constexpr const char* idempotencyRetentionVariable = "KESTRUNE_RELAY_IDEMPOTENCY_RETENTION";
inline constexpr const char* idempotencyStoreFileName = "idempotency.sqlite";

// What a keyed request's claim comes to.
struct ClaimResult {
    Begin begin = Begin::full;
    bool failed = false;      // the store could not answer: the request is refused, unpaid
    std::uint64_t claim = 0;  // with Begin::proceed: this attempt's, for its later calls
    std::string reply;        // with Begin::replay: the stored reply
    // What the stored reply holds of the memory budget, charged before it is read out of
    // the store: replays of one client's key must not hold more than the budget between
    // them. With `overBudget` the reply was not read: it did not fit just now.
    std::shared_ptr<MemoryCharge> charge;
    bool overBudget = false;
};

class IdempotencyStore {
  public:
    virtual ~IdempotencyStore() = default;
    // Takes `key` for this attempt, or says what its first attempt came to.
    virtual boost::asio::awaitable<ClaimResult> claim(std::string key, Fingerprint fingerprint) = 0;
    // The claimed payment is about to go out on worker port `p`, whose record carries
    // `tag`: true once that is durable, before the send. False: the claim is no longer this
    // attempt's, or the store failed; nothing is to be sent.
    virtual boost::asio::awaitable<bool> sending(std::string key, std::uint64_t claim,
                                                 std::int64_t p, std::uint32_t tag) = 0;
    // Its reply, stored before it is passed on, so that a retry after it gets it: false if
    // that failed (the reply goes to its client all the same).
    virtual boost::asio::awaitable<bool> replied(std::string key, std::uint64_t claim,
                                                 std::string reply) = 0;
    // The rest are not waited for: the record only gets more precise.
    // It never went out: the key is free again.
    virtual void unsent(std::string key, std::uint64_t claim) = 0;
    // It may have been paid, and no reply came in its time.
    virtual void gaveUp(std::string key, std::uint64_t claim) = 0;
    // A reply that came on `p` after its attempt ended, for the payment that went out
    // there with `tag`, if it was keyed: logged about `requestId` as stored once it is
    // committed, or as lost when it cannot be.
    virtual void lateReply(std::int64_t p, std::uint32_t tag, std::string reply,
                           std::string requestId) = 0;
    // An earlier process's payment on `p` with `tag` is no longer in flight: its process
    // ended before the reply.
    virtual void orphaned(std::int64_t p, std::uint32_t tag) = 0;
};

// What the store counts, for the metrics.
struct StoreCounts {
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> lateRepliesStored{0};
};

struct SqliteStoreSettings {
    std::filesystem::path file;
    // The file's size past which no new record is taken.
    std::uint64_t maxBytes = 1ull << 30;
    RecordRules rules;
    // How often expired records are removed.
    std::chrono::milliseconds sweepInterval{std::chrono::seconds(60)};
    // Wall clock, milliseconds; injected by tests.
    std::function<std::int64_t()> now;
    // Where a replayed reply is charged before it is read; none: no limit.
    MemoryBudget* budget = nullptr;
};

class SqliteIdempotencyStore final : public IdempotencyStore {
  public:
    // Opens (creating it, readable by this user alone) the store; throws
    // std::runtime_error with the reason, at start-up.
    explicit SqliteIdempotencyStore(SqliteStoreSettings settings);
    ~SqliteIdempotencyStore() override;
    SqliteIdempotencyStore(const SqliteIdempotencyStore&) = delete;
    SqliteIdempotencyStore& operator=(const SqliteIdempotencyStore&) = delete;

    boost::asio::awaitable<ClaimResult> claim(std::string key, Fingerprint fingerprint) override;
    boost::asio::awaitable<bool> sending(std::string key, std::uint64_t claim, std::int64_t p,
                                         std::uint32_t tag) override;
    void unsent(std::string key, std::uint64_t claim) override;
    boost::asio::awaitable<bool> replied(std::string key, std::uint64_t claim,
                                         std::string reply) override;
    void gaveUp(std::string key, std::uint64_t claim) override;
    void lateReply(std::int64_t p, std::uint32_t tag, std::string reply,
                   std::string requestId) override;
    void orphaned(std::int64_t p, std::uint32_t tag) override;

    // Finishes the work queued and ends the store's thread; later calls fail at once. The
    // event loops must still exist, if stopped: the answers are posted to them.
    void close();
    // Removes the expired records now (the thread does every sweep interval).
    void sweep();
    const StoreCounts& counts() const { return counts_; }
    const std::filesystem::path& file() const { return settings_.file; }

  private:
    struct Job {
        virtual ~Job() = default;
        virtual void run(sqlite3* db) = 0;  // db: null once the store is closed, or failing
        // Once the jobs run together are committed, or not: an answer goes out only then.
        virtual void finish(bool /*committed*/) {}
        // After finish: to be run again a little later, its write not yet made.
        virtual bool again() { return false; }
    };
    // A write not waited for that makes a record more precise (a payment's end, a key given
    // back): run again, a second apart, until it is written or its attempts run out, since a
    // record left as it was tells a retry something untrue for its whole retention.
    template <typename F>
    struct RetriedJob final : Job {
        RetriedJob(F f, SqliteIdempotencyStore& store) : f(std::move(f)), store(store) {}
        void run(sqlite3* db) override { written = db && f(db); }
        void finish(bool committed) override { written = written && committed; }
        bool again() override {
            if (written) return false;
            if (--attemptsLeft > 0) return true;
            store.gaveUpWriting();
            return false;
        }
        F f;
        SqliteIdempotencyStore& store;
        bool written = false;
        int attemptsLeft = 60;
    };
    template <typename F>
    struct JobOf final : Job {
        explicit JobOf(F f) : f(std::move(f)) {}
        void run(sqlite3* db) override { f(db); }
        F f;
    };
    // A job whose result resumes its caller, on the caller's executor, once it is durable;
    // the failure of a commit makes it `failed`.
    template <typename R, typename F, typename Handler>
    struct AnsweredJob final : Job {
        AnsweredJob(F f, Handler handler, R failed)
            : f(std::move(f)),
              handler(std::move(handler)),
              result(std::move(failed)),
              failed(result) {}
        void run(sqlite3* db) override { result = f(db); }
        void finish(bool committed) override {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor,
                              [handler = std::move(handler),
                               result = committed ? std::move(result) : failed]() mutable {
                                  std::move(handler)(std::move(result));
                              });
        }
        F f;
        Handler handler;
        R result;
        R failed;
    };
    void push(std::unique_ptr<Job> job) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                jobs_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        job->run(nullptr);
        job->finish(true);
    }
    template <typename F>
    void enqueue(F f) {
        push(std::make_unique<JobOf<F>>(std::move(f)));
    }
    // `f(db)`: true once written (or there is nothing to write).
    template <typename F>
    void enqueueRetried(F f) {
        push(std::make_unique<RetriedJob<F>>(std::move(f), *this));
    }
    void gaveUpWriting();
    struct LateReplyJob;
    // Runs `f(db)` on the store's thread and resumes the caller on its own executor with
    // what it returns, or with `failed` if what it wrote could not be committed.
    template <typename R, typename F>
    boost::asio::awaitable<R> onThread(F f, R failed) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
            [this, f = std::move(f), failed = std::move(failed)](auto handler) mutable {
                using Handler = decltype(handler);
                push(std::make_unique<AnsweredJob<R, F, Handler>>(std::move(f), std::move(handler),
                                                                  std::move(failed)));
            },
            boost::asio::use_awaitable);
    }
    void run();
    // The store's file no longer being the one opened (removed or replaced under the relay)
    // fails every call until it is back.
    bool fileIsOurs();
    // What the file holds in pages in use and its log takes, in bytes; usedBytes, as last
    // read.
    std::uint64_t pagesInUse(sqlite3* db);
    std::uint64_t usedBytes(sqlite3* db);
    std::filesystem::path wal_;  // the file's log
    std::uint64_t used_ = 0;
    std::chrono::steady_clock::time_point usedRead_{};
    int insertsSinceRead_ = 0;
    // A record's payment: by its key and claim, or (with a tag) by the port and tag it went
    // out with.
    struct Payment {
        std::string_view key;
        std::uint64_t claim;
        std::int64_t port;
        std::uint32_t tag;
    };
    // Applies `event` to the record of `payment` where the record's rules let it, storing
    // `reply` with it if given; how many records changed, -1 if the write failed.
    int change(sqlite3* db, RecordEvent event, const Payment& payment, const std::string* reply);

    // Store failures come once per request that meets them: one line every few seconds.
    // Used on the store's thread alone.
    class FailureLines {
      public:
        void failed(sqlite3* db, std::string_view what);

      private:
        std::chrono::steady_clock::time_point next_{};
        std::uint64_t heldBack_ = 0;
    };

    SqliteStoreSettings settings_;
    FailureLines failureLines_;
    sqlite3* db_ = nullptr;
    std::uint64_t device_ = 0, inode_ = 0;
    bool fileLost_ = false;
    std::uint64_t nextClaim_;
    StoreCounts counts_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Job>> jobs_;
    // Jobs to run again, when; the store's thread's alone.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<Job>>> retries_;
    bool closed_ = false;
    bool sweepAsked_ = false;
    std::thread thread_;
};

}  // namespace relay
