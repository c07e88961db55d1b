/*
 * Loads a filter module from a path with the platform loader and looks up its GetFilterTable
 * export; the destructor unloads it. Either failure throws std::runtime_error naming the path.
 */
#include "module_runner/module_loader.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kestrune::standin {

#if defined(_WIN32)

LoadedModule::LoadedModule(const std::string& path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    throw std::runtime_error(path + ": cannot load module (error " + std::to_string(GetLastError()) + ")");
  }
  handle_ = module;
  get_filter_table_ = reinterpret_cast<GetFilterTableEntry>(GetProcAddress(module, "GetFilterTable"));
  if (get_filter_table_ == nullptr) {
    // A constructor that throws gets no destructor call, so the library is released here before
    // throwing.
    FreeLibrary(module);
    throw std::runtime_error(path + ": no GetFilterTable entry");
  }
}

LoadedModule::~LoadedModule() { FreeLibrary(static_cast<HMODULE>(handle_)); }

#else

LoadedModule::LoadedModule(const std::string& path) {
  // RTLD_NOW resolves every symbol at load, so a module with unresolved symbols fails here rather
  // than at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(path + ": cannot load module: " + dlerror());
  // POSIX guarantees that a function address round-trips through void*.
  get_filter_table_ = reinterpret_cast<GetFilterTableEntry>(dlsym(handle_, "GetFilterTable"));
  if (get_filter_table_ == nullptr) {
    // The handle is closed before throwing, because the destructor never runs for a half-built
    // object.
    dlclose(handle_);
    throw std::runtime_error(path + ": no GetFilterTable entry");
  }
}

LoadedModule::~LoadedModule() { dlclose(handle_); }

#endif

} // namespace kestrune::standin
