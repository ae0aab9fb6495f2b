/*
 * Keeps a client's id only if it passes the checks here, else draws one from a generator each
 * thread owns.
 */
#include "http/request_id.hpp"

#include <algorithm>
#include <random>

namespace relay::http {
namespace {

// CR and LF fail, and so do bytes from 0x80 up, whether char is signed or not.
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

}  // namespace

std::string freshRequestId() {
    thread_local std::mt19937_64 random{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    // By hand: fmt's parse of a format string costs more than the id itself, on every
    // request.
    static constexpr char digits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t half = 0; half < 2; ++half) {
        auto bits = random();
        // The lowest four bits go rightmost: half 1 fills id[31] down to id[16].
        for (std::size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + 15 - i] = digits[bits & 0xf];
    }
    return id;
}

std::string requestIdFor(std::optional<std::string_view> fromClient) {
    // all_of is true of an empty range, so emptiness is checked on its own.
    if (fromClient && !fromClient->empty() && fromClient->size() <= longestRequestId &&
        std::all_of(fromClient->begin(), fromClient->end(), printable)) {
        return std::string(*fromClient);
    }
    return freshRequestId();
}

}  // namespace relay::http
