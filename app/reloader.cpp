#include "app/reloader.hpp"

#include <utility>

namespace relay {

Reloader::Reloader(std::function<void()> reload) : reload_(std::move(reload)), thread_([this] { loop(); }) {}

Reloader::~Reloader() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Reloader::request() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

std::uint64_t Reloader::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

void Reloader::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || ending_; });
        if (ending_) return;
        // Taken before the run: a request that comes during it asks for the next one.
        pending_ = false;
        lock.unlock();
        reload_();
        lock.lock();
        ++runs_;
    }
}

}  // namespace relay
