#include "tools/nxupd-publish/UpdatePublisher.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/Common.h"
#include "agent/engine/DateTime.h"
#include "agent/engine/LocalNames.h"
#include "agent/engine/TBase64Decoder.h"
#include "agent/engine/TMd5.h"
#include "agent/engine/UpdXml.h"
#include "platform/FileSystem.h"
#include "platform/Locale.h"

namespace nxr::tools {
namespace {

using engine::TMd5;

bool IsUrlSafeName(const std::string& s) {
  if (!engine::IsSafeLocalName(s)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// "a/b/c" with safe components only, no leading or trailing "/".
bool IsSafeRelativeDir(const std::string& dir) {
  if (dir.empty()) return false;
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    if (!IsUrlSafeName(dir.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Today() {
  const std::tm tm = platform::LocalTimeOf(std::time(nullptr));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string Join(const std::string& folder, const std::string& rel) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return out + rel;
}

void WriteFileOrThrow(const std::string& path, std::string_view bytes) {
  if (!platform::WriteFileAtomic(path, bytes)) throw PublishError("cannot write " + path);
}

// Part documents are many and are only served after the run has written the
// parts list and the manifest, so they need no flush of their own.
void WritePartFile(const std::string& path, std::string_view bytes) {
  platform::File f(path, platform::File::Mode::CreateTruncate);
  f.Write(bytes.data(), bytes.size());
  f.Close();
}

// The canonical bytes of a part document holding this base64 text.
std::string PartDocument(const std::string& text) {
  std::string raw = "<updatePart><data>";
  raw += text;
  raw += "</data></updatePart>";
  pugi::xml_document doc;
  engine::ParseXml(doc, raw);
  return engine::WriteCanonical(doc);
}

struct PartEntry {
  int id;
  std::string url;
  std::int64_t size;
  std::string md5;
};

PublishOptions Checked(const PublishOptions& in) {
  PublishOptions o = in;
  if (o.OutDir.empty()) throw PublishError("--out is required");
  while (!o.BaseUrl.empty() && o.BaseUrl.back() == '/') o.BaseUrl.pop_back();
  if (o.BaseUrl.rfind("http://", 0) != 0 && o.BaseUrl.rfind("https://", 0) != 0)
    throw PublishError("--base-url must be an absolute http:// address, got '" + in.BaseUrl + "'");
  for (char c : o.BaseUrl)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '&' ||
        c == '?' || c == '#' || c == '\\')
      throw PublishError("--base-url holds a character an address cannot carry: '" + in.BaseUrl + "'");
  if (!IsSafeRelativeDir(o.PartsDir)) throw PublishError("--parts-dir must be a relative a/b/c path of [A-Za-z0-9._-] names");
  if (!IsSafeRelativeDir(o.FilesDir)) throw PublishError("--files-dir must be a relative a/b/c path of [A-Za-z0-9._-] names");
  if (!platform::FileExists(o.InputFile)) throw PublishError("update file not found: " + o.InputFile);
  if (o.Name.empty()) o.Name = BaseName(o.InputFile);
  if (!IsUrlSafeName(o.Name))
    throw PublishError("file name '" + o.Name + "' must consist of [A-Za-z0-9._-] (use --name)");
  if (o.Id < 0) throw PublishError("--id must be 0 or more");
  if (o.Date.empty()) o.Date = Today();
  if (!engine::ParseUpdDate(o.Date)) throw PublishError("--date must be dd.mm.yyyy, got '" + o.Date + "'");
  if (o.UpdVer < 1) throw PublishError("--updver must be 1 or more");
  if (o.PartSize < 1 || o.PartSize > kMaxPartSize)
    throw PublishError("--part-size must be between 1 and " + std::to_string(kMaxPartSize));
  return o;
}

}  // namespace

PublishResult PublishUpdate(const PublishOptions& options) {
  const PublishOptions o = Checked(options);
  PublishResult result;
  const std::string idText = std::to_string(o.Id);
  const std::string partsRel = o.PartsDir + "/" + idText;
  const std::string partsFolder = Join(o.OutDir, partsRel);
  const std::string partsUrl = o.BaseUrl + "/" + partsRel + "/";
  const std::string manifestFolder = Join(o.OutDir, "upload/update/xml");
  result.ManifestPath = Join(manifestFolder, "cvupd_2025.xml");
  if (!platform::CreateDirectories(partsFolder) || !platform::CreateDirectories(manifestFolder))
    throw PublishError("cannot create folders under " + o.OutDir);

  std::vector<PartEntry> parts;
  TMd5 whole;
  std::int64_t total = 0;
  try {
    platform::File in(o.InputFile, platform::File::Mode::ReadShared);
    total = static_cast<std::int64_t>(in.Size());
    auto writePart = [&](const std::string& text, std::int64_t size) {
      const int id = static_cast<int>(parts.size()) + 1;
      char name[64];
      std::snprintf(name, sizeof name, "upd_%s_%05d.xml", idText.c_str(), id);
      const std::string doc = PartDocument(text);
      WritePartFile(Join(partsFolder, name), doc);
      parts.push_back({id, partsUrl + name, size, TMd5::Of(doc)});
    };
    std::int64_t done = 0;
    if (o.UpdVer >= 2) {
      // Each part: a whole base64 text of one slice.
      std::vector<std::uint8_t> slice(static_cast<std::size_t>(o.PartSize));
      std::string text;
      for (;;) {
        const std::size_t n = in.Read(slice.data(), slice.size());
        if (n == 0 && !parts.empty()) break;
        whole.Update(slice.data(), n);
        text.clear();
        engine::Base64EncodeAppend(slice.data(), n, text);
        writePart(text, static_cast<std::int64_t>(n));
        done += static_cast<std::int64_t>(n);
        if (o.Progress) o.Progress(done, total);
        if (n < slice.size()) break;
      }
    } else {
      // One base64 text over the whole file, cut every textPerPart characters;
      // the cuts fall inside groups of four on purpose, as the engine joins
      // the texts before decoding.
      const std::size_t textPerPart = static_cast<std::size_t>((o.PartSize * 4 + 2) / 3);
      // Bytes of the file that the first x characters carry.
      auto carried = [&](std::int64_t x) { return std::min<std::int64_t>(total, x * 3 / 4); };
      std::vector<std::uint8_t> block(3 << 18);
      std::string text;
      std::int64_t textDone = 0;
      bool eof = false;
      while (!eof || !text.empty() || parts.empty()) {
        if (!eof && text.size() < textPerPart) {
          const std::size_t n = in.Read(block.data(), block.size());
          whole.Update(block.data(), n);
          engine::Base64EncodeAppend(block.data(), n, text);
          if (n < block.size()) eof = true;
          continue;
        }
        const std::size_t take = std::min(text.size(), textPerPart);
        const std::int64_t size = carried(textDone + static_cast<std::int64_t>(take)) - carried(textDone);
        writePart(text.substr(0, take), size);
        text.erase(0, take);
        textDone += static_cast<std::int64_t>(take);
        if (o.Progress) o.Progress(carried(textDone), total);
        if (eof && text.empty()) break;
      }
    }
  } catch (const platform::FileError& e) {
    throw PublishError(e.what());
  } catch (const engine::EXmlError& e) {
    throw PublishError(e.what());
  }
  result.Md5 = whole.HexDigest();
  result.Size = total;
  result.PartCount = static_cast<int>(parts.size());

  // The parts list.
  {
    pugi::xml_document doc;
    auto update = doc.append_child("root").append_child("update");
    for (const PartEntry& p : parts) {
      auto n = update.append_child("part");
      n.append_attribute("id") = p.id;
      n.append_attribute("file") = p.url.c_str();
      n.append_attribute("size") = static_cast<long long>(p.size);
      n.append_attribute("md5") = p.md5.c_str();
    }
    result.PartsListPath = Join(partsFolder, "upd_" + idText + ".xml");
    WriteFileOrThrow(result.PartsListPath, engine::WriteCanonical(doc));
  }

  // The manifest: other entries stay as they are.
  {
    pugi::xml_document doc;
    if (platform::FileExists(result.ManifestPath)) {
      try {
        engine::LoadXmlFile(doc, result.ManifestPath, engine::kMaxListDocumentBytes);
      } catch (const engine::EXmlError& e) {
        throw PublishError("existing manifest " + result.ManifestPath + " is unreadable: " + e.what());
      }
    }
    pugi::xml_node root = doc.child("root");
    if (!root) root = doc.append_child("root");
    pugi::xml_node updates = root.child("Updates");
    if (!updates) updates = root.append_child("Updates");
    for (pugi::xml_node n = updates.first_child(); n;) {
      pugi::xml_node next = n.next_sibling();
      if (n.type() == pugi::node_element && std::string_view(n.attribute("id").value()) == idText)
        updates.remove_child(n);
      n = next;
    }
    auto u = updates.append_child("update");
    u.append_attribute("state") = o.State;
    u.append_attribute("id") = o.Id;
    u.append_attribute("date") = o.Date.c_str();
    u.append_attribute("descr") = o.Descr.c_str();
    u.append_attribute("file") = (o.BaseUrl + "/" + o.FilesDir + "/" + o.Name).c_str();
    u.append_attribute("md5") = result.Md5.c_str();
    u.append_attribute("access") = o.Access.c_str();
    u.append_attribute("inparts") = (partsUrl + "upd_" + idText + ".xml").c_str();
    u.append_attribute("updver") = o.UpdVer;
    WriteFileOrThrow(result.ManifestPath, engine::WriteCanonical(doc));
  }
  return result;
}

}  // namespace nxr::tools
