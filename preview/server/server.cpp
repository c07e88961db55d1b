#include "preview/server/server.h"

#include <httplib.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <thread>

#include "host/slider_layout.h"
#include "module_runner/slider_request.h"
#include "preview/common/chart.h"
#include "preview/common/safe_file_name.h"
#include "preview/server/answers.h"
#include "preview/server/clip_export.h"
#include "preview/server/guarded_http.h"
#include "preview/server/page_assets.h"
#include "preview/server/request_guard.h"
#include "preview/server/shown_clip.h"
#include "preview/server/shown_picture.h"
#include "preview/server/uploads.h"

namespace kestrune::preview {

using runner::SliderRequest;

namespace {

constexpr char kTokenHeader[] = "X-Kestrune-Token";

// The side a playback frame may ask for at most.
constexpr std::int32_t kMaxPlaybackSide = 8192;

template <typename Int>
bool ParseInt(const std::string& text, Int& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

// The checkbox's value, "0" or "1"; false when it is neither.
bool ParseBox(const std::string& text, bool& ticked) {
  if (text != "0" && text != "1") return false;
  ticked = text == "1";
  return true;
}

// A request's parameter `name` as a whole number, else Refusal 400 with
// `code`, `params` and `message`.
template <typename Int>
Int IntParam(const httplib::Request& request, const char* name, const char* code, const ErrorParams& params,
             const std::string& message) {
  Int value{};
  if (!ParseInt(request.get_param_value(name), value)) throw Refusal(400, code, params, message);
  return value;
}

// values=v0,...,v8 in slider order, each a whole number.
bool ParseSliderValues(const std::string& values, SliderRequest& given) {
  std::size_t count = 0;
  for (std::size_t at = 0; at <= values.size(); ++count) {
    const std::size_t end = std::min(values.find(',', at), values.size());
    std::int32_t value = 0;
    if (count >= given.values.size() || !ParseInt(values.substr(at, end - at), value)) return false;
    given.values[count] = value;
    at = end + 1;
  }
  return count == given.values.size();
}

// Frees what pictures left behind when it ends: freed pictures go back to
// the system, not to idle arenas.
struct Trim {
  ~Trim() { malloc_trim(0); }
};

} // namespace

// The server's parts: who may ask (the secret, the hosts), the uploads,
// the picture and settings shown, the clip, the export. Each part keeps its
// own lock (see each header); the clip's is taken before the picture's,
// and the export's and the uploads' are never held while another is taken.
struct PreviewServer::State {
  ModuleFilter& filter;
  DecodeLimits limits;
  GuardedHttpServer server;
  const std::string token = NewSessionToken();
  // Set by Bind, before Run; read by the requests.
  std::string cookie_name = "kestrune";
  std::unique_ptr<HostNames> hosts;
  std::atomic<bool> stop_asked{false};
  std::atomic<bool> run_started{false};
  std::atomic<bool> run_ended{false};

  Uploads uploads;
  ShownPicture picture;
  ShownClip clip;       // its files live in the uploads' private folder, so it ends before them
  ClipExport exporting; // its thread reads the clip's file, so it ends first

  State(ModuleFilter& f, const DecodeLimits& l, std::size_t upload_limit, std::size_t memory_budget)
      : filter(f),
        limits(l),
        uploads(upload_limit, memory_budget),
        picture(f),
        clip(uploads.budget()),
        exporting(l, uploads.budget()) {}

  void Routes();
  httplib::Server::HandlerResponse Admit(const httplib::Request& request, httplib::Response& response);

