// The words of the logs for how a request ended; the same on both systems.
#include "platform/HttpClient.h"

namespace nxr::platform {

std::string HttpFailureText(const HttpResponse& r) {
  const char* kind = "";
  switch (r.Kind()) {
    case HttpFailure::None: return {};
    case HttpFailure::Status: return "HTTP status " + std::to_string(r.StatusCode);
    case HttpFailure::NotResolved: kind = "host name not resolved"; break;
    case HttpFailure::Refused: kind = "connection refused"; break;
    case HttpFailure::TimedOut: kind = "timed out"; break;
    case HttpFailure::NoAnswer: kind = "no answer"; break;
    case HttpFailure::OverLimit: kind = "response over the size limit"; break;
    case HttpFailure::Certificate: kind = "certificate refused"; break;
    case HttpFailure::Cancelled: kind = "cancelled"; break;
    case HttpFailure::Failed: kind = "failed"; break;
  }
  std::string text = kind;
  // The library's words, unless they say no more than the kind.
  if (!r.Error.empty() && r.Error != text && r.Kind() != HttpFailure::OverLimit && r.Kind() != HttpFailure::Cancelled)
    text += " (" + r.Error + ")";
  return text;
}

std::string HttpRouteText(const HttpSettings& s) {
  if (s.SystemProxy) return "through the system's proxy settings";
  if (s.ProxyHost.empty()) return "direct";
  return "through proxy " + s.ProxyHost + ":" + s.ProxyPort;
}

}  // namespace nxr::platform
