#pragma once
// The documents of an update site, as every reader of them must take them:
// the agents' downloaders, the publisher's verify and the publisher when it
// merges into an existing manifest. SiteReader.h reads by these rules and
// SiteWriter.h writes by them; nothing else should spell these names.
//
// Manifest
//   <root>                           the first element child of the document
//     <Updates>                      named exactly so; the first child element
//                                    of <root> of that name counts
//       <update state=.. id=.. .../> one entry per ELEMENT child of <Updates>,
//                                    whatever its name (writers write
//                                    "update"); text, comments and other
//                                    non-element nodes are no entries
// Element and attribute names are compared exactly (letters in their case):
// <Root>, <updates> or <UPDATES> hold no list, and a document without the
// list offers nothing (it is not an error). An <update> anywhere but directly
// in the first <Updates> of <root> is no entry. An attribute written twice
// counts by its first occurrence.
//
// Entry attributes (absent: the default in brackets)
//   state    integer (-1). Entries whose state is not kOfferedState are
//            skipped unless the agent is set to ignore the state. The state is
//            read first, so a state that does not convert stops the reading
//            even for an entry that would be skipped.
//   id       integer (-1)
//   date     dd.mm.yyyy, perhaps with a time (DateTime.h ParseUpdDate);
//            absent: none; any other text does not convert
//   descr, file, access, inparts   texts (empty)
//   md5      text; blanks and control characters at both ends dropped
//   updver   integer (kDefaultUpdVer); a value that does not convert is
//            ignored, not an error: "2x" counts as absent
//   listsize/listhash, filesize/filehash   the bindings (TSignedManifest.h);
//            a pair with either half absent or out of its form is no binding
// An entry without inparts is never fetched (OffersPartsList).
//
// Parts list
//   <root>                            as above
//     <update>                        named exactly so, the first one
//       <part id=.. file=.. size=.. md5=.. docsize=.. dochash=../>
//                                     one part per ELEMENT child, any name
// A document without <root><update> names no part (the update fails).
// Part attributes: id integer (-1), file text (empty), size integer (-1;
// for progress only), md5 text trimmed as above, docsize/dochash the binding.
//
// Numbers (state, id, size)
//   Decimal, or hexadecimal after "$" or "0x"; a sign and blanks at both ends
//   are allowed (TextUtil.h ParseInt64); ids and states must fit 32 bits.
//   Anything else does not convert: reading stops at that entry with an
//   error, and the entries before it stand (SiteReader.h). An agent acts on
//   the entries before it; verify refuses the document.
//
// Assembly
//   Parts are joined in ascending id; parts of equal id in the order of the
//   list (OrderForAssembly). updver below kFirstUpdVerWithTextPerPart: the
//   texts of all parts form one base64 text; from it on, each part's text is
//   a base64 text of its own (PartTextsJoined).
#include <algorithm>
#include <cstdint>
#include <string_view>

namespace nxr::engine {

// Elements.
inline constexpr const char* kSiteRootElement = "root";
inline constexpr const char* kManifestListElement = "Updates";
inline constexpr const char* kManifestEntryElement = "update";  // what writers write; readers take any name
inline constexpr const char* kPartsListElement = "update";
inline constexpr const char* kPartEntryElement = "part";        // as above

// Manifest entry attributes.
inline constexpr const char* kAttrState = "state";
inline constexpr const char* kAttrId = "id";
inline constexpr const char* kAttrDate = "date";
inline constexpr const char* kAttrDescr = "descr";
inline constexpr const char* kAttrFile = "file";
inline constexpr const char* kAttrMd5 = "md5";
inline constexpr const char* kAttrAccess = "access";
inline constexpr const char* kAttrInParts = "inparts";
inline constexpr const char* kAttrUpdVer = "updver";
inline constexpr const char* kAttrListSize = "listsize";
inline constexpr const char* kAttrListHash = "listhash";
inline constexpr const char* kAttrFileSize = "filesize";
inline constexpr const char* kAttrFileHash = "filehash";
// Part entry attributes (also id, file, md5).
inline constexpr const char* kAttrSize = "size";
inline constexpr const char* kAttrDocSize = "docsize";
inline constexpr const char* kAttrDocHash = "dochash";

// Defaults of absent attributes.
inline constexpr std::int32_t kAbsentState = -1;
inline constexpr std::int32_t kAbsentId = -1;
inline constexpr std::int64_t kAbsentSize = -1;
inline constexpr std::int32_t kDefaultUpdVer = 1;

inline constexpr std::int32_t kOfferedState = 0;
inline constexpr std::int32_t kFirstUpdVerWithTextPerPart = 2;

// Whether an entry of this state is read.
constexpr bool IsEntryRead(std::int32_t state, bool ignoreState) { return ignoreState || state == kOfferedState; }
// Whether an entry with this inparts address is fetched at all.
constexpr bool OffersPartsList(std::string_view partsUrl) { return !partsUrl.empty(); }
// True: the texts of all parts form one base64 text.
constexpr bool PartTextsJoined(std::int32_t updver) { return updver < kFirstUpdVerWithTextPerPart; }

// Puts parts into the order they are assembled in: ascending id, equal ids
// keeping their order. idOf(element) gives a part's id.
template <class It, class IdOf>
void OrderForAssembly(It first, It last, IdOf idOf) {
  std::stable_sort(first, last, [&](const auto& a, const auto& b) { return idOf(a) < idOf(b); });
}

}  // namespace nxr::engine