  // The routes, one handler each.
  void PostSlider(const httplib::Request& request, httplib::Response& response);
  void PostLink(const httplib::Request& request, httplib::Response& response);
  void PostSettings(const httplib::Request& request, httplib::Response& response);
  void PostPicture(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& read_body);
  void PostClip(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& read_body);
  void PostSeek(const httplib::Request& request, httplib::Response& response);
  void GetClipFrame(const httplib::Request& request, httplib::Response& response);
  void GetClipOriginal(const httplib::Request& request, httplib::Response& response);
};

// A slider move: a slider index and a whole value, checked against its
// declared range by the picture's settings.
void PreviewServer::State::PostSlider(const httplib::Request& request, httplib::Response& response) {
  const std::string message = "a slider move needs index 0.." + std::to_string(kSliderCount - 1) + " and a whole value";
  const ErrorParams params{{"last_index", kSliderCount - 1}};
  const auto index = IntParam<std::int32_t>(request, "index", "bad_slider_move", params, message);
  const auto value = IntParam<std::int32_t>(request, "value", "bad_slider_move", params, message);
  if (index < 0 || index >= kSliderCount) throw Refusal(400, "bad_slider_move", params, message);
  picture.Move(index, value, response);
}

void PreviewServer::State::PostLink(const httplib::Request& request, httplib::Response& response) {
  bool link = false;
  if (!ParseBox(request.get_param_value("value"), link)) {
    throw Refusal(400, "bad_checkbox", {}, "the checkbox is 0 or 1");
  }
  picture.Link(link, response);
}

// Every setting at once, as given (a restored state: undo, a preset, the
// defaults): values=v0,...,v8 in slider order, each inside its declared
// range, and link=0|1.
void PreviewServer::State::PostSettings(const httplib::Request& request, httplib::Response& response) {
  SliderRequest given;
  bool link = false;
  if (!ParseSliderValues(request.get_param_value("values"), given) ||
      !ParseBox(request.get_param_value("link"), link)) {
    throw Refusal(
        400, "bad_settings", {{"last_index", kSliderCount - 1}},
        "settings need values=v0,...,v" + std::to_string(kSliderCount - 1) + " (whole numbers) and link=0 or 1");
  }
  picture.SetAll(given, link, response);
}

// A picture from the page (uploads.h); it closes the clip shown.
void PreviewServer::State::PostPicture(const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& read_body) {
  const Trim trim;
  const std::string name = SafeFileName(request.get_param_value("name"));
  ArrivedPicture arrived = uploads.ReceivePicture(request, read_body, name, limits);
  clip.ShowPicture(std::move(arrived.image), name, picture, response);
}

// A clip from the page (uploads.h), shown at its frame 0; the answer is the
// state, as for a picture.
void PreviewServer::State::PostClip(const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& read_body) {
  const std::string name = SafeFileName(request.get_param_value("name"));
  std::shared_ptr<TemporaryFile> file = uploads.ReceiveClip(request, read_body, name);
  OpenedClip opened;
  try {
    opened =
        ShownClip::Open(file->path, name, file, limits, uploads.max_pixels(), uploads.budget(), kPageBytesPerPixel);
  } catch (const Refusal&) {
    throw;
  } catch (const Error& error) {
    if (error.code() == video::kClipNeedsMoreMemory || error.code() == video::kClipIndexTooLarge) {
      // Refused by the clip's memory: its code and parameters, named as the page knows it.
      ErrorParams params = error.params();
      for (auto& [key, value] : params) {
        if (key == "name") value = name;
      }
      std::string message = error.what();
      if (message.starts_with(file->path)) message.replace(0, file->path.size(), name);
      throw Refusal(413, error.code(), params, message);
    }
    // The reader names the private file; the page knows the clip by its name.
    const std::string message = error.what();
    const std::size_t colon = message.find(": ");
    const std::string detail = colon == std::string::npos ? message : message.substr(colon + 2);
    throw Refusal(400, "unreadable_clip", {{"name", name}, {"detail", detail}}, name + ": " + detail);
  } catch (const std::bad_alloc&) {
    throw Refusal(400, "out_of_memory", {{"name", name}}, name + ": not enough memory for this clip");
  }
  clip.Show(std::move(opened), picture, &response);
}

// A seek: frame=n (0 <= n < frames) of the clip becomes the picture.
void PreviewServer::State::PostSeek(const httplib::Request& request, httplib::Response& response) {
  const auto frame = IntParam<std::int64_t>(request, "frame", "bad_seek", {}, "a seek needs frame=<a whole number>");
  clip.Seek(frame, picture, response);
}

// A frame for playback: frame=n scaled down to fit width x height
// (1..kMaxPlaybackSide each).
void PreviewServer::State::GetClipFrame(const httplib::Request& request, httplib::Response& response) {
  const std::string message =
      "a playback frame needs frame=<a whole number>, width and height=1.." + std::to_string(kMaxPlaybackSide);
  const ErrorParams params{{"max_side", kMaxPlaybackSide}};
  const auto frame = IntParam<std::int64_t>(request, "frame", "bad_playback_frame", params, message);
  const auto width = IntParam<std::int32_t>(request, "width", "bad_playback_frame", params, message);
  const auto height = IntParam<std::int32_t>(request, "height", "bad_playback_frame", params, message);
  if (width < 1 || height < 1 || width > kMaxPlaybackSide || height > kMaxPlaybackSide) {
    throw Refusal(400, "bad_playback_frame", params, message);
  }
  clip.SendPlaybackFrame(frame, width, height, picture, response);
}

// A frame unfiltered at full size, ahead of a step to it: frame=n.
void PreviewServer::State::GetClipOriginal(const httplib::Request& request, httplib::Response& response) {
  const auto frame = IntParam<std::int64_t>(request, "frame", "bad_seek", {}, "a seek needs frame=<a whole number>");
  clip.SendFrameOriginal(frame, response);
}

void PreviewServer::State::Routes() {
  using Request = httplib::Request;
  using Response = httplib::Response;
  using Reader = httplib::ContentReader;
  // Every route answers a Refusal it meets with its code (answers.h).
  const auto plain = [this](void (State::*route)(const Request&, Response&)) {
    return [this, route](const Request& q, Response& r) { Answering(r, [&] { (this->*route)(q, r); }); };
  };
  const auto with_body = [this](void (State::*route)(const Request&, Response&, const Reader&)) {
    return [this, route](const Request& q, Response& r, const Reader& c) {
      Answering(r, [&] { (this->*route)(q, r, c); });
    };
  };
  const auto answer = [](auto&& respond) {
    return [respond](const Request&, Response& r) { Answering(r, [&] { respond(r); }); };
  };
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    server.Get(std::string(asset.path), [&asset](const Request&, Response& r) {
      r.set_header("Cache-Control", "no-store");
      r.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
    });
  }
  server.Get("/api/declaration",
             answer([this](Response& r) { SendJson(r, picture.DeclarationJson(uploads.upload_limit())); }));
  server.Get("/api/state", answer([this](Response& r) { picture.SendState(r); }));
  server.Get("/api/frame", answer([this](Response& r) { picture.SendFrame(r); }));
  server.Post("/api/slider", plain(&State::PostSlider));
  server.Post("/api/link", plain(&State::PostLink));
  server.Post("/api/settings", plain(&State::PostSettings));
  server.Post("/api/picture", with_body(&State::PostPicture));
  server.Post("/api/chart", answer([this](Response& r) { clip.ShowPicture(MakeChart(), "", picture, r); }));
  server.Get("/api/original.rgba", answer([this](Response& r) { picture.SendOriginal(r); }));
  server.Get("/api/filtered.png", answer([this](Response& r) { picture.SendFilteredPng(r); }));
  server.Get("/api/curves.png", answer([this](Response& r) { picture.SendCurvesPng(r); }));
  server.Post("/api/seek", plain(&State::PostSeek));
  server.Get("/api/clip/frame", plain(&State::GetClipFrame));
  server.Get("/api/clip/original.rgba", plain(&State::GetClipOriginal));
  server.Post("/api/clip", with_body(&State::PostClip));
  server.Post("/api/export", answer([this](Response& r) {
                exporting.Start(filter.module_path(), clip, picture);
                SendJson(r, exporting.StateJson(), 202);
              }));
  server.Post("/api/export/cancel", answer([this](Response& r) {
                exporting.Cancel();
                SendJson(r, exporting.StateJson(), 202);
              }));
  server.Get("/api/export", answer([this](Response& r) { SendJson(r, exporting.StateJson()); }));
  server.Get("/api/export/file", answer([this](Response& r) { exporting.SendFile(r); }));
  server.set_exception_handler([](const Request&, Response& r, std::exception_ptr e) { SendException(r, e); });
  server.set_pre_routing_handler([this](const Request& q, Response& r) { return Admit(q, r); });
}

// Every request, before its route and before its body is read: the Host
// one the server was started for, not made by a page of another origin,
// and carrying the secret, except for the page's script and style and for
// the page opened with the secret in its URL, which is answered with the
// cookie and sent on to the plain address.
httplib::Server::HandlerResponse PreviewServer::State::Admit(const httplib::Request& request,
                                                             httplib::Response& response) {
  const auto refuse = [&](const char* code, const std::string& message) {
    GuardedHttpServer::CloseAfterAnswer();
    SendRefusal(response, Refusal(403, code, {}, message));
    return httplib::Server::HandlerResponse::Handled;
  };
  // Without the secret: a browser opening the page is shown where to find
  // the address, in its language; other requests get the JSON refusal.
  const auto refuse_secret = [&](const char* code, const std::string& message) {
    if (!IsPageNavigation(request)) return refuse(code, message);
    GuardedHttpServer::CloseAfterAnswer();
    SendSecretPage(request, response, Refusal(403, code, {}, message));
    return httplib::Server::HandlerResponse::Handled;
  };
  const std::string host = request.get_header_value("Host");
  if (hosts == nullptr || !hosts->Allows(host))
    return refuse("wrong_host", "this page answers to the address it was started on only");
  if (FromElsewhere(request.get_header_value("Origin"), request.get_header_value("Sec-Fetch-Site"), host)) {
    return refuse("other_page", "requests made by other pages are refused");
  }
  if (request.path == "/" && request.has_param("token")) {
    if (!SameSecret(request.get_param_value("token"), token))
      return refuse_secret("wrong_secret", "this is not the address of this run");
    response.set_header("Set-Cookie", cookie_name + "=" + token + "; SameSite=Strict; HttpOnly; Path=/");
    response.set_header("Cache-Control", "no-store");
    response.set_redirect("/", 303);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (request.path != "/" && std::any_of(kPageAssets, kPageAssets + kPageAssetCount,
                                         [&](const PageAsset& asset) { return asset.path == request.path; })) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  const std::string header = request.get_header_value(kTokenHeader);
  const std::string given = header.empty() ? CookieValue(request.get_header_value("Cookie"), cookie_name) : header;
  if (!SameSecret(given, token)) {
    return refuse_secret("no_secret", "open the address kestrune-preview printed: it holds this run's secret");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

PreviewServer::PreviewServer(ModuleFilter& filter, RgbImage picture, std::string picture_name,
                             const DecodeLimits& limits, std::size_t upload_limit, std::size_t memory_budget)
    : state_(std::make_unique<State>(filter, limits, upload_limit, memory_budget)) {
  if (picture.pixel_count() == 0) {
    state_->picture.Show(MakeChart(), "", std::nullopt, nullptr);
  } else {
    state_->picture.Show(std::move(picture), std::filesystem::path(picture_name).filename().string(), std::nullopt,
                         nullptr);
    state_->picture.SetInputPath(picture_name);
  }
  state_->server.set_payload_max_length(upload_limit);
  // Answers go out at once: with Nagle's algorithm a small answer written
  // in two parts waits for the client's delayed acknowledgement (40 ms).
  state_->server.set_tcp_nodelay(true);
  state_->Routes();
}

PreviewServer::~PreviewServer() = default;

std::int32_t PreviewServer::Bind(const std::string& address, std::int32_t port) {
  const std::string host =
      address.starts_with('[') && address.ends_with(']') ? address.substr(1, address.size() - 2) : address;
  // SO_REUSEADDR alone: a port another server listens on is an error, not
  // shared (the library's default adds SO_REUSEPORT).
  state_->server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    static_cast<void>(::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes));
  });
  std::int32_t bound = port;
  if (port == 0) {
    bound = state_->server.bind_to_any_port(host);
    if (bound < 0)
      throw Error("no_free_port", {{"address", address}}, "cannot listen on " + address + ": no free port");
  } else if (!state_->server.bind_to_port(host, port)) {
    throw Error("port_taken", {{"address", address}, {"port", port}},
                "cannot listen on " + address + ":" + std::to_string(port) +
                    ": the port is taken (another server?) or the address is not this machine's; "
                    "--port 0 picks a free port");
  }
  state_->server.WidenBacklog();
  state_->hosts = std::make_unique<HostNames>(address, bound);
  // Cookies are kept per host name, not per port: each server's has its own
  // name.
  state_->cookie_name = "kestrune-" + std::to_string(bound);
  return bound;
}

void PreviewServer::OpenClip(const std::string& path) {
  OpenedClip opened = ShownClip::Open(path, std::filesystem::path(path).filename().string(), nullptr, state_->limits,
                                      state_->uploads.max_pixels(), state_->uploads.budget(), kPageBytesPerPixel);
  state_->clip.Show(std::move(opened), state_->picture, nullptr);
  state_->picture.SetInputPath(path);
}

const std::string& PreviewServer::token() const { return state_->token; }

// Stop may come before Run has begun listening, when the library's stop
// does nothing: Run does not begin once a stop is asked for, and Stop asks
// again until a Run that has begun has ended.
void PreviewServer::Run() {
  state_->run_started = true;
  if (!state_->stop_asked) state_->server.listen_after_bind();
  state_->run_ended = true;
}

void PreviewServer::Stop() {
  state_->stop_asked = true;
  while (state_->run_started && !state_->run_ended) {
    state_->server.stop();
    if (!state_->run_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace kestrune::preview
