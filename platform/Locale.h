#pragma once
// Facts of the user's locale that texts shown to the user depend on. Reading
// them never changes the locale of the process.
#include <ctime>

namespace nxr::platform {

// The decimal separator of the user's number format (Windows: the user
// default locale's LOCALE_SDECIMAL; Linux: LC_NUMERIC of the environment).
// '.' when the system cannot tell; a multi-byte separator yields its first byte.
char UserDecimalSeparator();

// Broken-down local time of t in the user's time zone (thread-safe).
std::tm LocalTimeOf(std::time_t t);

}  // namespace nxr::platform
