// All-or-nothing output files: the bytes go to a temporary file in the
// destination's folder, which is renamed over the destination only when
// Commit() succeeds. A failed or abandoned output leaves neither the
// destination nor the temporary file behind.
#pragma once

#include <cstdio>
#include <string>

namespace kestrune::preview {

class OutputFile {
 public:
  // Creates the temporary file "<folder>/.<name>.tmp-<pid>-<n>" (mode 0666
  // less the umask). Throws PreviewError naming `path` when it cannot.
  explicit OutputFile(std::string path);
  // Removes the temporary file unless committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() { return stream_; }
  const std::string& path() const { return path_; }

  // Flushes, closes and renames into place. Throws PreviewError naming the
  // destination on any write, close or rename fault (the temporary file is
  // then removed).
  void Commit();

 private:
  void Discard();

  std::string path_;
  std::string temporary_path_;
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
};

} // namespace kestrune::preview
