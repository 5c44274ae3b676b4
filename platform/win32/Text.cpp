#include "platform/Text.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace win32 {

std::wstring Widen(std::string_view text, UINT codePage) {
  if (text.empty()) return std::wstring();
  const int inLen = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(codePage, 0, text.data(), inLen, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), inLen, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text, UINT codePage) {
  if (text.empty()) return std::string();
  const int inLen = static_cast<int>(text.size());
  // No look-alike replacements: a fullwidth solidus must never become a path
  // delimiter. A character the code page lacks becomes the default character.
  const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = ::WideCharToMultiByte(codePage, flags, text.data(), inLen, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, flags, text.data(), inLen, out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  std::string out = Narrow(text, CP_UTF8);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace win32

// The ANSI code page of the installations' systems is Windows-1251, which is
// also the encoding of the wire: native and wire text are the same bytes there.
std::string NativeFromUtf8(std::string_view utf8) {
  return win32::Narrow(win32::Widen(utf8, CP_UTF8), CP_ACP);
}
std::string Utf8FromNative(std::string_view native) {
  return win32::Narrow(win32::Widen(native, CP_ACP), CP_UTF8);
}
std::string NativeFromWire(std::string_view cp1251) { return std::string(cp1251); }
std::string WireFromNative(std::string_view native) { return std::string(native); }
// Native text is already in the code page; a name the system could not give in
// it is marked by ListDirectory (DirEntry::nameExact) rather than here.
std::optional<std::string> WireFromNativeExact(std::string_view native) { return std::string(native); }

}  // namespace nxr::platform
