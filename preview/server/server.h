// The settings page: a local web server (cpp-httplib) that serves the page
// built into the program and a few routes the page calls. The page's
// controls come from the loaded module's declaration; a slider move writes
// the live record and calls the module's setting-change entry, as the host
// does; the picture is filtered through the module's ProcessFrame.
//
// Requests run on the library's worker threads; the filter, the record and
// the picture are one process-wide state, so every route that reads or
// changes them holds one lock (one filter at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "picture/image.h"
#include "picture/picture_limits.h"
#include "preview/filter/preview_filter.h"

namespace kestrune::preview {

// True for a Host header naming this machine's loopback: localhost,
// 127.0.0.1 or [::1], each with an optional :port.
bool IsLoopbackHost(std::string_view host);

// True for an address that only this machine reaches (127.0.0.0/8, ::1,
// localhost).
bool IsLoopbackAddress(std::string_view address);

class PreviewServer {
 public:
  // Serves `picture` (named `picture_name` in the page and the command line
  // it shows; the colour chart when empty) through `filter`, which must
  // outlive the server. Pictures sent from the page are read within
  // `limits`; larger uploads than `upload_limit` bytes are refused (413).
  PreviewServer(PreviewFilter& filter, RgbImage picture, std::string picture_name, const DecodeLimits& limits,
                std::size_t upload_limit = kMaxUploadBytes);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds `address`:`port` (port 0: a free one) and returns the port bound.
  // While bound to a loopback address, requests whose Host is not a
  // loopback name are refused (403), so a web page elsewhere cannot reach
  // the server through a DNS name that points here. Throws PreviewError.
  std::int32_t Bind(const std::string& address, std::int32_t port);

  // Serves until Stop; call after Bind.
  void Run();
  // Ends Run; callable from any thread.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

} // namespace kestrune::preview
