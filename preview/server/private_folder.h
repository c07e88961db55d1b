// A folder of the server's own for files sent from the page.
#pragma once

#include <string>
#include <utility>

namespace kestrune::preview {

// A private folder (mkdtemp: mode 0700) in the system's temporary folder,
// named after `prefix`, made on first use and removed with everything in it
// when the object ends. Not safe for concurrent use.
class PrivateFolder {
 public:
  explicit PrivateFolder(std::string prefix = "kestrune-page-clips") : prefix_(std::move(prefix)) {}
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // The folder, made now if it is not yet; Error (code
  // "no_private_folder") when it cannot be made.
  const std::string& path();

 private:
  std::string prefix_;
  std::string path_;
};

// A file, removed when the object ends (the last holder of a shared one
// lets go).
struct TemporaryFile {
  std::string path;
  explicit TemporaryFile(std::string p) : path(std::move(p)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
};

} // namespace kestrune::preview
