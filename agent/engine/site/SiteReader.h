#pragma once
// Reads the entries of a manifest and of a parts list by the rules of
// SiteFormat.h, into plain values. No I/O and no state: the downloaders and
// the publisher's verify read the same document alike because both read it
// here.
//
// Reading goes through the entries in document order. An entry with a value
// that does not convert (SiteFormat.h, "Numbers"; a date that is not one)
// ends the reading: Entries holds the entries before it, Error the message
// (the one EConvertError carries, e.g. "'x' is not a valid integer value")
// and ErrorAt the entry's position.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/trust/TBinding.h"

namespace nxr::engine {

// One entry of the manifest's list.
struct TSiteUpdate {
  std::string Element;  // the entry's element name as written
  int Position = 0;     // among the list's element children, from 1
  std::int32_t State = kAbsentState;
  std::int32_t Id = kAbsentId;
  std::optional<std::string> DateText;  // as written; nullopt: absent
  double Date = 0;                      // days since 30 December 1899; 0 when absent
  std::string Descr;
  std::string FileUrl;
  std::string Md5;  // trimmed
  std::string Access;
  std::string PartsUrl;
  std::optional<std::string> UpdVerText;  // as written; nullopt: absent
  std::int32_t UpdVer = kDefaultUpdVer;   // unless UpdVerText converts
  std::optional<TBinding> ListBinding;
  std::optional<TBinding> FileBinding;
};

// One entry of a parts list.
struct TSitePart {
  std::string Element;
  int Position = 0;
  std::int32_t Id = kAbsentId;
  std::string FileUrl;
  std::int64_t Size = kAbsentSize;
  std::string Md5;  // trimmed
  std::optional<TBinding> DocBinding;
};

template <class Entry>
struct TSiteRead {
  bool Found = false;  // the document has its list element (root/Updates, root/update)
  std::vector<Entry> Entries;
  std::string Error;   // empty: every entry was read
  int ErrorAt = 0;     // the position of the entry that did not convert
  bool Complete() const { return Error.empty(); }
};

// The manifest's entries; with ignoreState false, those whose state is not
// kOfferedState are left out (their state is still read).
TSiteRead<TSiteUpdate> ReadManifestEntries(const pugi::xml_document& document, bool ignoreState);
// The parts of a parts list, in the list's order (OrderForAssembly gives the
// order they are joined in).
TSiteRead<TSitePart> ReadPartsListEntries(const pugi::xml_document& document);

// The manifest's list element and the parts list's element (null when the
// document has none), found as the readers find them.
pugi::xml_node ManifestListOf(const pugi::xml_node& document);
pugi::xml_node PartsListOf(const pugi::xml_node& document);
// Whether a child node of a list is an entry (an element).
bool IsSiteEntry(const pugi::xml_node& node);
// An entry's id as the readers read it: kAbsentId when absent, nullopt when
// it does not convert. Writers that replace an entry "of the same id" must
// compare these, not the texts ("07" and "7" are one id to an agent).
std::optional<std::int32_t> SiteEntryId(const pugi::xml_node& entry);

}  // namespace nxr::engine
