/*
 * Turns a parsed manifest or parts list into TSiteUpdate and TSitePart values. ManifestListOf and
 * PartsListOf find the list element. ReadEntries walks its element children in order, and a
 * per-document lambda fills each entry through TXmlAttrReader. A conversion error thrown by
 * TXmlAttrReader or by the date check stops the walk and is stored in the result rather than
 * escaping to the caller.
 */
#include "agent/engine/site/SiteReader.h"

#include "agent/engine/base/DateTime.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/trust/TSignedManifest.h"

namespace nxr::engine {
namespace {

// Reads each entry of list with read(entry, position, out); read returns
// false for an entry it leaves out. The first EConvertError ends the reading.
template <class Entry, class Read>
void ReadEntries(pugi::xml_node list, TSiteRead<Entry>& result, Read read) {
  // A missing list leaves Found false and Error empty: such a document simply offers nothing.
  if (!list) return;
  result.Found = true;
  int position = 0;
  for (pugi::xml_node n = list.first_child(); n; n = n.next_sibling()) {
    if (!IsSiteEntry(n)) continue;
    // The position is counted before read runs, so entries that read leaves out still take a
    // position. With a comment, then a state="1" entry, then a state="x" entry, ErrorAt is 2 and
    // Entries is empty.
    ++position;
    Entry entry;
    entry.Element = n.name();
    entry.Position = position;
    try {
      if (read(n, entry)) result.Entries.push_back(std::move(entry));
    } catch (const EConvertError& e) {
      result.Error = e.what();
      result.ErrorAt = position;
      // The half-filled entry is dropped, and the entries already pushed stand.
      return;
    }
  }
}

}  // namespace

pugi::xml_node ManifestListOf(const pugi::xml_node& document) {
  return FindChild(FindChild(document, kSiteRootElement), kManifestListElement);
}

pugi::xml_node PartsListOf(const pugi::xml_node& document) {
  return FindChild(FindChild(document, kSiteRootElement), kPartsListElement);
}

bool IsSiteEntry(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

std::optional<std::int32_t> SiteEntryId(const pugi::xml_node& entry) {
  const pugi::xml_attribute a = entry.attribute(kAttrId);
  if (!a) return kAbsentId;
  return ParseInt32(a.value());
}

TSiteRead<TSiteUpdate> ReadManifestEntries(const pugi::xml_document& document, bool ignoreState) {
  TSiteRead<TSiteUpdate> result;
  TXmlAttrReader attrs(document);
  ReadEntries(ManifestListOf(document), result, [&](pugi::xml_node n, TSiteUpdate& u) {
    // State is read first so that a skipped entry costs no other conversion; a bad id in an entry
    // whose state is not offered is never read and stops nothing.
    u.State = attrs.Int32(n, kAttrState, kAbsentState);
    if (!IsEntryRead(u.State, ignoreState)) return false;
    u.Id = attrs.Int32(n, kAttrId, kAbsentId);
    if ((u.DateText = attrs.Text(n, kAttrDate))) {
      const auto v = ParseUpdDate(*u.DateText);
      if (!v) throw EConvertError("'" + *u.DateText + "' is not a valid date");
      u.Date = *v;
    }
    u.Descr = attrs.TextOr(n, kAttrDescr);
    u.FileUrl = attrs.TextOr(n, kAttrFile);
    u.Md5 = std::string(TrimBlanks(attrs.TextOr(n, kAttrMd5)));
    u.Access = attrs.TextOr(n, kAttrAccess);
    u.PartsUrl = attrs.TextOr(n, kAttrInParts);
    u.UpdVer = kDefaultUpdVer;
    if ((u.UpdVerText = attrs.Text(n, kAttrUpdVer)))
      if (const auto v = ParseInt32(*u.UpdVerText)) u.UpdVer = *v;
    u.ListBinding = ReadBinding(n, kAttrListSize, kAttrListHash);
    u.FileBinding = ReadBinding(n, kAttrFileSize, kAttrFileHash);
    return true;
  });
  return result;
}

TSiteRead<TSitePart> ReadPartsListEntries(const pugi::xml_document& document) {
  TSiteRead<TSitePart> result;
  TXmlAttrReader attrs(document);
  ReadEntries(PartsListOf(document), result, [&](pugi::xml_node n, TSitePart& p) {
    p.Id = attrs.Int32(n, kAttrId, kAbsentId);
    p.FileUrl = attrs.TextOr(n, kAttrFile);
    p.Size = attrs.Int64(n, kAttrSize, kAbsentSize);
    p.Md5 = std::string(TrimBlanks(attrs.TextOr(n, kAttrMd5)));
    p.DocBinding = ReadBinding(n, kAttrDocSize, kAttrDocHash);
    return true;
  });
  return result;
}

}  // namespace nxr::engine
