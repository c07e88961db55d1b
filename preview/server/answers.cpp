/*
 * Shapes the server's HTTP answers: JSON bodies marked no-store, refusals as {"error", params,
 * "message"} objects, an HTML page in Japanese or English for a browser that arrives without the
 * run's secret, and a catch-all for exceptions that escape a handler. A Refusal keeps its own
 * status, and every other failure is answered with 500.
 */
#include "preview/server/answers.h"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrune::preview {

// An indent of -1 puts the whole JSON on one line, and ensure_ascii false leaves UTF-8 text
// unescaped.
std::string JsonText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

void SendJson(httplib::Response& response, const Json& json, int status) {
  SendJsonText(response, JsonText(json), status);
}

void SendJsonText(httplib::Response& response, const std::string& text, int status) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(text, "application/json; charset=utf-8");
}

Json RefusalJson(const CodedFailure& failure, const std::string& message) {
  Json json{{"error", failure.code()}};
  for (const auto& [name, value] : failure.params()) {
    // Visiting assigns whichever alternative the variant holds, so a number stays a JSON number.
    // Because Json is ordered_json, the keys come out as "error", then the parameters, then
    // "message".
    std::visit([&, &name = name](const auto& v) { json[name] = v; }, value);
  }
  json["message"] = message;
  return json;
}

void SendRefusal(httplib::Response& response, const Refusal& refusal) {
  SendJson(response, RefusalJson(refusal, refusal.what()), refusal.status());
}

bool IsPageNavigation(const httplib::Request& request) {
  // Paths under /api/ are always answered in JSON, even when a browser opens them.
  if (request.method != "GET" || request.path.starts_with("/api/")) return false;
  const std::string mode = request.get_header_value("Sec-Fetch-Mode");
  // When a browser sends Sec-Fetch-Mode, that header alone decides; the Accept test is used only
  // when it is absent.
  if (!mode.empty()) return mode == "navigate";
  return request.get_header_value("Accept").find("text/html") != std::string::npos;
}

bool PrefersJapanese(const std::string& accept_language) {
  // Entries "tag;q=weight" separated by commas; a missing weight is 1.
  double japanese = -1;
  double english = -1;
  bool japanese_first = false;
  std::string_view rest = accept_language;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    while (entry.starts_with(' ')) entry.remove_prefix(1);
    const std::size_t semicolon = entry.find(';');
    std::string_view tag = entry.substr(0, semicolon);
    while (tag.ends_with(' ')) tag.remove_suffix(1);
    double weight = 1;
    if (semicolon != std::string_view::npos) {
      const std::size_t q = entry.find("q=", semicolon);
      // strtod stops at the first character that is not part of a number, so an unreadable weight
      // counts as 0.
      if (q != std::string_view::npos) weight = std::strtod(std::string(entry.substr(q + 2)).c_str(), nullptr);
    }
    const auto is = [&](std::string_view language) {
      // OR-ing with 0x20 lowers an ASCII letter, so "JA", "ja" and "ja-JP" match, while "jav" does
      // not.
      return tag.size() >= 2 && (tag[0] | 0x20) == language[0] && (tag[1] | 0x20) == language[1] &&
             (tag.size() == 2 || tag[2] == '-');
    };
    if (is("ja") && weight > japanese) {
      // This records that Japanese came before any English entry, which decides a tie: "ja,en"
      // gives Japanese and "en,ja" gives English.
      if (english < 0) japanese_first = true;
      japanese = weight;
    } else if (is("en") && weight > english) {
      english = weight;
    }
  }
  // A Japanese weight of 0, as in "ja;q=0,en", or no Japanese entry at all, means English.
  if (japanese <= 0) return false;
  return japanese > english || (japanese == english && japanese_first);
}

namespace {

// `text` with &, <, >, " as character references.
std::string HtmlText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

} // namespace

void SendSecretPage(const httplib::Request& request, httplib::Response& response, const Refusal& refusal) {
  const bool japanese = PrefersJapanese(request.get_header_value("Accept-Language"));
  // The Host header comes from the request, so it is HTML-escaped along with the rest of the
  // address.
  const std::string address = HtmlText("http://" + request.get_header_value("Host") + "/?token=");
  std::string page = "<!doctype html>\n<html lang=\"" + std::string(japanese ? "ja" : "en") +
                     "\">\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                     "<style>body{font:16px/1.6 system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em}"
                     "code{background:#eee;padding:0 .2em;overflow-wrap:anywhere}</style>\n";
  if (japanese) {
    page += "<title>kestrune-preview: 表示されたアドレスを開いてください</title>\n<h1 id=\"secret-title\">";
    page += refusal.code() == "wrong_secret" ? "このアドレスは今回の起動のものではありません"
                                             : "このページを開くには今回のアドレスが必要です";
    page +=
        "</h1>\n<p id=\"secret-why\">kestrune-preview は起動のたびに新しい合言葉をアドレスに入れます。"
        "起動し直したあとは、前のアドレスやタブは使えません。</p>\n"
        "<p id=\"secret-where\">kestrune-preview を実行している端末 (起動したターミナル) に表示された、<code>" +
        address + "</code> で始まるアドレスを開いてください。</p>\n";
  } else {
    page += "<title>kestrune-preview: open the address it printed</title>\n<h1 id=\"secret-title\">";
    page +=
        refusal.code() == "wrong_secret" ? "This is not the address of this run" : "This page needs this run's address";
    page +=
        "</h1>\n<p id=\"secret-why\">Each time kestrune-preview starts, its address holds a new secret: "
        "after a restart the old address and tabs no longer work.</p>\n"
        "<p id=\"secret-where\">Open the address kestrune-preview printed in the terminal where it runs: "
        "it starts with <code>" +
        address + "</code>.</p>\n";
  }
  response.status = refusal.status();
  response.set_header("Cache-Control", "no-store");
  response.set_header("Content-Language", japanese ? "ja" : "en");
  // Vary lists the headers that chose the language and the choice between HTML and JSON, so a
  // cache keeps the answers apart.
  response.set_header("Vary", "Accept-Language, Sec-Fetch-Mode, Accept");
  response.set_content(page, "text/html; charset=utf-8");
}

void SendException(httplib::Response& response, std::exception_ptr error) {
  // Rethrowing lets the catch clauses sort the failure by type. Refusal derives from Error, so it
  // must be caught first to keep its own status.
  try {
    std::rethrow_exception(std::move(error));
  } catch (const Refusal& refusal) {
    SendRefusal(response, refusal);
  } catch (const Error& failure) {
    SendJson(response, RefusalJson(failure, failure.what()), 500);
  } catch (const UsageError& failure) {
    SendJson(response, RefusalJson(failure, failure.what()), 500);
  } catch (const std::exception& failure) {
    // Exceptions that carry no code get kUnclassifiedError with no parameters, and anything not
    // derived from std::exception gets a fixed message.
    SendJson(response, RefusalJson(CodedFailure(kUnclassifiedError, {}), failure.what()), 500);
  } catch (...) {
    SendJson(response, RefusalJson(CodedFailure(kUnclassifiedError, {}), "internal error"), 500);
  }
}

} // namespace kestrune::preview
