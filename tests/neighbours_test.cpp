// Neighbours on the host: whatever else reaches a worker's port p or its reply port p + 1
// (a port scan, a TCP health check, another user's process racing the worker, a worker
// paused or slower than twice the reply wait, a relay killed with a payment out) must
// never give a client a 200 that carries another payment's reply, or one no worker wrote.
// Every payment here is unique and the workers echo it, so a crossed reply shows. The cases
// that need a relay process (one killed, its records read by the next) run the binary;
// those that only wait out reply waits run its wiring in this process, on short ones.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/fake_worker.hpp"
#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// The relay's log lines these cases look for, in one place: they follow its wording.
namespace lines {
// A reply connection that came before the worker had closed its payment's connection.
std::string replyBeforeReceipt(std::int64_t p) {
    return fmt::format(
        "discarded a reply connection to port {} before kestrune port {} had read its payment",
        p + 1, p);
}
// A reply connection from a socket of another user than the worker's.
std::string foreignUser(std::int64_t p, uid_t uid) {
    return fmt::format("refused a reply connection to port {} from uid {}", p + 1, uid);
}
// The late reply of an exchange given up on, read and dropped: the port may go back.
bool lateReplyDiscarded(const std::string& log, std::int64_t p) {
    const std::regex line(
        fmt::format("discarded a late reply of [0-9]+ bytes from kestrune port {}$", p));
    for (const auto& message : logMessages(log)) {
        if (std::regex_search(message, line)) return true;
    }
    return false;
}
std::string inheritedHold(std::int64_t p) {
    return fmt::format("kestrune port {} may still answer an exchange of an earlier process", p);
}
}  // namespace lines

// The last lines of a log: a relay turning a flood away writes many.
std::string tail(const std::string& log, std::size_t count = 40) {
    auto messages = logMessages(log);
    std::string out;
    for (auto i = messages.size() > count ? messages.size() - count : 0; i < messages.size(); ++i) {
        out += messages[i] + "\n";
    }
    return out;
}

// The worker closes the payment's connection once it has read it: the relay takes that
// for its receipt. The serial fake worker closes the descriptor itself when the call ends.
void closeRequest(WorkerCall& call) { shutdown(call.requestFd, SHUT_RDWR); }

// A worker as the sample worker behaves: reads the payment to its end, closes that
// connection, works for `work`, then connects back with the payment as its reply.
FakeWorker::Behaviour closesThenEchoes(std::chrono::milliseconds work) {
    return [work](WorkerCall& call) {
        auto payment = call.readRecorded();
        closeRequest(call);
        std::this_thread::sleep_for(work);
        call.reply(payment);
    };
}

// A worker that keeps the payment's connection while it works, and closes it just before
// it connects back: its reply follows its receipt within a millisecond. (One that connects
// back within microseconds of its close gives the relay no moment in which to see its
// habit; only the host rules keep strays off such a worker.)
FakeWorker::Behaviour worksThenEchoes(std::chrono::milliseconds work) {
    return [work](WorkerCall& call) {
        auto payment = call.readRecorded();
        std::this_thread::sleep_for(work);
        closeRequest(call);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        call.reply(payment);
    };
}

struct Answer {
    std::string payment;
    int status = 0;  // 0: no response
    std::string body;
    Clock::time_point at;  // when the answer came
};

Answer pay(std::int64_t httpPort, std::string payment, std::chrono::milliseconds bound = 10s) {
    Answer answer{std::move(payment), 0, {}, {}};
    if (auto response = httpRequest(httpPort, "POST", "/", answer.payment, bound)) {
        answer.status = response->status;
        answer.body = std::move(response->body);
    }
    answer.at = Clock::now();
    return answer;
}

bool crossed(const Answer& a) { return a.status == 200 && a.body != a.payment; }

std::string describe(const Answer& a) {
    return a.status == 200 ? fmt::format("{} got 200 '{}'", a.payment, a.body)
                           : fmt::format("{} got {}", a.payment, a.status);
}

// The answers that `wrong` picks, counted, with the first few: empty when there is none.
template <typename Wrong>
std::string listed(const std::vector<Answer>& answers, Wrong wrong) {
    std::string out;
    int count = 0;
    for (const auto& a : answers) {
        if (!wrong(a)) continue;
        if (++count <= 5) out += describe(a) + "; ";
    }
    return count == 0 ? std::string() : fmt::format("{} of {}: {}", count, answers.size(), out);
}
// Each 200 that carried another body than its own payment.
std::string crossedAnswers(const std::vector<Answer>& answers) { return listed(answers, crossed); }
// Each payment not answered with its own reply.
std::string notAnsweredOwn(const std::vector<Answer>& answers) {
    return listed(answers, [](const Answer& a) { return a.status != 200 || a.body != a.payment; });
}

