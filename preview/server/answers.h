// The server's answers in JSON, and its refusals: each a stable code with
// named parameters beside an English message, which the page words in its
// own language from the code and parameters alone:
//   {"error": "<code>", "<param>": <value>, ..., "message": "<English>"}
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>

#include "errors/error.h"

namespace kestrune::preview {

using Json = nlohmann::ordered_json;

// JSON text of `json`; bytes that are not UTF-8 (a file name given on the
// command line may hold any) become U+FFFD rather than failing the answer.
std::string JsonText(const Json& json);

void SendJson(httplib::Response& response, const Json& json, int status = 200);
// The same with the JSON already written out as `text`.
void SendJsonText(httplib::Response& response, const std::string& text, int status = 200);

// A request refused: the HTTP status it is answered with, its code,
// parameters and message.
class Refusal : public Error {
 public:
  Refusal(int status, std::string code, ErrorParams params, const std::string& message)
      : Error(std::move(code), std::move(params), message), status_(status) {}
  // A failure met while serving, answered with `status`: its code,
  // parameters and message as they are.
  template <typename Failure>
  static Refusal Of(int status, const Failure& failure) {
    return Refusal(status, failure.code(), failure.params(), failure.what());
  }
  int status() const { return status_; }

 private:
  int status_;
};

// The refusal's JSON (above).
Json RefusalJson(const CodedFailure& failure, const std::string& message);

// Answers with the refusal.
void SendRefusal(httplib::Response& response, const Refusal& refusal);

// Runs `answer`, which fills `response` or throws a Refusal, which is then
// sent instead.
template <typename Answer>
void Answering(httplib::Response& response, Answer&& answer) {
  try {
    answer();
  } catch (const Refusal& refusal) {
    SendRefusal(response, refusal);
  }
}

// Whether a request is a browser opening a page (a top-level navigation):
// a GET outside /api/ with Sec-Fetch-Mode "navigate", or, from a browser
// that sends no Sec-Fetch-Mode, accepting text/html. Other requests (the
// page's own, API clients) are answered in JSON.
bool IsPageNavigation(const httplib::Request& request);

// Whether an Accept-Language header prefers Japanese to English: the
// language of the highest weight among "ja" and "en" (and their regional
// forms), the first given on a tie; English when it names neither.
bool PrefersJapanese(const std::string& accept_language);

// The refusal of a browser opening the page without this run's secret
// (`code` no_secret or wrong_secret), as an HTML page in one language, the
// one `request` prefers: the address has changed when kestrune-preview is
// started again, and the terminal where it runs shows the new one.
void SendSecretPage(const httplib::Request& request, httplib::Response& response, const Refusal& refusal);

// The answer to a request whose handler failed unexpectedly: 500 with the
// failure's code (an Error's own, else "failed").
void SendException(httplib::Response& response, std::exception_ptr error);

} // namespace kestrune::preview
