#pragma once
// The in-process cases' limits, and the waits of their own that stand beside them, are
// short in a plain build and this many times longer under the sanitizers, which run the
// same code several times slower (tests/CMakeLists.txt sets it). A case derives its bands
// from its limits, so they stretch with them.
#include <chrono>

#ifndef RELAY_TEST_TIME_SCALE
#define RELAY_TEST_TIME_SCALE 1
#endif

namespace testing_support {

inline constexpr int timeScale = RELAY_TEST_TIME_SCALE;
static_assert(timeScale >= 1);

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
    return d * timeScale;
}

}  // namespace testing_support
