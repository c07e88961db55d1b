// The header that names a download.
#pragma once

#include <string>

namespace kestrune::preview {

// The Content-Disposition of a download named `name` (UTF-8): the name as
// RFC 6266 gives it, filename*=UTF-8'' with RFC 5987's percent-encoding,
// after an ASCII filename (other bytes, quotes and backslashes as '_') for
// clients that read only that; only the ASCII form when it is the name.
std::string AttachmentHeader(const std::string& name);

} // namespace kestrune::preview
