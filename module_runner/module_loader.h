// Opens the filter module by path, as the host does (dlopen here,
// LoadLibrary on Windows), and finds GetFilterTable by name.
#pragma once

#include <string>

#include "host/host_records.h"

namespace kestrune::standin {

class LoadedModule {
 public:
  // Throws std::runtime_error naming the path and the loader's reason when
  // the file cannot be loaded or does not export GetFilterTable.
  explicit LoadedModule(const std::string& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  using GetFilterTableEntry = FilterTable*(KESTRUNE_CDECL*)();

  GetFilterTableEntry get_filter_table() const { return get_filter_table_; }
  // The module's static declaration, as GetFilterTable returns it.
  const FilterTable& declaration() const { return *get_filter_table_(); }

 private:
  void* handle_ = nullptr;
  GetFilterTableEntry get_filter_table_ = nullptr;
};

} // namespace kestrune::standin
