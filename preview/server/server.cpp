#include "preview/server/server.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "host/declaration_text.h"
#include "host/slider_layout.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview/filter/chart.h"
#include "preview/filter/curves.h"
#include "preview/filter/slider_request.h"
#include "preview/server/page_assets.h"
#include "preview/server/page_frame.h"

namespace kestrune::preview {

namespace {

constexpr char kChartName[] = "chart.png";

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `text` as one shell word.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c >= 0x80;
  });
  if (plain && text[0] != '-') return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The length in bytes of the UTF-8 sequence starting at text[at], or 0
// when none starts there (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a truncated sequence).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf; // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// A file name from the page, kept to its last component: UTF-8 in any
// script passes as it is; control characters, path separators and bytes
// that are not UTF-8 become '_'; at most 120 bytes, cut between characters.
std::string SafeFileName(const std::string& name) {
  const std::string base = std::filesystem::path(name).filename().string();
  constexpr std::size_t kMaxBytes = 120;
  std::string safe;
  for (std::size_t at = 0; at < base.size();) {
    const std::size_t length = Utf8SequenceLength(base, at);
    const auto c = static_cast<unsigned char>(base[at]);
    const bool kept = length > 0 && !(length == 1 && (c < 0x20 || c == 0x7f || c == '/' || c == '\\'));
    const std::string_view piece = kept ? std::string_view(base).substr(at, length) : std::string_view("_");
    if (safe.size() + piece.size() > kMaxBytes) break;
    safe += piece;
    at += kept ? length : 1;
  }
  if (safe.empty() || safe[0] == '.') safe.insert(0, "picture");
  return safe;
}

// The Content-Disposition of a download named `name` (UTF-8): the name as
// RFC 6266 gives it, filename*=UTF-8'' with RFC 5987's percent-encoding,
// after an ASCII filename (other bytes, quotes and backslashes as '_') for
// clients that read only that; only the ASCII form when it is the name.
std::string AttachmentHeader(const std::string& name) {
  std::string ascii;
  std::string encoded;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    ascii += u < 0x20 || u >= 0x7f || c == '"' || c == '\\' ? '_' : c;
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(u));
      encoded += escaped;
    }
  }
  std::string header = "attachment; filename=\"" + ascii + "\"";
  if (ascii != name) header += "; filename*=UTF-8''" + encoded;
  return header;
}

std::string OutputName(const std::string& name) {
  return std::filesystem::path(name).stem().string() + "-posterized.png";
}

bool ParseInt(const std::string& text, std::int32_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

// 8-bit RGBA with opaque alpha where the picture has none.
RgbImage ToRgba(const RgbImage& image) {
  if (image.has_alpha) return image;
  RgbImage rgba = MakeImage(image.width, image.height, true);
  const std::size_t count = image.pixel_count();
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* out = rgba.pixels.data();
  for (std::size_t i = 0; i < count; ++i, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
  return rgba;
}

RgbImage ToRgb(const RgbImage& image) {
  RgbImage rgb = MakeImage(image.width, image.height, false);
  const std::size_t count = image.pixel_count();
  for (std::size_t i = 0; i < count; ++i) std::copy_n(&image.pixels[i * 4], 3, &rgb.pixels[i * 3]);
  return rgb;
}

void SendJson(httplib::Response& response, const std::string& json, int status = 200) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(json, "application/json; charset=utf-8");
}

void SendError(httplib::Response& response, int status, const std::string& message) {
  SendJson(response, "{\"error\":" + JsonString(message) + "}", status);
}

} // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && AllDigits(rest.substr(1)))) return false;
    return name == "::1";
  }
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!AllDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  const std::string lower = Lower(name);
  return lower == "localhost" || lower == "127.0.0.1";
}

bool IsLoopbackAddress(std::string_view address) {
  const std::string lower = Lower(address);
  return lower == "localhost" || lower == "::1" || lower == "[::1]" || lower.starts_with("127.");
}

struct PreviewServer::State {
  PreviewFilter& filter;
  DecodeLimits limits;
  std::size_t upload_limit = kMaxUploadBytes;
  httplib::Server server;