// Clients paying "pay-<n>" in a loop, each payment on a connection of its own, until
// `count` have been answered or `bound` has passed.
class Payers {
public:
    Payers(std::int64_t httpPort, int clients, int count, Clock::duration bound = 15s) {
        const auto until = Clock::now() + bound;
        for (int c = 0; c < clients; ++c) {
            threads_.emplace_back([this, httpPort, count, until] {
                for (int n = next_++; n < count && Clock::now() < until; n = next_++) {
                    auto answer = pay(httpPort, fmt::format("pay-{}", n), 5s);
                    std::lock_guard lock(mutex_);
                    answers_.push_back(std::move(answer));
                    ++answered_;
                }
            });
        }
    }
    ~Payers() { join(); }
    int answered() const { return answered_; }
    std::vector<Answer> answers() {
        join();
        return answers_;
    }

private:
    void join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    std::atomic<int> next_{0};
    std::atomic<int> answered_{0};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<std::thread> threads_;
};

// Sockets on local port `port` in one of `states` (as /proc/net/tcp writes them: "01"
// established, "08" ended by the other side, "0A" listening), read from /proc without
// touching the port.
int socketsAt(std::int64_t port, std::initializer_list<std::string_view> states) {
    int count = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stol(local.substr(colon + 1), nullptr, 16) != port) continue;
            for (const auto wanted : states) count += state == wanted;
        }
    }
    return count;
}

// Payments in a worker's queue or at it: a payment sent to a busy or paused worker shows
// here at once.
int connectionsAt(std::int64_t port) { return socketsAt(port, {"01", "08"}); }
bool listeningOn(std::int64_t port) { return socketsAt(port, {"0A"}) > 0; }

// Waits up to `bound` for the other end to close `fd` (an end of stream or a reset),
// dropping what it sends. System calls only: forked children use it.
bool awaitPeerClose(int fd, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    char scratch[256];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        if (recv(fd, scratch, sizeof scratch, 0) <= 0) return true;
    }
}

// An empty reply connection: connects to `port`, writes nothing and ends its side, as a
// port scan or a health check does; true once the relay has closed it in turn. System
// calls only: forked children use it.
bool emptyConnection(std::int64_t port, std::chrono::milliseconds bound) {
    const int fd = openConnection(port);
    if (fd < 0) return false;
    shutdown(fd, SHUT_WR);
    const bool closed = awaitPeerClose(fd, bound);
    close(fd);
    return closed;
}

// An object in memory shared with the processes the test forks.
template <typename T>
class Shared {
public:
    Shared() {
        void* memory =
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
        value_ = new (memory) T{};
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        value_->~T();
        munmap(value_, sizeof(T));
    }
    T& operator*() const { return *value_; }

private:
    T* value_ = nullptr;
};

// A process of another user, nobody, forked from the test: it runs `body` and exits 0 if
// that returned true. The child of a threaded process may not allocate: `body` makes
// system calls only. It dies with the test.
class AnotherUsersProcess {
public:
    static constexpr uid_t uid = 65534;

