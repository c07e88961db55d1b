// How the command line words a failure: its English message, with the
// option that helps where one does.
#pragma once

#include <exception>
#include <string>

#include "errors/error.h"
#include "picture/picture_limits.h"

namespace kestrune::preview {

// error.what(), and for a picture above the read limit the option that
// raises it.
inline std::string CommandLineWords(const std::exception& error) {
  std::string words = error.what();
  if (const auto* coded = dynamic_cast<const CodedFailure*>(&error);
      coded != nullptr && coded->code() == picture::kPictureTooLarge) {
    words += "; --max-pixels raises it";
  }
  return words;
}

} // namespace kestrune::preview