  std::mutex mutex;  // guards everything below, and every call into the filter
  RgbImage original; // RGBA
  // The original as ToHost writes it, made at the first filtering of a
  // picture: each move copies it rather than converting again.
  std::unique_ptr<standin::HostFrame> converted;
  bool source_has_alpha = false;
  std::string name; // empty: the colour chart
  std::uint64_t picture_generation = 0;
  bool link = false;
  std::uint64_t settings_generation = 0;
  std::shared_ptr<std::vector<std::uint8_t>> filtered;
  std::uint64_t filtered_picture = ~std::uint64_t{0};
  std::uint64_t filtered_settings = ~std::uint64_t{0};

  State(PreviewFilter& f, const DecodeLimits& l) : filter(f), limits(l) {}

  void SetPicture(const RgbImage& image, std::string picture_name) {
    source_has_alpha = image.has_alpha;
    original = ToRgba(image);
    converted.reset();
    name = std::move(picture_name);
    ++picture_generation;
  }

  // The picture filtered with the current settings, filtered again only
  // when they or the picture changed. Caller holds the lock.
  // The buffer is reused when no response still sends it: a fresh 8 MB
  // buffer per move costs more in page faults than the filter itself. A
  // reused buffer of the same picture already holds its alpha, which
  // filtering leaves alone, so only the RGB is written again.
  std::shared_ptr<const std::vector<std::uint8_t>> Filtered() {
    if (filtered_picture != picture_generation || filtered_settings != settings_generation) {
      if (original.pixel_count() > 0 && converted == nullptr) {
        converted = std::make_unique<standin::HostFrame>(original.width, original.height);
        filter.ToHost(original, *converted, 0);
      }
      RgbImage work = MakeImage(0, 0, true);
      const bool reuse = filtered != nullptr && filtered.use_count() == 1;
      if (reuse) work.pixels = std::move(*filtered);
      work.width = original.width;
      work.height = original.height;
      if (!reuse || filtered_picture != picture_generation) {
        work.pixels.assign(original.pixels.begin(), original.pixels.end());
      }
      filtered.reset();
      filtered_picture = ~std::uint64_t{0};
      if (converted != nullptr) filter.Filter(*converted, work, 0);
      filtered = std::make_shared<std::vector<std::uint8_t>>(std::move(work.pixels));
      filtered_picture = picture_generation;
      filtered_settings = settings_generation;
    }
    return filtered;
  }

  // The command that writes the same picture: every slider value given, the
  // box cleared, so each stands as given whatever the module's linking does.
  std::string CommandLine() const {
    const auto& sliders = filter.sliders();
    const std::string input = name.empty() ? kChartName : name;
    std::string command = name.empty() ? std::string("kestrune-preview --chart ") + kChartName + " && " : "";
    command += "kestrune-preview --levels " + GroupText(sliders, 0) + " --gamma1 " + GroupText(sliders, 1) +
               " --gamma2 " + GroupText(sliders, 2) + " " + ShellWord(input) + " -o " + ShellWord(OutputName(input));
    return command;
  }

  std::string StateJson() {
    const auto& sliders = filter.sliders();
    std::string json = "{\"sliders\":[";
    for (int i = 0; i < kSliderCount; ++i) {
      if (i > 0) json += ',';
      json += std::to_string(sliders[static_cast<std::size_t>(i)]);
    }
    json += "],\"link\":" + std::string(link ? "true" : "false");
    const LevelCurves curves = filter.Curves();
    json += ",\"settings\":" + JsonString(DescribeSettings(sliders, curves));
    // curves[c][v]: the output level of channel c for input level v.
    json += ",\"curves\":[";
    for (std::size_t c = 0; c < curves.size(); ++c) {
      json += c > 0 ? ",[" : "[";
      for (std::size_t v = 0; v < curves[c].size(); ++v) {
        if (v > 0) json += ',';
        json += std::to_string(curves[c][v]);
      }
      json += "]";
    }
    json += "]";
    json += ",\"command\":" + JsonString(CommandLine());
    json += ",\"picture\":{\"name\":" + JsonString(name.empty() ? "colour chart" : name) +
            ",\"width\":" + std::to_string(original.width) + ",\"height\":" + std::to_string(original.height) +
            ",\"generation\":" + std::to_string(picture_generation) + "}";
    json += ",\"generation\":" + std::to_string(settings_generation) + "}";
    return json;
  }