    // `keep`: a descriptor of the test's that the process keeps (a listener made for it).
    template <typename Body>
    explicit AnotherUsersProcess(Body body, int keep = -1) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The test's sockets (workers, clients) must not live on here.
            if (keep >= 3) {
                if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
                close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
            } else {
                close_range(3, ~0U, 0);
            }
            // Straight system calls: this process has one thread, and the credentials
            // are the calling thread's.
            if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
                syscall(SYS_setresgid, uid, uid, uid) != 0 ||
                syscall(SYS_setresuid, uid, uid, uid) != 0) {
                _exit(100);
            }
            _exit(body() ? 0 : 1);
        }
    }
    AnotherUsersProcess(const AnotherUsersProcess&) = delete;
    AnotherUsersProcess& operator=(const AnotherUsersProcess&) = delete;
    ~AnotherUsersProcess() {
        if (status_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Its exit status (128 + the signal if one ended it), or nothing after `bound`.
    std::optional<int> waitExit(std::chrono::milliseconds bound) {
        waitUntil(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            bound);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool runningAsRoot() { return geteuid() == 0; }
constexpr const char* needsRoot = "needs root to run a process as another user (nobody)";

struct StrayCase {
    std::string name;
    FakeWorker::Behaviour worker;
};
void PrintTo(const StrayCase& c, std::ostream* out) { *out << c.name; }

class StrayConnections : public testing::TestWithParam<StrayCase> {};

// 1. Something connects straight to a busy worker's port, sends nothing or a few bytes
// and closes, as a port scan or a TCP health check would. The worker takes it for a
// payment and echoes it to p + 1, where an exchange waits for a payment the worker has
// not even read yet. That reply must reach no client, and no later payment may be
// answered with the reply of the one before. Whether the worker works after its receipt
// (the stray's reply comes just before the next payment's receipt) or before it (the
// payment's own reply comes just after its receipt), the relay must keep the two apart.
TEST_P(StrayConnections, ToABusyWorkerPortNeverAnswerAClient) {
    const auto p = freeWorkerPort();
    FakeWorker worker(p, GetParam().worker, /*serial=*/true);
    RelayProcess relay({p}, {"-timeout", "1"});
    constexpr int payments = 60;
    constexpr int strays = 6;
    {
        Payers payers(relay.httpPort(), 3, payments);
        // Spread through the load, so that each meets the port busy.
        for (int k = 0; k < strays; ++k) {
            ASSERT_TRUE(waitUntil([&] { return payers.answered() >= (k + 1) * payments / 8; }, 15s))
                << tail(relay.log());
            const int fd = openConnection(p);
            ASSERT_GE(fd, 0);
            sendAll(fd, k % 2 == 0 ? fmt::format("stray-{}", k) : std::string());
            close(fd);
        }
        const auto answers = payers.answers();
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(payments));
        EXPECT_EQ(crossedAnswers(answers), "") << tail(relay.log());
        EXPECT_EQ(notAnsweredOwn(answers), "");
    }
    // The strays did reach the worker, and were answered by it.
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == payments + strays; }, 5s))
        << worker.requests().size();
    EXPECT_GE(countLines(relay.log(), lines::replyBeforeReceipt(p)), 1) << tail(relay.log());
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, StrayConnections,
    testing::Values(StrayCase{"WorkerClosesThenWorks", closesThenEchoes(5ms)},
                    StrayCase{"WorkerWorksThenCloses", worksThenEchoes(5ms)}),
    [](const auto& info) { return info.param.name; });

// What a forger running as another user shares with the test.
struct Forgery {
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};  // made to the reply port, each carrying "FORGED"
};

