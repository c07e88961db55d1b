// The page's files, built into the program from page/ (see
// cmake/EmbedFiles.cmake): the server needs nothing from disk or network.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::preview {

struct PageAsset {
  std::string_view path; // the route, e.g. "/" or "/app.js"
  std::string_view type; // Content-Type
  std::string_view body;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

} // namespace kestrune::preview
