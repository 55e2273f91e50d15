// How the appliance's test-support helpers report a problem: a gtest failure
// for the current test, then an exception that ends it (the helpers return
// values, so ASSERT_* cannot stop the test from inside them). Outside a test
// the failure line is printed and the exception reaches the program.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace appliance::support {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Fail(const std::string &message) {
  ADD_FAILURE() << "appliance: " << message;
  throw Failure(message);
}

// "<what>: <text of errno>".
inline std::string ErrnoText(const std::string &what) { return what + ": " + strerror(errno); }

}  // namespace appliance::support