// Races the worker to the reply port: connects, writes "FORGED", ends its side and keeps
// the connection until the relay closes it, then again; bounded in count and time.
bool forge(std::int64_t replyPort, Forgery& forgery) {
    const auto until = Clock::now() + 30s;
    for (int attempt = 0; attempt < 1'000'000 && !forgery.stop && Clock::now() < until;
         ++attempt) {
        const int fd = openConnection(replyPort);
        if (fd < 0) {
            // Nothing listens between two exchanges.
            const timespec pause{0, 50'000};
            nanosleep(&pause, nullptr);
            continue;
        }
        ++forgery.connections;
        send(fd, "FORGED", 6, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        awaitPeerClose(fd, 2s);
        close(fd);
    }
    return true;
}

// 2. Another user on the host connects to p + 1 in a tight loop and writes "FORGED",
// while the worker takes a few milliseconds over each payment after its receipt. The
// relay must take no reply from a socket that is not the worker's user's.
TEST(Neighbours, AnotherUsersForgedReplyNeverReachesAClient) {
    if (!runningAsRoot()) GTEST_SKIP() << needsRoot;
    const auto p = freeWorkerPort();
    FakeWorker worker(p, closesThenEchoes(5ms), /*serial=*/true);
    RelayProcess relay({p}, {"-timeout", "2"});
    Shared<Forgery> forgery;
    AnotherUsersProcess forger([&] { return forge(p + 1, *forgery); });

    constexpr int payments = 60;
    Payers payers(relay.httpPort(), 2, payments);
    const auto answers = payers.answers();
    (*forgery).stop = true;
    EXPECT_EQ(forger.waitExit(5s), 0) << "the forger could not run as nobody, or did not stop";

    // The race took place: the forger met the reply port open.
    EXPECT_GE((*forgery).connections.load(), 1);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(payments));
    int forged = 0;
    for (const auto& a : answers) forged += a.status == 200 && a.body == "FORGED";
    EXPECT_EQ(forged, 0) << crossedAnswers(answers);
    EXPECT_EQ(crossedAnswers(answers), "") << tail(relay.log());
    EXPECT_EQ(notAnsweredOwn(answers), "");
    EXPECT_GE(countLines(relay.log(), lines::foreignUser(p, AnotherUsersProcess::uid)), 1)
        << tail(relay.log());
}

// A state directory shared by the relays of one case, as a service's runtime directory
// is shared by its processes.
class SharedStateDirectory {
public:
    SharedStateDirectory() : path_(make()), environment_("KESTRUNE_RELAY_STATE_DIRECTORY", path_) {}
    ~SharedStateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    static std::string make() {
        char name[] = "/tmp/relay-test-state-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        return name;
    }
    std::string path_;
    ScopedEnvironment environment_;
};

struct EmptyConnectionCase {
    std::string name;
    bool fromAnotherUser;
};
void PrintTo(const EmptyConnectionCase& c, std::ostream* out) { *out << c.name; }

class EmptyReplyConnection : public testing::TestWithParam<EmptyConnectionCase> {};

// 3. A relay killed while its payment is at the worker leaves the port held for the next
// relay, which listens on p + 1 for the late reply. An empty connection there (another
// user's, or one of the worker's user that carries nothing) is no reply: the port stays
// held, past the record the killed relay left, until the worker sends the reply it owes.
TEST_P(EmptyReplyConnection, NeverEndsAnInheritedHold) {
    if (GetParam().fromAnotherUser && !runningAsRoot()) GTEST_SKIP() << needsRoot;
    SharedStateDirectory state;
    const auto p = freeWorkerPort();
    std::atomic<bool> mayAnswerA{false};
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            auto payment = call.readRecorded();
            closeRequest(call);
            if (payment == "pay-A") waitUntil([&] { return mayAnswerA.load(); }, 20s);
            call.reply(payment);
        },
        /*serial=*/true);

    auto first = std::make_unique<RelayProcess>(std::vector<std::int64_t>{p},
                                                std::vector<std::string>{"-timeout", "1"});
    auto lost = std::async(std::launch::async,
                           [&] { return httpRequest(first->httpPort(), "POST", "/", "pay-A", 10s); });
    ASSERT_TRUE(waitUntil([&] { return worker.requests().size() == 1; }));
    const auto sentA = Clock::now();
    first->process().kill();
    EXPECT_FALSE(lost.get());

    RelayProcess next({p}, {"-timeout", "1"});
    ASSERT_TRUE(next.waitForLog(lines::inheritedHold(p))) << next.log();
    // The line comes as the relay sets about listening for the late reply.
    ASSERT_TRUE(waitUntil([&] { return listeningOn(p + 1); }, 5s)) << next.log();

    if (GetParam().fromAnotherUser) {
        AnotherUsersProcess neighbour([&] { return emptyConnection(p + 1, 3s); });
        EXPECT_EQ(neighbour.waitExit(5s), 0) << "the relay never closed the empty connection\n"
                                             << next.log();
    } else {
        EXPECT_TRUE(emptyConnection(p + 1, 3s)) << "the relay never closed the empty connection\n"
                                                << next.log();
    }

    // A's reply goes when the test lets it, or as soon as another payment reaches the
    // worker: that payment's exchange would then be the one listening for it.
    const int queuedBefore = connectionsAt(p);
    std::atomic<bool> letAGo{false};
    std::thread releaser([&] {
        waitUntil([&] { return letAGo.load() || connectionsAt(p) > queuedBefore; }, 15s);
        mayAnswerA = true;
    });
    struct Join {
        std::thread& thread;
        std::atomic<bool>& letGo;
        ~Join() {
            letGo = true;
            thread.join();
        }
    } join{releaser, letAGo};

    // Right after the empty connection, and across the end of the killed relay's record
    // (sent + 2 x its 1 s wait): the port is still held. C's wait for a port (a second,
    // as the binary has it with -timeout 1) runs from half a second before that end to
    // half a second after it, so a hold that ended with the record would hand C the port.
    const auto b = pay(next.httpPort(), "pay-B");
    EXPECT_EQ(b.status, 503) << describe(b) << "\n" << next.log();
    std::this_thread::sleep_until(sentA + 1500ms);
    const auto c = pay(next.httpPort(), "pay-C");
    EXPECT_EQ(c.status, 503) << describe(c) << "\n" << next.log();

    letAGo = true;
    EXPECT_TRUE(waitUntil([&] { return lines::lateReplyDiscarded(next.log(), p); }, 5s))
        << next.log();
    // Back in the pool: later payments get their own replies.
    for (const auto* payment : {"pay-D", "pay-E"}) {
        const auto answer = pay(next.httpPort(), payment);
        EXPECT_EQ(answer.status, 200) << describe(answer) << "\n" << next.log();
        EXPECT_EQ(answer.body, payment) << describe(answer);
    }
    if (GetParam().fromAnotherUser) {
        EXPECT_GE(countLines(next.log(), lines::foreignUser(p, AnotherUsersProcess::uid)), 1)
            << next.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Neighbours, EmptyReplyConnection,
                         testing::Values(EmptyConnectionCase{"FromAnotherUser", true},
                                         EmptyConnectionCase{"FromTheWorkersUser", false}),
                         [](const auto& info) { return info.param.name; });

