/*
 * Makes the folder on the first path() call and removes it, with its contents, on destruction;
 * TemporaryFile unlinks its one file.
 */
#include "preview/server/private_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "errors/error.h"

namespace kestrune::preview {

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code error;
  // The error_code overload reports a failed removal in `error` instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, error);
}

const std::string& PrivateFolder::path() {
  if (path_.empty()) {
    std::error_code error;
    const std::string name = prefix_ + "-XXXXXX";
    std::string pattern = (std::filesystem::temp_directory_path(error) / name).string();
    if (error) pattern = "/tmp/" + name;
    // mkdtemp replaces the trailing X's in place, which is why `pattern` is a mutable copy that
    // then becomes the path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw Error("no_private_folder", {{"path", pattern}},
                  "cannot make a private folder for clips sent to the page: " + pattern);
    }
    path_ = pattern;
  }
  return path_;
}

TemporaryFile::~TemporaryFile() { ::unlink(path.c_str()); }

} // namespace kestrune::preview
