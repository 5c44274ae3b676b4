#pragma once
// Local names of remote documents and the paths of their checksum files.
//
// The local name of an address is its last component: every "/" counts as
// "\", and the text after the last "\" or ":" is the name. Nothing else is
// stripped, so a query string stays part of the name.
//
// A name that could leave its folder, name no file of it, or reach a file
// the agent keeps for itself is refused:
//  - an empty name, one holding a control character (a zero byte included),
//    "/", "\" or ":";
//  - one ending in a dot or a blank (Windows drops them, so "..." names the
//    folder and "a.dat." another file), which also refuses "." and "..";
//  - a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
//    without an extension);
//  - the agent's own files in the upgrades folder, letters in any case:
//    "dbstate.xml", "downloadstate.log", "upgradecomm.log",
//    "downloadcomm.log", "passoutcome.log"; a name ending in ".md5" or ".tmp" (the checksum and
//    assembly files of another update or part); a name holding "~" and a
//    digit (the short alias form, which may name one of those files).
// The same rule holds on every platform. A refused name fails the update or
// part it belongs to; nothing is written or deleted for it.
//
// The rule is applied to the name the file system will see: on Windows the
// name is converted to the ANSI code page, and a name the code page cannot
// carry exactly (a character replaced by a default or a look-alike such as
// a fullwidth "．" or "＼" that becomes "." or "\") is refused too.
#include <optional>
#include <string>
#include <string_view>

namespace nxr::engine {

// The local name (UTF-8, as the address), or nullopt when it is refused.
std::optional<std::string> LocalNameFromUrl(std::string_view url);
// True when a bare name passes the rule above.
bool IsSafeLocalName(std::string_view name);

// The native form of a UTF-8 name; nullopt when the name is refused, when
// the native code page cannot carry it unchanged, or when its native form is
// refused.
std::optional<std::string> NativeLocalName(std::string_view utf8Name);
// folder (ending with a delimiter) + NativeLocalName(utf8Name); nullopt when
// the name is refused.
std::optional<std::string> PathInFolder(const std::string& folder, std::string_view utf8Name);

// The checksum path of a part document: the first ".xml" of its file name
// (letters in any case) becomes ".md5". Only the name is searched, so a
// folder with ".xml" in its name never sends the checksum file elsewhere; a
// name without ".xml" gets ".md5" appended, so the checksum file never
// overwrites the part.
std::string PartChecksumPathOf(std::string_view path);
// The checksum path of an assembled update: the path followed by ".md5".
std::string UpdateChecksumPathOf(std::string_view path);

}  // namespace nxr::engine