// A relay killed with a payment at a worker that then stops listening, still owing its
// reply (a graceful stop), while a worker listening afresh takes the port. The next relay
// starts with nothing listening there: it takes the hold over all the same, and, since the
// worker now listening is another, whose receipts tell nothing of the earlier one's reply,
// holds the port a reply wait of its own even past the killed relay's record. The late
// reply is discarded there, and the next payment gets its own.
TEST(Neighbours, AHoldTakenOverOutlivesItsWorkersListener) {
    SharedStateDirectory state;
    const auto p = freeWorkerPort();
    std::atomic<bool> mayAnswer{false};
    auto stopping = std::make_unique<FakeWorker>(p, [&](WorkerCall& call) {
        auto payment = call.readRecorded();
        closeRequest(call);
        if (payment == "owed") waitUntil([&] { return mayAnswer.load(); }, 20s);
        call.reply(payment);
    });
    auto first = std::make_unique<RelayProcess>(std::vector<std::int64_t>{p},
                                                std::vector<std::string>{"-timeout", "1"});
    // Its worker is learned to close before it replies: the record's hold is then the
    // killed relay's time alone.
    const auto warm = pay(first->httpPort(), "warm");
    ASSERT_EQ(warm.status, 200) << describe(warm) << "\n" << first->log();
    auto lost = std::async(std::launch::async,
                           [&] { return httpRequest(first->httpPort(), "POST", "/", "owed", 10s); });
    ASSERT_TRUE(waitUntil([&] { return stopping->requests().size() == 2; }));
    first->process().kill();
    EXPECT_FALSE(lost.get());
    auto stopped = std::async(std::launch::async, [&] { stopping->stop(); });
    ASSERT_TRUE(waitUntil([&] { return !listeningOn(p); }, 5s));

    RelayProcess next({p}, {"-timeout", "5"});
    ASSERT_TRUE(next.waitForLog(
        "the worker that took an earlier process's payment no longer listens"))
        << next.log();
    std::promise<void> nextArrived;
    auto nextArrivedFuture = nextArrived.get_future();
    std::once_flag arrivedOnce;
    FakeWorker afresh(p, [&](WorkerCall& call) {
        auto payment = call.readRecorded();
        std::call_once(arrivedOnce, [&] { nextArrived.set_value(); });
        closeRequest(call);
        std::this_thread::sleep_for(20ms);
        call.reply(payment);
    });
    // The owed reply goes as soon as a payment reaches the new worker, or 2.5 s after the
    // next relay took over: past the killed relay's record (2 s after the send), well
    // within the next relay's own reply wait (5 s), however slow this machine.
    const auto tookOver = Clock::now();
    std::thread releaser([&] {
        nextArrivedFuture.wait_until(tookOver + 2500ms);
        mayAnswer = true;
    });
    Answer paid;
    for (int attempt = 0; attempt < 400 && Clock::now() < tookOver + 10s; ++attempt) {
        paid = pay(next.httpPort(), "next");
        if (paid.status != 503) break;
        std::this_thread::sleep_for(20ms);
    }
    releaser.join();
    stopped.get();
    EXPECT_EQ(paid.status, 200) << describe(paid) << "\n" << next.log();
    EXPECT_EQ(paid.body, "next") << describe(paid) << "\n" << next.log();
    EXPECT_TRUE(lines::lateReplyDiscarded(next.log(), p)) << next.log();
}

// What another user's listener on a worker port shares with the test.
struct Squatter {
    std::atomic<bool> listening{false};
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};  // accepted: each one a payment sent its way
};

// Listens on 127.0.0.1:`port` until told to stop (bounded in time), counting and closing
// what connects. System calls only: it runs in a forked child.
bool squat(std::int64_t port, Squatter& squatter) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0) {
        return false;
    }
    squatter.listening = true;
    const auto until = Clock::now() + 30s;
    while (!squatter.stop && Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) continue;
        ++squatter.connections;
        close(connection);
    }
    close(fd);
    return true;
}

struct SquatterCase {
    std::string name;
    // Named to the relay by KESTRUNE_RELAY_WORKER_USER; otherwise learned from the port's
    // first payments, before its worker dies.
    bool workerUserNamed;
};
void PrintTo(const SquatterCase& c, std::ostream* out) { *out << c.name; }

