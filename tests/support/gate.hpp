#pragma once
// Held shut by a test until it lets a worker (or a crowd) go on; bounded, so that a failing
// test never hangs a worker's thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    bool wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, bound, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens a gate when its scope ends, however the test ends: a failing case must not leave
// a held worker waiting out its bound. Declared after the workers it holds, so that it
// opens before they are stopped.
class OpenAtTheEnd {
public:
    explicit OpenAtTheEnd(Gate& gate) : gate_(gate) {}
    OpenAtTheEnd(const OpenAtTheEnd&) = delete;
    OpenAtTheEnd& operator=(const OpenAtTheEnd&) = delete;
    ~OpenAtTheEnd() { gate_.open(); }

private:
    Gate& gate_;
};

}  // namespace testing_support
