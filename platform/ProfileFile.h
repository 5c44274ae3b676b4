#pragma once
// INI ("profile") files with the semantics of the Windows profile functions:
// sections in brackets, "key=value" lines, section and key names matched
// without regard to letter case, blanks around names and values ignored,
// a value in matching quotes loses them. Values are raw bytes: nothing is
// re-encoded. Paths are native. Every call opens and closes the file.
#include <optional>
#include <string>
#include <vector>

namespace nxr::platform {

// nullopt when the file, the section or the key is missing.
std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key);
// Creates the file (not its folder) and the section when missing. False on failure.
bool WriteProfileValue(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value);
std::vector<std::string> ReadProfileSections(const std::string& path);
std::vector<std::string> ReadProfileKeys(const std::string& path, const std::string& section);

}  // namespace nxr::platform
