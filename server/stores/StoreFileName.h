#pragma once
// Turning a name that came from a client into a path inside a store's folder.
//
// Clients name profiles and data files by their bare names. A name that could
// address anything but a file directly inside the folder is refused, never
// passed to the file system:
//  - empty, or made only of dots and spaces ("." and ".." included: Windows
//    drops trailing dots and spaces, so ".. " would mean the parent);
//  - holding '/', '\\', ':' (drive or alternate stream) or a zero byte;
//  - a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
//    without an extension), which names a device rather than a file there.
// The same rule holds on every platform, so a name that a Windows server
// refuses is refused by a Linux server too.
#include <optional>
#include <string>
#include <string_view>

namespace nxr::server {

// True when the Windows-1251 wire name addresses a file directly in a folder.
bool IsPlainFileName(std::string_view wireName);

// The native path <folder><name><suffix>, name and suffix converted from
// wire text; nullopt when the folder is empty (no folder configured) or the
// name is refused by IsPlainFileName.
std::optional<std::string> PathInFolder(const std::string& folder, std::string_view wireName,
                                        std::string_view wireSuffix = {});

// The folder with the path delimiter appended when it lacks one; empty stays empty.
std::string WithTrailingDelimiter(std::string folder);

// True when the native file name ends with the ASCII suffix, letter case ignored
// (the "*.ext" match of the folder listings).
bool EndsWithIgnoreCase(std::string_view name, std::string_view asciiSuffix);

}  // namespace nxr::server
