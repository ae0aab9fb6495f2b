#pragma once
// The HTTP server's one clock: its limits are spans from a moment of the connection, never
// times of day, so a clock that no one can set.
#include <chrono>

namespace relay::http {

using Clock = std::chrono::steady_clock;

}  // namespace relay::http
