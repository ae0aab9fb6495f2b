// The HTTP front in this process, with limits of a few hundred milliseconds: clients that
// run into the read and write limits.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/in_process_relay.hpp"
#include "support/process.hpp"

using namespace testing_support;

namespace {

}  // namespace