  std::string DeclarationJson() const {
    const FilterTable& declaration = filter.declaration();
    std::string json = "{\"sliders\":[";
    for (int i = 0; i < kSliderCount && i < declaration.slider_count; ++i) {
      json += std::string(i > 0 ? "," : "") + "{\"name\":" + JsonString(SliderName(declaration, i)) +
              ",\"option\":" + JsonString(SliderOptionName(i)) +
              ",\"min\":" + std::to_string(declaration.slider_minimums[i]) +
              ",\"max\":" + std::to_string(declaration.slider_maximums[i]) +
              ",\"default\":" + std::to_string(declaration.slider_defaults[i]) +
              ",\"group\":" + std::to_string(GroupOf(i)) + ",\"channel\":" + std::to_string(ChannelOf(i)) +
              ",\"key\":" + JsonString(std::string(kGroupKeys[GroupOf(i)]) + " " + kChannelKeys[ChannelOf(i)]) + "}";
    }
    json += "],\"checkbox\":{\"label\":" + JsonString(CheckboxLabel(declaration)) +
            ",\"default\":" + (CheckboxDefault(declaration) ? "true" : "false") +
            "},\"name\":" + JsonString(ShiftJisToUtf8(declaration.name)) +
            ",\"upload_limit\":" + std::to_string(upload_limit) + "}";
    return json;
  }

  // The state and the filtered picture in one answer (page_frame.h).
  void SendFrame(httplib::Response& response) {
    const std::shared_ptr<const std::vector<std::uint8_t>> pixels = Filtered();
    response.set_header("Cache-Control", "no-store");
    response.set_content(PackPageFrame(StateJson(), original.width, original.height, *pixels, &original.pixels),
                         "application/octet-stream");
  }

  void Routes();
};

void PreviewServer::State::Routes() {
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    server.Get(std::string(asset.path), [&asset](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
    });
  }
  server.Get("/api/declaration", [this](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    SendJson(response, DeclarationJson());
  });
  server.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    SendJson(response, StateJson());
  });
  server.Get("/api/frame", [this](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    SendFrame(response);
  });
  // A slider move: index 0..8 and a value inside the declared range.
  server.Post("/api/slider", [this](const httplib::Request& request, httplib::Response& response) {
    std::int32_t index = -1;
    std::int32_t value = 0;
    if (!ParseInt(request.get_param_value("index"), index) || index < 0 || index >= kSliderCount ||
        !ParseInt(request.get_param_value("value"), value)) {
      return SendError(response, 400, "a slider move needs index 0..8 and a whole value");
    }
    const std::lock_guard lock(mutex);
    const FilterTable& declaration = filter.declaration();
    if (index >= declaration.slider_count) return SendError(response, 400, "the module declares no such slider");
    const std::int32_t minimum = declaration.slider_minimums[index];
    const std::int32_t maximum = declaration.slider_maximums[index];
    if (value < minimum || value > maximum) {
      return SendError(response, 400,
                       SliderName(declaration, index) + ": " + std::to_string(value) + " is outside " +
                           std::to_string(minimum) + ".." + std::to_string(maximum));
    }
    SliderRequest move;
    move.link = link;
    move.values[static_cast<std::size_t>(index)] = value;
    filter.Apply(move);
    ++settings_generation;
    SendFrame(response);
  });
  // Every setting at once, as given (a restored state: undo, a preset,
  // the defaults): values=v0,...,v8 in slider order, each inside its
  // declared range, and link=0|1. The sliders are written with the box
  // cleared, so none spreads over its group, then the box is set.
  server.Post("/api/settings", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string link_value = request.get_param_value("link");
    const std::string values = request.get_param_value("values");
    SliderRequest given;
    std::size_t count = 0;
    bool whole = true;
    for (std::size_t at = 0; whole && at <= values.size(); ++count) {
      const std::size_t end = std::min(values.find(',', at), values.size());
      std::int32_t value = 0;
      whole = count < given.values.size() && ParseInt(values.substr(at, end - at), value);
      if (whole) given.values[count] = value;
      at = end + 1;
    }
    if (!whole || count != given.values.size() || (link_value != "0" && link_value != "1")) {
      return SendError(response, 400, "settings need values=v0,...,v8 (whole numbers) and link=0 or 1");
    }
    const std::lock_guard lock(mutex);
    try {
      CheckSliderRanges(given, filter.declaration());
    } catch (const std::exception& error) {
      return SendError(response, 400, error.what());
    }
    filter.Apply(given);
    link = link_value == "1";
    filter.Apply(SliderRequest{{}, link});
    ++settings_generation;
    SendFrame(response);
  });
  server.Post("/api/link", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string value = request.get_param_value("value");
    if (value != "0" && value != "1") return SendError(response, 400, "the checkbox is 0 or 1");
    const std::lock_guard lock(mutex);
    link = value == "1";
    filter.Apply(SliderRequest{{}, link});
    SendFrame(response);
  });
  server.Post("/api/picture", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string file_name = SafeFileName(request.get_param_value("name"));
    try {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.body.data());
      // Decoded outside the lock: a large picture does not hold up the sliders.
      const RgbImage image = DecodePicture({bytes, request.body.size()}, file_name, limits);
      const std::lock_guard lock(mutex);
      SetPicture(image, file_name);
      SendJson(response, StateJson());
    } catch (const PreviewError& error) {
      SendError(response, 400, error.what());
    } catch (const std::bad_alloc&) {
      SendError(response, 400, file_name + ": not enough memory for this picture");
    }
  });
  server.Post("/api/chart", [this](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    SetPicture(MakeChart(), "");
    SendJson(response, StateJson());
  });
  // The picture as it was read, raw RGBA rows with the size in headers:
  // the page puts it on its canvas as it is.
  const auto send_rgba = [](httplib::Response& response, std::shared_ptr<const std::vector<std::uint8_t>> pixels,
                            std::int32_t width, std::int32_t height) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Picture-Width", std::to_string(width));
    response.set_header("X-Picture-Height", std::to_string(height));
    const std::size_t size = pixels->size();
    response.set_content_provider(size, "application/octet-stream",
                                  [pixels](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    return sink.write(reinterpret_cast<const char*>(pixels->data()) + offset, length);
                                  });
  };
  server.Get("/api/original.rgba", [this, send_rgba](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    response.set_header("X-Picture-Generation", std::to_string(picture_generation));
    send_rgba(response, std::make_shared<const std::vector<std::uint8_t>>(original.pixels), original.width,
              original.height);
  });
  server.Get("/api/filtered.png", [this](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    RgbImage image = MakeImage(original.width, original.height, true);
    image.pixels = *Filtered();
    const std::vector<std::uint8_t> png = EncodePng(source_has_alpha ? image : ToRgb(image));
    response.set_header("Content-Disposition", AttachmentHeader(OutputName(name.empty() ? kChartName : name)));
    response.set_header("Cache-Control", "no-store");
    response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
  });
  server.Get("/api/curves.png", [this](const httplib::Request&, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    const std::vector<std::uint8_t> png = EncodePng(DrawCurves(filter.Curves(), filter.sliders()), 1);
    response.set_header("Cache-Control", "no-store");
    response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string message = "internal error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    SendError(response, 500, message);
  });
}

