/*
 * Gives the relay's own error values one category and a text each, so that they travel as ordinary
 * Boost error codes.
 */
#include "base/errors.hpp"

#include <string>

namespace relay {
namespace {

struct RelayCategory final : boost::system::error_category {
    const char* name() const noexcept override { return "kestrune-relay"; }

    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
            case Error::boundPassed: return "the bound passed";
            case Error::bodyTooLarge: return "body larger than the memory budget can ever hold";
            case Error::budgetExhausted: return "memory budget held by other bodies";
        }
        // Reached by a code built from a bare number outside the enum: 7 reads "unknown
        // kestrune-relay error 7".
        return "unknown kestrune-relay error " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& relayCategory() {
    // One object for the whole process, because categories without an id compare by address.
    static const RelayCategory category;
    return category;
}

boost::system::error_code make_error_code(Error e) {
    return {static_cast<int>(e), relayCategory()};
}

}  // namespace relay
