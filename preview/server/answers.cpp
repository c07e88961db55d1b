#include "preview/server/answers.h"

#include <utility>
#include <variant>

namespace kestrune::preview {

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
    std::visit([&, &name = name](const auto& v) { json[name] = v; }, value);
  }
  json["message"] = message;
  return json;
}

void SendRefusal(httplib::Response& response, const Refusal& refusal) {
  SendJson(response, RefusalJson(refusal, refusal.what()), refusal.status());
}

void SendException(httplib::Response& response, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const Refusal& refusal) {
    SendRefusal(response, refusal);
  } catch (const Error& failure) {
    SendJson(response, RefusalJson(failure, failure.what()), 500);
  } catch (const UsageError& failure) {
    SendJson(response, RefusalJson(failure, failure.what()), 500);
  } catch (const std::exception& failure) {
    SendJson(response, RefusalJson(CodedFailure(kUnclassifiedError, {}), failure.what()), 500);
  } catch (...) {
    SendJson(response, RefusalJson(CodedFailure(kUnclassifiedError, {}), "internal error"), 500);
  }
}

} // namespace kestrune::preview
