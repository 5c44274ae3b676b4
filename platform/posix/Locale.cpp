#include "platform/Locale.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

namespace nxr::platform {

char UserDecimalSeparator() {
  // A locale object of its own: the process locale (and other threads' use of
  // it) stays untouched.
  locale_t loc = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return '.';
  const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
  char c = (radix != nullptr && radix[0] != '\0') ? radix[0] : '.';
  ::freelocale(loc);
  return c;
}

std::tm LocalTimeOf(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace nxr::platform
