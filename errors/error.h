// The failures the tools report: each ends the step that met it, and its
// message names the file, stream or module and the fault.
#pragma once

#include <stdexcept>

namespace kestrune {

// A file, a stream or the module failed: the message names it and the
// fault. The command line exits with status 1.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What was asked is wrong: unknown option, malformed or out-of-range value.
// The command line exits with status 2, before any work is done.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

} // namespace kestrune
