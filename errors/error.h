// The failures the tools report. Each crosses boundaries as a stable code
// with named parameters (what the page and any client read) and an English
// message for logs, the command line and curl users; each face words the
// code in its user's language from the parameters alone.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune {

// A parameter's value: a number or a text (a file name, an option).
using ErrorValue = std::variant<std::int64_t, std::string>;
// Parameters in a stable order: name, value.
using ErrorParams = std::vector<std::pair<std::string, ErrorValue>>;

// The code of a failure that has none of its own: its message is all there
// is to say.
inline constexpr char kUnclassifiedError[] = "failed";

// What a coded failure carries.
class CodedFailure {
 public:
  CodedFailure(std::string code, ErrorParams params) : code_(std::move(code)), params_(std::move(params)) {}
  // A stable identifier in lower_snake_case, e.g. "slider_out_of_range".
  const std::string& code() const { return code_; }
  const ErrorParams& params() const { return params_; }

 private:
  std::string code_;
  ErrorParams params_;
};

// A file, a stream or the module failed: the message names it and the
// fault. The command line exits with status 1.
class Error : public std::runtime_error, public CodedFailure {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message), CodedFailure(kUnclassifiedError, {}) {}
  Error(std::string code, ErrorParams params, const std::string& message)
      : std::runtime_error(message), CodedFailure(std::move(code), std::move(params)) {}
};

// What was asked is wrong: unknown option, malformed or out-of-range value.
// The command line exits with status 2, before any work is done.
class UsageError : public std::runtime_error, public CodedFailure {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message), CodedFailure(kUnclassifiedError, {}) {}
  UsageError(std::string code, ErrorParams params, const std::string& message)
      : std::runtime_error(message), CodedFailure(std::move(code), std::move(params)) {}
};

} // namespace kestrune
