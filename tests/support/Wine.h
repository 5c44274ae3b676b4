#pragma once
// Whether the Windows test runs under wine, for the few places where wine's
// system libraries do less than Windows' own (named in each test that asks).
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as asio's users need
#include <windows.h>
#endif

namespace nxr::test {

inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace nxr::test
