#pragma once
// Helpers both HTTP clients share for the responses they build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "platform/HttpClient.h"

namespace nxr::platform::http {

inline constexpr const char* kOverLimitText = "response body over the size limit";

inline std::string DeadlineText(std::chrono::milliseconds timeout) {
  return "deadline: the request did not end within " + std::to_string(timeout.count()) + " ms";
}

// What an exception caught where it must not pass (a C callback, a
// request's thread, the blocking GET's boundary) says in HttpResponse::Error.
inline std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A response without a status, with its kind and the reason for diagnostics.
inline HttpResponse NoStatus(std::string why, HttpFailure kind = HttpFailure::Failed) {
  HttpResponse r;
  r.Error = std::move(why);
  r.Failure = kind;
  return r;
}

// Makes room in `body` for `need` bytes, `room` of them at once. A string's
// own growth may double its buffer (also through reserve), which for a large
// body is hundreds of megabytes the engine never uses: the body moves to a
// buffer of exactly the size asked for instead.
inline void GrowBody(std::string& body, std::uint64_t need, std::uint64_t room) {
  room = std::min<std::uint64_t>(std::max(room, need), body.max_size());
  std::string bigger;
  bigger.reserve(static_cast<std::size_t>(room));
  bigger.append(body);
  body.swap(bigger);
}

}  // namespace nxr::platform::http
