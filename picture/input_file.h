// Input files, opened once: a FIFO or a pipe gives its bytes only once, so
// whoever looks at a file's first bytes hands them on with the open file.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "errors/error.h"
#include "picture/picture_limits.h"

namespace kestrune::picture {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// The name a path goes by in messages: "stdin" for "-", else the path.
std::string InputName(const std::string& path);

// `path` opened for reading, "-" being standard input; Error "<path>:
// cannot open: <reason>".
// Opening never waits for ever: a FIFO that no program holds open for
// writing waits at most `wait` for one to come and write (or leave), else
// Error input_not_written {path, seconds}: "<path>: no program wrote to
// this FIFO within <seconds> s". A FIFO or pipe that has a writer (/dev/stdin
// on a pipe, <(command)) opens at once, and its reads wait for its bytes.
InputFile OpenInput(const std::string& path, std::chrono::milliseconds wait = kStepTimeout);

} // namespace kestrune::picture
