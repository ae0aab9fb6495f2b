#pragma once
// Outcomes of the relay's own rules, in a category of their own. A system error never
// compares equal to one of them: a kernel's TCP time-out (ETIMEDOUT) on a worker's
// connection is a broken connection, not the relay's own bound passing.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace relay {

enum class Error {
    boundPassed = 1,  // an Expiry's bound passed before the operation could end
    bodyTooLarge,     // more than the memory budget could ever hold for one body
    budgetExhausted,  // other bodies hold what is left of the memory budget
};

const boost::system::error_category& relayCategory();

boost::system::error_code make_error_code(Error e);

}  // namespace relay

namespace boost::system {
template <>
struct is_error_code_enum<relay::Error> : std::true_type {};
}  // namespace boost::system