class AnotherUsersListener : public testing::TestWithParam<SquatterCase> {};

// A worker port that another user listens on (its worker died, and someone bound the
// port) is never sent a payment: the payments go to the port whose worker is the workers'
// user, and the squatter is not even connected to.
TEST_P(AnotherUsersListener, OnAWorkerPortIsSentNoPayment) {
    if (!runningAsRoot()) GTEST_SKIP() << needsRoot;
    const auto& c = GetParam();
    const auto ports = freeWorkerPorts(2);
    const auto p = ports[0];
    auto squatted = std::make_unique<FakeWorker>(p);
    FakeWorker other(ports[1]);
    std::optional<ScopedEnvironment> workerUser;
    if (c.workerUserNamed) workerUser.emplace("KESTRUNE_RELAY_WORKER_USER", "root");
    RelayProcess relay(ports, {"-timeout", "2"});
    if (c.workerUserNamed) {
        ASSERT_TRUE(relay.waitForLog("kestrune workers run as uid 0")) << relay.log();
    }
    if (!c.workerUserNamed) {
        // Its first payments show who serves p.
        for (int i = 0; i < 4; ++i) {
            const auto a = pay(relay.httpPort(), fmt::format("first-{}", i));
            ASSERT_EQ(a.status, 200) << describe(a);
        }
        ASSERT_GE(squatted->requests().size(), 1u) << "p never served a payment";
    }
    squatted.reset();
    Shared<Squatter> squatter;
    AnotherUsersProcess squatting([&] { return squat(p, *squatter); });
    ASSERT_TRUE(waitUntil([&] { return (*squatter).listening.load(); }, 5s))
        << "the other user could not listen on the worker port";

    constexpr int payments = 20;
    Payers payers(relay.httpPort(), 2, payments);
    const auto answers = payers.answers();
    (*squatter).stop = true;
    EXPECT_EQ(squatting.waitExit(5s), 0);
    EXPECT_EQ((*squatter).connections.load(), 0) << tail(relay.log());
    EXPECT_EQ(notAnsweredOwn(answers), "") << tail(relay.log());
    EXPECT_GE(countLines(relay.log(),
                         fmt::format("kestrune port {} set aside for 1 seconds: it is listened on "
                                     "by uid {}, and its worker runs as uid 0",
                                     p, AnotherUsersProcess::uid)),
              1)
        << tail(relay.log());
}

INSTANTIATE_TEST_SUITE_P(Neighbours, AnotherUsersListener,
                         testing::Values(SquatterCase{"LearnedFromItsPayments", false},
                                         SquatterCase{"NamedByTheOperator", true}),
                         [](const auto& info) { return info.param.name; });

// Serves `payments` payments on `listener` as a worker does: reads each to its end,
// closes it, and sends it back on p + 1. System calls only: it runs in a forked child.
bool serveAsWorker(int listener, std::int64_t p, int payments) {
    for (int served = 0; served < payments; ++served) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 10'000) <= 0) return false;
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) return false;
        char payment[256];
        std::size_t size = 0;
        for (;;) {
            const auto got = recv(connection, payment + size, sizeof payment - size, 0);
            if (got <= 0) break;
            size += static_cast<std::size_t>(got);
            if (size == sizeof payment) break;
        }
        close(connection);
        const int reply = openConnection(p + 1);
        if (reply < 0) return false;
        send(reply, payment, size, MSG_NOSIGNAL);
        close(reply);
    }
    return true;
}

// A worker whose listening socket another user made for it, as a service manager's socket
// or a parent that binds the port and drops its privileges: the socket is root's, the
// worker that serves it and connects back is nobody's. With that user named, its payments
// are sent and its replies taken; another user's reply would still be refused.
TEST(Neighbours, AWorkerServingAListenerRootMadeForItIsPaidWithItsUserNamed) {
    if (!runningAsRoot()) GTEST_SKIP() << needsRoot;
    const auto p = freeWorkerPort();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(p));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    constexpr int payments = 5;
    AnotherUsersProcess worker([&] { return serveAsWorker(listener, p, payments); }, listener);
    close(listener);
    ScopedEnvironment workerUser("KESTRUNE_RELAY_WORKER_USER", "nobody");
    RelayProcess relay({p}, {"-timeout", "2"});
    std::vector<Answer> answers;
    for (int n = 0; n < payments; ++n) answers.push_back(pay(relay.httpPort(), fmt::format("pay-{}", n)));
    EXPECT_EQ(notAnsweredOwn(answers), "") << tail(relay.log());
    EXPECT_EQ(worker.waitExit(5s), 0);
}

