#pragma once
// File names that Windows gives a meaning of their own, whatever folder they
// are opened in. Programs that build paths from names received from outside
// refuse these on every platform, so that a name refused by a Windows build
// is refused by a Linux build too.
#include <string_view>

namespace nxr {

// A device name: CON, PRN, AUX, NUL, COM1-COM9 or LPT1-LPT9, letters in any
// case, alone or followed by an extension or by blanks ("nul.txt", "COM1 ");
// opening it reaches the device rather than a file of the folder.
bool IsWindowsDeviceName(std::string_view name);

// A name ending in a dot or a blank: Windows drops them when it opens the
// file, so the name reaches another file than the one it spells ("a.dat."
// is "a.dat", "..." is the folder itself).
bool EndsInDotOrBlank(std::string_view name);

}  // namespace nxr
