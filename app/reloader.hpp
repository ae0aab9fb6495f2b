#pragma once
// Runs a reload (reading certificates from disk) on a thread of its own, so that no event
// loop waits on a file, and one thread for the process's life however many SIGHUPs come:
// a request that comes while a reload runs is folded into one more run after it, so that
// the files as they are after the last request are always loaded.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace relay {

class Reloader {
public:
    explicit Reloader(std::function<void()> reload);
    // Waits for a reload under way, and ends the thread.
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // Asks for a reload; never waits for one. Safe from any thread (not from a signal
    // handler: from the loop that receives the signal).
    void request();
    // How many reloads have run to their end.
    std::uint64_t runs() const;

private:
    void loop();

    std::function<void()> reload_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;  // under mutex_
    bool ending_ = false;   // under mutex_
    std::uint64_t runs_ = 0;  // under mutex_
    std::thread thread_;
};

}  // namespace relay