// The reply wait of the in-process cases below, and a wait for a port as long, as the
// binary has them with -timeout 1 at a second each; every other limit roomy.
constexpr auto inProcessWait = scaled(150ms);
InProcessLimits shortWaits() {
    InProcessLimits limits;
    limits.read = 10s;
    limits.write = 10s;
    limits.sendBound = 10s;
    limits.replyWait = inProcessWait;
    limits.portWait = inProcessWait;
    return limits;
}

// 4. A worker process paused (SIGSTOP) with the payment in its kernel's queue: the
// payment times out, and the worker still holds it. Its port stays out of the pool while
// it does, however long that is, and comes back once its late reply has been discarded.
TEST(Neighbours, APausedWorkersLateReplyNeverReachesTheNextClient) {
    const auto p = freeWorkerPort();
    ChildProcess worker(SAMPLE_WORKER_BINARY, {"-port", std::to_string(p)});
    ASSERT_TRUE(worker.waitForStderr("serving"));
    InProcessRelay relay({p}, shortWaits());
    const auto before = pay(relay.httpPort(), "pay-0");
    ASSERT_EQ(before.status, 200) << describe(before) << "\n" << relay.log();
    ASSERT_EQ(before.body, "pay-0");

    ASSERT_EQ(kill(worker.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{worker.pid()};
    const auto a = pay(relay.httpPort(), "pay-A");
    EXPECT_EQ(a.status, 500) << describe(a) << "\n" << relay.log();
    // About three reply waits: longer than any fixed drain of twice the wait.
    std::this_thread::sleep_for(3 * inProcessWait);

    // B is turned away; if it went to the worker instead, the worker resumes at once,
    // while B's exchange listens.
    const int queuedBefore = connectionsAt(p);
    auto b = std::async(std::launch::async, [&] { return pay(relay.httpPort(), "pay-B"); });
    waitUntil(
        [&] {
            return b.wait_for(0s) == std::future_status::ready || connectionsAt(p) > queuedBefore;
        },
        3s);
    ASSERT_EQ(kill(worker.pid(), SIGCONT), 0);
    const auto answerB = b.get();
    EXPECT_FALSE(crossed(answerB)) << describe(answerB);
    EXPECT_EQ(answerB.status, 503) << describe(answerB) << "\n" << relay.log();

    EXPECT_TRUE(waitUntil([&] { return lines::lateReplyDiscarded(relay.log(), p); }, 5s))
        << relay.log();
    for (const auto* payment : {"pay-C", "pay-D"}) {
        const auto answer = pay(relay.httpPort(), payment);
        EXPECT_EQ(answer.status, 200) << describe(answer) << "\n" << relay.log();
        EXPECT_EQ(answer.body, payment) << describe(answer);
    }
}

struct LateReplyCase {
    std::string name;
    // When the second payment goes, after the first, in reply waits: while the port is
    // held for the first's reply, or so late that an exchange given the port would be
    // listening as the first's reply comes.
    double secondAfter;
    // The worker ends the payment's connection with a reset (a zero linger) once it has
    // read it whole, rather than with a close: that is no sign it let the payment go.
    bool resets = false;
};
void PrintTo(const LateReplyCase& c, std::ostream* out) { *out << c.name; }

// Ends the payment's connection with a reset once it has been read whole.
void resetRequest(WorkerCall& call) {
    const linger zero{1, 0};
    setsockopt(call.requestFd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    close(call.requestFd);
    call.requestFd = -1;
}

class ReplyLaterThanTwiceTheWait : public testing::TestWithParam<LateReplyCase> {};

// 5. A worker answers its first payment three and a half reply waits after taking it, and
// every later payment at once. Until that reply has come the port stays out of the pool
// (503s), and after it every payment gets its own reply.
TEST_P(ReplyLaterThanTwiceTheWait, KeepsThePortUntilTheReplyComes) {
    const auto p = freeWorkerPort();
    std::mutex mutex;
    std::optional<Clock::time_point> lateReplySent;
    FakeWorker worker(
        p,
        [&](WorkerCall& call) {
            auto payment = call.readRecorded();
            if (GetParam().resets) {
                resetRequest(call);
            } else {
                closeRequest(call);
            }
            if (call.index == 0) {
                std::this_thread::sleep_for(3.5 * inProcessWait);
                std::lock_guard lock(mutex);
                lateReplySent = Clock::now();
            }
            call.reply(payment);
        },
        /*serial=*/true);
    InProcessRelay relay({p}, shortWaits());

    const auto start = Clock::now();
    const auto first = pay(relay.httpPort(), "pay-0");
    EXPECT_EQ(first.status, 500) << describe(first) << "\n" << relay.log();
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(GetParam().secondAfter * inProcessWait));
    std::vector<Answer> later;
    int own = 0;
    for (int n = 1; n <= 12 && own < 3 && Clock::now() < start + 12s; ++n) {
        later.push_back(pay(relay.httpPort(), fmt::format("pay-{}", n)));
        own += later.back().status == 200 && later.back().body == later.back().payment;
    }

    const auto sent = [&] {
        std::lock_guard lock(mutex);
        return lateReplySent;
    }();
    ASSERT_TRUE(sent) << "the worker never sent its late reply";
    EXPECT_EQ(crossedAnswers(later), "") << relay.log();
    for (const auto& a : later) {
        // Held: turned away. Back: its own reply, and only once the late reply has come.
        EXPECT_TRUE(a.status == 503 || (a.status == 200 && a.body == a.payment && a.at >= *sent))
            << describe(a) << "\n"
            << relay.log();
    }
    EXPECT_EQ(own, 3) << relay.log();
    EXPECT_TRUE(lines::lateReplyDiscarded(relay.log(), p)) << relay.log();
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, ReplyLaterThanTwiceTheWait,
    testing::Values(LateReplyCase{"SecondPaymentWhileThePortIsHeld", 1.5},
                    LateReplyCase{"SecondPaymentJustBeforeTheLateReply", 3.0},
                    LateReplyCase{"WorkerResetsThePaymentsConnectionAfterReadingIt", 3.0, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace

// A worker that stops listening while it still owes a payment it took (a graceful
// stop, or a worker opening its listener afresh) and answers it just after, as a worker
// listening afresh on the port takes the next payment. Its listener's end is no proof that
// it can no longer answer: the port stays out of the pool a reply wait past it, the late
// reply is discarded there, and the next payment gets its own.
TEST(Neighbours, AWorkerThatStopsListeningStillOwesItsReply) {
    const auto p = freeWorkerPort();
    const auto replyWait = scaled(600ms);
    std::promise<void> nextArrived;
    const auto nextArrivedFuture = nextArrived.get_future().share();
    std::promise<void> relistened;
    const auto relistenedFuture = relistened.get_future().share();
    std::atomic<bool> owedReplySent{false};
    auto stopping = std::make_unique<FakeWorker>(p, [&](WorkerCall& call) {
        auto payment = call.readRecorded();
        call.closeRequest();
        // Owed until it listens afresh; then answered as soon as the next payment reaches
        // its new listener, or within a fraction of a reply wait.
        relistenedFuture.wait_for(10s);
        nextArrivedFuture.wait_for(replyWait / 4);
        owedReplySent = call.reply(payment);
    });
    auto limits = shortWaits();
    // The grace after the listener's end is a reply wait: this one leaves the test's own
    // steps within it room under load.
    limits.replyWait = replyWait;
    limits.portWait = scaled(5s);
    InProcessRelay relay({p}, limits);

    const auto owed = pay(relay.httpPort(), "owed");
    EXPECT_EQ(owed.status, 500) << describe(owed) << "\n" << relay.log();
    ASSERT_TRUE(waitForLines(relay, "has not answered a payment it took", 1)) << relay.log();
    // Its listener closes; its call goes on.
    auto stopped = std::async(std::launch::async, [&] { stopping->stop(); });
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto log = relay.log();
            return countLines(log, "the worker that took its payment no longer listens") +
                       countLines(log, "the worker that took its payment is gone") >
                   0;
        },
        5s))
        << relay.log();
    std::once_flag arrivedOnce;
    FakeWorker afresh(p, [&](WorkerCall& call) {
        auto payment = call.readRecorded();
        std::call_once(arrivedOnce, [&] { nextArrived.set_value(); });
        call.closeRequest();
        std::this_thread::sleep_for(20ms);
        call.reply(payment);
    });
    relistened.set_value();
    // Until the relay has seen the new listener, and while the port is held, the payment is
    // turned away unsent (503): asked again until it is taken.
    Answer next;
    const auto until = Clock::now() + scaled(5s);
    for (int attempt = 0; attempt < 500 && Clock::now() < until; ++attempt) {
        next = pay(relay.httpPort(), "next");
        if (next.status != 503) break;
        std::this_thread::sleep_for(5ms);
    }
    stopped.get();
    EXPECT_TRUE(owedReplySent.load());
    EXPECT_EQ(next.status, 200) << describe(next) << "\n" << relay.log();
    EXPECT_EQ(next.body, "next") << describe(next) << "\n" << relay.log();
    EXPECT_TRUE(lines::lateReplyDiscarded(relay.log(), p)) << relay.log();
}
