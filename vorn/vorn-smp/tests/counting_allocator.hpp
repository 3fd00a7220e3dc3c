// Every allocation of the test program is counted, so that a test can see how much memory a call
// asked for, reserved room included.
#pragma once

#include <cstddef>

namespace vorn_smp::testing {

/// Bytes asked of operator new since the program started.
std::size_t bytes_requested();

} // namespace vorn_smp::testing