PreviewServer::PreviewServer(PreviewFilter& filter, RgbImage picture, std::string picture_name,
                             const DecodeLimits& limits, std::size_t upload_limit)
    : state_(std::make_unique<State>(filter, limits)) {
  state_->link = CheckboxDefault(filter.declaration());
  filter.Apply(SliderRequest{{}, state_->link});
  if (picture.pixel_count() == 0) {
    state_->SetPicture(MakeChart(), "");
  } else {
    state_->SetPicture(picture, std::filesystem::path(picture_name).filename().string());
  }
  state_->server.set_payload_max_length(upload_limit);
  state_->upload_limit = upload_limit;
  // Answers go out at once: with Nagle's algorithm a small answer written
  // in two parts waits for the client's delayed acknowledgement (40 ms).
  state_->server.set_tcp_nodelay(true);
  state_->Routes();
}

PreviewServer::~PreviewServer() = default;

std::int32_t PreviewServer::Bind(const std::string& address, std::int32_t port) {
  if (IsLoopbackAddress(address)) {
    state_->server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
      if (IsLoopbackHost(request.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
      SendError(response, 403, "this page answers to localhost only");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  const std::string host =
      address.starts_with('[') && address.ends_with(']') ? address.substr(1, address.size() - 2) : address;
  if (port == 0) {
    const int bound = state_->server.bind_to_any_port(host);
    if (bound < 0) throw PreviewError("cannot listen on " + address + ": no free port");
    return bound;
  }
  if (!state_->server.bind_to_port(host, port)) {
    throw PreviewError("cannot listen on " + address + ":" + std::to_string(port) +
                       " (in use, or not this machine's address); --port 0 picks a free port");
  }
  return port;
}

void PreviewServer::Run() { state_->server.listen_after_bind(); }

void PreviewServer::Stop() { state_->server.stop(); }

} // namespace kestrune::preview
