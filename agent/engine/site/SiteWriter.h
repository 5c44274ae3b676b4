#pragma once
// Writes manifest and parts list entries by the rules of SiteFormat.h, so
// that what a writer makes is what SiteReader.h reads back: an entry written
// from a TSiteUpdate or TSitePart reads back as the same values.
// Attributes are written in one fixed order (the order of SiteFormat.h),
// texts as they are given, absent bindings and an absent date not at all.
#include <pugixml.hpp>

#include "agent/engine/site/SiteReader.h"

namespace nxr::engine {

// The manifest's list as the readers find it, created (with <root> when
// that is missing too) when the document has none.
pugi::xml_node ManifestListFor(pugi::xml_document& document);
// Appends an entry to a manifest's list.
pugi::xml_node AppendManifestEntry(pugi::xml_node list, const TSiteUpdate& update);
// The list element of a new parts list, appended to an empty document.
pugi::xml_node NewPartsList(pugi::xml_document& document);
// Appends a part to a parts list's element.
pugi::xml_node AppendPartEntry(pugi::xml_node list, const TSitePart& part);

}  // namespace nxr::engine
