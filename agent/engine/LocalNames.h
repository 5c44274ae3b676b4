#pragma once
// Local names of remote documents and the paths of their checksum files.
//
// The local name of an address is its last component: every "/" counts as
// "\", and the text after the last "\" or ":" is the name. Nothing else is
// stripped, so a query string stays part of the name.
//
// A name that could leave its folder or name no file of it is refused: an
// empty name, "." or "..", one made only of dots and blanks (Windows drops
// trailing dots and blanks, so "..." would name the folder), and one holding
// a control character (a zero byte included). A refused name fails the
// update or part it belongs to; nothing is written or deleted for it.
#include <optional>
#include <string>
#include <string_view>

namespace nxr::engine {

// The local name (UTF-8, as the address), or nullopt when it is refused.
std::optional<std::string> LocalNameFromUrl(std::string_view url);
// True when a bare name passes the rule above and holds no "/", "\" or ":".
bool IsSafeLocalName(std::string_view name);

// folder (ending with a delimiter) + the native form of a safe name.
std::string PathInFolder(const std::string& folder, std::string_view utf8Name);

// The checksum path of a part document: the first ".xml" of its file name
// (letters in any case) becomes ".md5". Only the name is searched, so a
// folder with ".xml" in its name never sends the checksum file elsewhere; a
// name without ".xml" gets ".md5" appended, so the checksum file never
// overwrites the part.
std::string PartChecksumPathOf(std::string_view path);
// The checksum path of an assembled update: the path followed by ".md5".
std::string UpdateChecksumPathOf(std::string_view path);

}  // namespace nxr::engine
