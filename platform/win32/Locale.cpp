#include "platform/Locale.h"

#include <time.h>

#include "platform/win32/Win32.h"

namespace nxr::platform {

char UserDecimalSeparator() {
  char buf[8] = {};
  if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, sizeof buf) <= 1 || buf[0] == '\0')
    return '.';
  return buf[0];
}

std::tm LocalTimeOf(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

}  // namespace nxr::platform
