/*
 * Builds manifest and parts list documents from TSiteUpdate and TSitePart values. It finds or
 * creates the list elements by the same first-child lookup the readers use, so that appended
 * entries land where ReadManifestEntries and ReadPartsListEntries look for them.
 */
#include "agent/engine/site/SiteWriter.h"

#include "agent/engine/site/UpdXml.h"
#include "agent/engine/site/SiteFormat.h"

namespace nxr::engine {
namespace {

void AppendBinding(pugi::xml_node n, const std::optional<TBinding>& b, const char* sizeAttr, const char* hashAttr) {
  // Both halves of a binding are written, or neither, so a written binding is never a half pair.
  if (!b) return;
  n.append_attribute(sizeAttr) = static_cast<long long>(b->Size);
  n.append_attribute(hashAttr) = b->Hash.c_str();
}

}  // namespace

pugi::xml_node ManifestListFor(pugi::xml_document& document) {
  pugi::xml_node root = FindChild(document, kSiteRootElement);
  if (!root) root = document.append_child(kSiteRootElement);
  pugi::xml_node list = FindChild(root, kManifestListElement);
  if (!list) list = root.append_child(kManifestListElement);
  return list;
}

pugi::xml_node AppendManifestEntry(pugi::xml_node list, const TSiteUpdate& u) {
  pugi::xml_node n = list.append_child(kManifestEntryElement);
  n.append_attribute(kAttrState) = u.State;
  n.append_attribute(kAttrId) = u.Id;
  // The date is written from DateText only; the Date number itself is never written.
  if (u.DateText) n.append_attribute(kAttrDate) = u.DateText->c_str();
  n.append_attribute(kAttrDescr) = u.Descr.c_str();
  n.append_attribute(kAttrFile) = u.FileUrl.c_str();
  n.append_attribute(kAttrMd5) = u.Md5.c_str();
  n.append_attribute(kAttrAccess) = u.Access.c_str();
  n.append_attribute(kAttrInParts) = u.PartsUrl.c_str();
  // The number is written, not UpdVerText: an entry read with updver "2x" is written back as 1.
  n.append_attribute(kAttrUpdVer) = u.UpdVer;
  AppendBinding(n, u.ListBinding, kAttrListSize, kAttrListHash);
  AppendBinding(n, u.FileBinding, kAttrFileSize, kAttrFileHash);
  return n;
}

pugi::xml_node NewPartsList(pugi::xml_document& document) {
  // Readers take the first <root>, so on a document that already has one, this list would not be
  // found.
  return document.append_child(kSiteRootElement).append_child(kPartsListElement);
}

pugi::xml_node AppendPartEntry(pugi::xml_node list, const TSitePart& p) {
  pugi::xml_node n = list.append_child(kPartEntryElement);
  n.append_attribute(kAttrId) = p.Id;
  n.append_attribute(kAttrFile) = p.FileUrl.c_str();
  n.append_attribute(kAttrSize) = static_cast<long long>(p.Size);
  n.append_attribute(kAttrMd5) = p.Md5.c_str();
  AppendBinding(n, p.DocBinding, kAttrDocSize, kAttrDocHash);
  return n;
}

}  // namespace nxr::engine
