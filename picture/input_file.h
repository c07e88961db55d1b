// Input files, opened once: a FIFO or a pipe gives its bytes only once, so
// whoever looks at a file's first bytes hands them on with the open file.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "errors/error.h"
#include "picture/image.h"

namespace kestrune::picture {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// `path` opened for reading; Error "<path>: cannot open: <reason>".
inline InputFile OpenInput(const std::string& path) {
  InputFile file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) throw Error(path + ": cannot open: " + std::strerror(errno));
  return file;
}

} // namespace kestrune::picture
