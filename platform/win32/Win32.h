#pragma once
// The Windows headers as the win32 seams include them, and small helpers they share.
// The programs use the ANSI functions throughout: texts handed to the system are
// in the ANSI code page (Windows-1251 on the installations' systems).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace nxr::platform::win32 {

// UTF-16 from text in the given code page, and back; invalid input becomes
// replacement characters, never an error.
std::wstring Widen(std::string_view text, UINT codePage);
std::string Narrow(std::wstring_view text, UINT codePage);

// The system's one-line text for an error code, in UTF-8, without the final line break.
std::string ErrorText(DWORD code);

// One entry of the event log opened as `log`: the UTF-8 text as its one string (ProgramLog).
void ReportEventText(HANDLE log, WORD type, const std::string& utf8Text);

// The running service's current status once more, with the next check point
// while a step is pending (ServiceHost); false when no service runs here.
bool ReportServiceStatusAgain();

// Owns a kernel handle; closes it unless it is null or INVALID_HANDLE_VALUE.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (Valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace nxr::platform::win32
