// The reload of the TLS files on SIGHUP: one thread for the process's life, and a storm
// of requests folded into one more reload after the one under way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "app/reloader.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;

namespace {

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The reload a test holds in its run until it lets it go.
struct HeldReload {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool held = true;
    void run() {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait_for(lock, 20s, [this] { return !held; });
    }
    bool waitStarted(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return started >= count; });
    }
    int startedCount() {
        std::lock_guard lock(mutex);
        return started;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

TEST(TlsReloader, AStormOfRequestsDuringAReloadIsOneMoreReloadOnTheSameThread) {
    HeldReload reload;
    relay::Reloader reloader([&] { reload.run(); });
    const int threads = threadsOfThisProcess();
    reloader.request();
    ASSERT_TRUE(reload.waitStarted(1));
    for (int i = 0; i < 1000; ++i) reloader.request();
    EXPECT_EQ(threadsOfThisProcess(), threads);
    reload.release();
    // The storm asked for the files as they are after it: one more run reads them.
    EXPECT_TRUE(testing_support::waitUntil([&] { return reloader.runs() >= 2; }, 10s));
    EXPECT_EQ(reload.startedCount(), 2);
    // None is left waiting, and a later request runs again.
    reloader.request();
    EXPECT_TRUE(testing_support::waitUntil([&] { return reloader.runs() == 3; }, 10s));
    EXPECT_EQ(reload.startedCount(), 3);
    EXPECT_EQ(threadsOfThisProcess(), threads);
}

}  // namespace
