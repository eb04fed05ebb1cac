// What differs between the builds that one set of test objects is linked
// into: the program the tests run, whether its monitor polls, and whether a
// sanitizer slows it down.
#include "support_posix.hpp"

namespace tovrel::test {

const bool kPollMonitor = TOVREL_POLL_BUILD != 0;
const char* const kReaderThread = TOVREL_POLL_BUILD != 0 ? "tovrel-reader" : "tovrel-watch";
const char* const kTovrelBinary = TOVREL_BINARY;
const bool kSanitized = TOVREL_SANITIZED != 0;

}  // namespace tovrel::test
