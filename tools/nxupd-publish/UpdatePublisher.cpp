/*
 * Turns one update file into part documents, a parts list and a manifest entry under OutDir, and
 * with signing keys also signs the manifest. PublishUpdate validates the options, then (when
 * signing) loads the keys, opens the publisher's state and makes a trial signature, before any
 * file is written. It then reads the existing manifest and writes the parts of a new generation,
 * hashing the whole file as it reads it. After that it replaces the parts list and then the
 * manifest, and finally deletes the part documents of older generations. Resign signs the already
 * served manifest bytes again and writes only the signature. Every refusal reaches the caller as a
 * PublishError.
 */
#include "tools/nxupd-publish/UpdatePublisher.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/base/DateTime.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/base/TBase64Decoder.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/site/UpdXml.h"
#include "platform/FileSystem.h"
#include "platform/Locale.h"
#include "tools/nxupd-publish/PublisherState.h"
#include "tools/nxupd-publish/SigningKey.h"

namespace nxr::tools {

// kMaxPartSize is 8 MiB, so (8388608*4+2)/3 = 11184811 base64 characters plus 4096 bytes for the
// wrapping elements must fit the agent's per-document limit; raising kMaxPartSize past that limit
// stops the build here.
static_assert((kMaxPartSize * 4 + 2) / 3 + 4096 <= static_cast<std::int64_t>(engine::kMaxXmlDocumentBytes),
              "a part document of the largest part must stay under the agent's limit");
namespace {

using engine::TMd5;

// A published name must pass the agent's own local-name rule and also use only [A-Za-z0-9._-], so
// it can be placed in an address without escaping.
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
  // The loop runs while start <= size, so an empty component is also tested: "a/" checks "a" and
  // then "" at start 2, and "a//b" checks "" between the slashes. Each such empty piece goes
  // through IsUrlSafeName like any other name.
  while (start <= dir.size()) {
    std::size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    if (!IsUrlSafeName(dir.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

// Exactly "dd.mm.yyyy", and a day that exists.
bool IsPublishDate(const std::string& s) {
  // The size and dot positions are checked first, so every index read below is a digit and
  // std::stoi cannot throw.
  if (s.size() != 10 || s[2] != '.' || s[5] != '.') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 8u, 9u})
    if (s[i] < '0' || s[i] > '9') return false;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(s.substr(at, n)); };
  // EncodeDate takes year, month, day: "31.01.2025" gives EncodeDate(2025, 1, 31), and whether the
  // day exists is decided by its result.
  return engine::EncodeDate(num(6, 4), num(3, 2), num(0, 2)).has_value();
}

// Local names are compared as Windows compares file names: letters in any case.
bool SameFileName(std::string_view a, std::string_view b) {
  // Only ASCII A-Z is folded; every other byte must match exactly.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Highest generation among the id's part documents in the folder (0: none,
// or only parts of the layout without generations).
int LastGeneration(const std::string& folder, const std::string& idText) {
  // The trailing "_g" keeps ids apart: for id 1 the prefix "upd_1_g" does not match
  // "upd_12_g3_00001.xml".
  const std::string prefix = "upd_" + idText + "_g";
  int last = 0;
  for (const platform::DirEntry& e : platform::ListDirectory(folder)) {
    if (e.isDirectory || !StartsWith(e.name, prefix)) continue;
    int g = 0;
    std::size_t i = prefix.size();
    // Digits are read only while g < 100000000, so g*10+9 stays below 10^9 and cannot overflow an
    // int.
    while (i < e.name.size() && e.name[i] >= '0' && e.name[i] <= '9' && g < 100000000)
      g = g * 10 + (e.name[i++] - '0');
    // A generation counts only when '_' follows its digits: "upd_7_g3_00001.xml" yields 3,
    // "upd_7_g3x.xml" is ignored.
    if (i < e.name.size() && e.name[i] == '_') last = std::max(last, g);
  }
  return last;
}

std::string BaseName(const std::string& path) {
  // Both separators are cut, so a Windows path such as "C:\\in\\setup.exe" gives "setup.exe".
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Today() {
  // The default date is the local calendar day, zero-padded, e.g. "05.03.2025".
  const std::tm tm = platform::LocalTimeOf(std::time(nullptr));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string Join(const std::string& folder, const std::string& rel) {
  std::string out = folder;
  // A separator is added only when the folder does not already end in one; an empty folder returns
  // rel unchanged.
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return out + rel;
}

void WriteFileOrThrow(const std::string& path, std::string_view bytes) {
  // Files that agents read as a whole (the parts list, the manifest, the signature) go through an
  // atomic write, and a failed write becomes a PublishError.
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
  // The document is parsed and written again in canonical form, so the size, MD5 and content hash
  // computed from these bytes are those of the file the engine stores; an EXmlError from parsing
  // is caught in PublishUpdate.
  std::string raw = "<updatePart><data>";
  raw += text;
  raw += "</data></updatePart>";
  pugi::xml_document doc;
  engine::ParseXml(doc, raw);
  return engine::WriteCanonical(doc);
}

// One written part: id counts from 1, size is the bytes of the update it carries, and md5, docSize
// and docHash describe the part document's bytes.
struct PartEntry {
  int id;
  std::string url;
  std::int64_t size;
  std::string md5;
  std::int64_t docSize;
  std::string docHash;
};

PublishOptions Checked(const PublishOptions& in) {
  PublishOptions o = in;
  if (o.OutDir.empty()) throw PublishError("--out is required");
  while (!o.BaseUrl.empty() && o.BaseUrl.back() == '/') o.BaseUrl.pop_back();
  if (o.BaseUrl.rfind("http://", 0) != 0 && o.BaseUrl.rfind("https://", 0) != 0)
    throw PublishError("--base-url must be an absolute http:// or https:// address, got '" + in.BaseUrl + "'");
  // Spaces, control bytes, quotes, <, >, & and backslash are refused, and so are ? and #, which
  // would move the paths appended later into a query or fragment.
  for (char c : o.BaseUrl)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '&' ||
        c == '?' || c == '#' || c == '\\')
      throw PublishError("--base-url holds a character an address cannot carry: '" + in.BaseUrl + "'");
  if (!IsSafeRelativeDir(o.PartsDir)) throw PublishError("--parts-dir must be a relative a/b/c path of [A-Za-z0-9._-] names");
  if (!IsSafeRelativeDir(o.FilesDir)) throw PublishError("--files-dir must be a relative a/b/c path of [A-Za-z0-9._-] names");
  if (!platform::FileExists(o.InputFile)) throw PublishError("update file not found: " + o.InputFile);
  if (o.Name.empty()) o.Name = BaseName(o.InputFile);
  if (!IsUrlSafeName(o.Name))
    throw PublishError("file name '" + o.Name +
                       "' must consist of [A-Za-z0-9._-] and not be a name the agent keeps for itself"
                       " (use --name)");
  if (o.Id < 0) throw PublishError("--id must be 0 or more");
  if (o.Date.empty()) o.Date = Today();
  if (!IsPublishDate(o.Date)) throw PublishError("--date must be a real date dd.mm.yyyy, got '" + o.Date + "'");
  if (o.UpdVer < 1) throw PublishError("--updver must be 1 or more");
  if (o.PartSize < 1 || o.PartSize > kMaxPartSize)
    throw PublishError("--part-size must be between 1 and " + std::to_string(kMaxPartSize));
  // The same 1..3650 day range is enforced in Resign.
  if (o.ExpiresDays < 1 || o.ExpiresDays > 3650) throw PublishError("--expires must be between 1 and 3650 days");
  return o;
}

// The signing keys of the key files, loaded before anything is written.
std::vector<TSigningKey> LoadKeys(const std::vector<std::string>& files, const PassphraseSource& passphrase) {
  // Every key file is loaded, and a passphrase asked if needed, before PublishUpdate writes
  // anything. A KeyError from the first unreadable file is rethrown as a PublishError, so callers
  // catch a single type.
  std::vector<TSigningKey> keys;
  try {
    for (const std::string& f : files) keys.push_back(TSigningKey::Load(f, passphrase));
  } catch (const KeyError& e) {
    throw PublishError(e.what());
  }
  return keys;
}

// The pointers point into keys, so that vector must outlive every use and must not grow while they
// are in use.
std::vector<const TSigningKey*> Pointers(const std::vector<TSigningKey>& keys) {
  std::vector<const TSigningKey*> out;
  for (const TSigningKey& k : keys) out.push_back(&k);
  return out;
}

// Every entry of a manifest to be signed must carry its bindings.
void RequireBindings(pugi::xml_node updates) {
  // Non-element nodes are skipped, and the first element lacking either the list or the file
  // binding stops the signing. Resign uses this check; PublishUpdate runs the same test inline but
  // skips the entry it is about to replace.
  for (pugi::xml_node n = updates.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (!engine::ReadBinding(n, "listsize", "listhash") || !engine::ReadBinding(n, "filesize", "filehash"))
      throw PublishError(std::string("update ") + n.attribute("id").value() +
                         " of the manifest has no bindings to sign (it was published by an older version):"
                         " publish it again first");
  }
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A note when the signature outlives the root it is made under.
void NoteRootExpiry(const SigningPlan& plan, const engine::TSignedManifest& sig, std::vector<std::string>& notes) {
  // Only a root with a version above 0 is compared: a root that expires in 10 days under a 30-day
  // signature adds this note.
  if (plan.Root.Version > 0 && sig.Expires > plan.Root.Expires)
    notes.push_back("root version " + std::to_string(plan.Root.Version) + " expires at " +
                    engine::FormatUtc(plan.Root.Expires) +
                    ", before this signature: agents refuse the site from then until a new root is published");
}

// Copies the signature's fields into the result, then the plan's notes, then the root-expiry note
// when it applies.
void Record(PublishResult& r, const SigningPlan& plan, const engine::TSignedManifest& sig, const std::string& path) {
  r.SignaturePath = path;
  r.Sequence = sig.Sequence;
  r.Expires = engine::FormatUtc(sig.Expires);
  r.Site = sig.Site;
  r.RootVersion = sig.RootVersion;
  for (const auto& n : plan.Notes) r.Notes.push_back(n);
  NoteRootExpiry(plan, sig, r.Notes);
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
  const std::string listName = "upd_" + idText + ".xml";
  result.ManifestPath = Join(manifestFolder, "cvupd_2025.xml");
  const std::string signaturePath = result.ManifestPath + std::string(engine::kSignatureSuffix);

  // The signing keys, and the served folder checked against the
  // publisher's state, before anything is written: a site signed once stays
  // signed, and only what the publisher served is signed again.
  std::vector<std::string> keyFiles = o.SignKeyFiles;
  // The single --sign style key is placed first, ahead of the additional key files.
  if (!o.SignKeyFile.empty()) keyFiles.insert(keyFiles.begin(), o.SignKeyFile);
  const bool signing = !keyFiles.empty();
  std::vector<TSigningKey> keys;
  std::optional<SigningPlan> plan;
  const std::int64_t now = Now();
  if (signing) {
    keys = LoadKeys(keyFiles, o.Passphrase);
    // The plan holds the state folder's view of the site, including the manifest bytes it last
    // served, and is used by every later signing step.
    plan = OpenForSigning({o.OutDir, o.StateDir, o.SiteName, o.Adopt, o.Keys, o.KeysThreshold}, now);
    CheckSigningKeys(*plan, Pointers(keys));
    // Refuses now what would be refused at the end (a sequence at its
    // maximum, an expired root), before the parts are written.
    MakeSignature(*plan, {}, Pointers(keys), now, o.ExpiresDays);
  } else if (platform::PathPresent(signaturePath)) {
    throw PublishError("the site is signed (" + signaturePath +
                       "): publish with --sign KEY, or remove that file to publish it unsigned");
  }

  // The manifest first: nothing is written when it is unreadable or when
  // another update already uses the file name. Signing builds on the bytes
  // that were checked against the state.
  pugi::xml_document manifest;
  try {
    // When signing, the manifest is taken from the bytes the state checked, not read from disk
    // again; a plan without a served manifest starts an empty one.
    if (plan) {
      if (plan->ServedManifest) engine::ParseXml(manifest, *plan->ServedManifest, engine::kMaxListDocumentBytes);
    } else if (platform::FileExists(result.ManifestPath)) {
      // Without signing, an existing manifest file is read, with the same size limit the agents
      // apply to list documents.
      engine::LoadXmlFile(manifest, result.ManifestPath, engine::kMaxListDocumentBytes);
    }
  } catch (const engine::EXmlError& e) {
    throw PublishError("existing manifest " + result.ManifestPath + " is unreadable: " + e.what());
  }
  // A missing root or Updates element is created, so a first publish builds a new manifest.
  pugi::xml_node root = manifest.child("root");
  if (!root) root = manifest.append_child("root");
  pugi::xml_node updates = root.child("Updates");
  if (!updates) updates = root.append_child("Updates");
  // The entry with this id is skipped because it is about to be replaced; every other element is
  // checked.
  for (pugi::xml_node n = updates.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element || std::string_view(n.attribute("id").value()) == idText) continue;
    const std::string_view url = n.attribute("file").value();
    const std::size_t cut = url.find_last_of("/\\:");
    const std::string_view other = cut == std::string_view::npos ? url : url.substr(cut + 1);
    if (SameFileName(other, o.Name))
      throw PublishError("file name '" + o.Name + "' is already used by update " +
                         n.attribute("id").value() + " (use --name)");
    // When signing, every entry that is kept must already carry both bindings, because the
    // signature covers the manifest as a whole.
    if (signing && (!engine::ReadBinding(n, "listsize", "listhash") || !engine::ReadBinding(n, "filesize", "filehash")))
      throw PublishError(std::string("update ") + n.attribute("id").value() +
                         " of the manifest has no bindings to sign (it was published by an older version):"
                         " publish it again first");
  }

  // The folders are created only after every check has passed.
  if (!platform::CreateDirectories(partsFolder) || !platform::CreateDirectories(manifestFolder))
    throw PublishError("cannot create folders under " + o.OutDir);
  // The new parts get the generation after the highest one found, e.g. "upd_7_g4_" when g3 exists,
  // so no file an agent may be fetching is overwritten.
  const int generation = LastGeneration(partsFolder, idText) + 1;
  const std::string partPrefix = "upd_" + idText + "_g" + std::to_string(generation) + "_";

  std::vector<PartEntry> parts;
  TMd5 whole;
  engine::TContentHash wholeHash;
  std::int64_t total = 0;
  try {
    platform::File in(o.InputFile, platform::File::Mode::ReadShared);
    total = static_cast<std::int64_t>(in.Size());
    // Each part is written right away and recorded. The number is zero-padded to five digits
    // ("00001"), so names sort in order up to 99999 parts.
    auto writePart = [&](const std::string& text, std::int64_t size) {
      const int id = static_cast<int>(parts.size()) + 1;
      char number[16];
      std::snprintf(number, sizeof number, "%05d", id);
      const std::string name = partPrefix + number + ".xml";
      const std::string doc = PartDocument(text);
      WritePartFile(Join(partsFolder, name), doc);
      parts.push_back({id, partsUrl + name, size, TMd5::Of(doc), static_cast<std::int64_t>(doc.size()),
                       engine::TContentHash::Of(doc)});
    };
    std::int64_t done = 0;
    if (o.UpdVer >= 2) {
      // Each part: a whole base64 text of one slice.
      std::vector<std::uint8_t> slice(static_cast<std::size_t>(o.PartSize));
      std::string text;
      for (;;) {
        const std::size_t n = in.Read(slice.data(), slice.size());
        // The first pass always writes a part, so an empty file still gets one empty part. Later a
        // zero-length read ends the loop with no extra part: a file of exactly 2*PartSize makes 2
        // parts.
        if (n == 0 && !parts.empty()) break;
        whole.Update(slice.data(), n);
        wholeHash.Update(slice.data(), n);
        text.clear();
        engine::Base64EncodeAppend(slice.data(), n, text);
        writePart(text, static_cast<std::int64_t>(n));
        done += static_cast<std::int64_t>(n);
        if (o.Progress) o.Progress(done, total);
        // A read shorter than the slice is taken as the end of the file; 2.5*PartSize gives 3
        // parts.
        if (n < slice.size()) break;
      }
    } else {
      // One base64 text over the whole file, cut every textPerPart characters;
      // the cuts fall inside groups of four on purpose, as the engine joins
      // the texts before decoding.
      const std::size_t textPerPart = static_cast<std::size_t>((o.PartSize * 4 + 2) / 3);
      // Bytes of the file that the first x characters carry.
      auto carried = [&](std::int64_t x) { return std::min<std::int64_t>(total, x * 3 / 4); };
      // 786432 bytes is a multiple of 3, so every full block encodes without padding and the
      // appended texts equal one base64 text of the whole file.
      std::vector<std::uint8_t> block(3 << 18);
      std::string text;
      std::int64_t textDone = 0;
      bool eof = false;
      // The loop goes on while input, text or a first part is still missing; an empty file reads 0
      // bytes, sets eof and then writes one empty part.
      while (!eof || !text.empty() || parts.empty()) {
        // More of the file is read only while less than one part's text is buffered.
        if (!eof && text.size() < textPerPart) {
          const std::size_t n = in.Read(block.data(), block.size());
          whole.Update(block.data(), n);
          wholeHash.Update(block.data(), n);
          engine::Base64EncodeAppend(block.data(), n, text);
          if (n < block.size()) eof = true;
          continue;
        }
        const std::size_t take = std::min(text.size(), textPerPart);
        // Part sizes are differences of carried values, so they sum to the file size. With total
        // 10 and textPerPart 4 they are 3, 3, 3 and 1.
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
  // Both digests were fed every byte read, in file order, in either mode.
  result.Md5 = whole.HexDigest();
  const std::string fileHash = wholeHash.HexDigest();
  result.Size = total;
  result.PartCount = static_cast<int>(parts.size());

  // The parts list, replaced as a whole: from here on it names the new parts.
  std::string listBytes;
  {
    pugi::xml_document doc;
    auto update = doc.append_child("root").append_child("update");
    for (const PartEntry& p : parts) {
      auto n = update.append_child("part");
      n.append_attribute("id") = p.id;
      n.append_attribute("file") = p.url.c_str();
      n.append_attribute("size") = static_cast<long long>(p.size);
      n.append_attribute("md5") = p.md5.c_str();
      n.append_attribute("docsize") = static_cast<long long>(p.docSize);
      n.append_attribute("dochash") = p.docHash.c_str();
    }
    result.PartsListPath = Join(partsFolder, listName);
    // listBytes keeps the exact canonical bytes written, so the manifest's listsize and listhash
    // bind the file that agents fetch.
    listBytes = engine::WriteCanonical(doc);
    WriteFileOrThrow(result.PartsListPath, listBytes);
  }

  // The manifest, replaced as a whole: other entries stay as they are.
  {
    // next is taken before remove_child, which would invalidate n; every entry with this id is
    // removed, and the new one goes at the end.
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
    // Only the address is written; PublishUpdate writes nothing under FilesDir.
    u.append_attribute("file") = (o.BaseUrl + "/" + o.FilesDir + "/" + o.Name).c_str();
    u.append_attribute("md5") = result.Md5.c_str();
    u.append_attribute("access") = o.Access.c_str();
    u.append_attribute("inparts") = (partsUrl + listName).c_str();
    u.append_attribute("updver") = o.UpdVer;
    // These four attributes are the bindings that RequireBindings and the signing checks look for
    // on every entry.
    u.append_attribute("listsize") = static_cast<long long>(listBytes.size());
    u.append_attribute("listhash") = engine::TContentHash::Of(listBytes).c_str();
    u.append_attribute("filesize") = static_cast<long long>(total);
    u.append_attribute("filehash") = fileHash.c_str();
    const std::string manifestBytes = engine::WriteCanonical(manifest);
    if (!plan) {
      WriteFileOrThrow(result.ManifestPath, manifestBytes);
    } else {
      // The state first records what is about to be served, then the
      // signature goes right after the manifest it binds (agents that fetch
      // the two in between see them disagree and try again on their next
      // pass), then the state records them as the last ones signed.
      const engine::TSignedManifest sig = MakeSignature(*plan, manifestBytes, Pointers(keys), now, o.ExpiresDays);
      // The signature was made from these same manifestBytes, so its binding matches the written
      // manifest byte for byte.
      BeginSigned(*plan, manifestBytes, sig);
      WriteFileOrThrow(result.ManifestPath, manifestBytes);
      WriteFileOrThrow(signaturePath, sig.Document());
      EndSigned(*plan, manifestBytes, sig);
      Record(result, *plan, sig, signaturePath);
    }
  }

  // Earlier generations (and parts of an interrupted run) are no longer named
  // by anything published.
  const std::string idPrefix = "upd_" + idText + "_";
  // Everything named "upd_<id>_...xml" outside the current generation is deleted. The parts list
  // "upd_7.xml" does not start with "upd_7_" and is kept, and id 70's files start with "upd_70_"
  // and are untouched.
  for (const platform::DirEntry& e : platform::ListDirectory(partsFolder)) {
    if (e.isDirectory || !StartsWith(e.name, idPrefix) || StartsWith(e.name, partPrefix)) continue;
    if (e.name.size() < 4 || !SameFileName(std::string_view(e.name).substr(e.name.size() - 4), ".xml")) continue;
    platform::RemoveFile(Join(partsFolder, e.name));
  }
  return result;
}

// Checks its own options, loads the keys and checks them against the state, then signs the served
// manifest bytes unchanged. Only the signature file is written, between BeginSigned and EndSigned.
PublishResult Resign(const ResignOptions& o) {
  if (o.OutDir.empty()) throw PublishError("--out is required");
  if (o.SignKeyFiles.empty()) throw PublishError("--sign KEYFILE is required");
  if (o.ExpiresDays < 1 || o.ExpiresDays > 3650) throw PublishError("--expires must be between 1 and 3650 days");
  const std::vector<TSigningKey> keys = LoadKeys(o.SignKeyFiles, o.Passphrase);
  const std::int64_t now = Now();
  SigningPlan plan = OpenForSigning({o.OutDir, o.StateDir, o.SiteName, o.Adopt, o.Keys, o.KeysThreshold}, now);
  CheckSigningKeys(plan, Pointers(keys));
  const ServedPaths paths(o.OutDir);
  // Without manifest bytes recorded for the served folder there is nothing to sign again.
  if (!plan.ServedManifest)
    throw PublishError("nothing to sign again: " + o.OutDir + " serves no manifest (publish an update with --sign first)");
  pugi::xml_document manifest;
  try {
    engine::ParseXml(manifest, *plan.ServedManifest, engine::kMaxListDocumentBytes);
  } catch (const engine::EXmlError& e) {
    throw PublishError("the served manifest " + paths.Manifest + " is unreadable: " + e.what());
  }
  // A manifest without root or Updates gives a null node, and the check then passes with nothing
  // to test.
  RequireBindings(manifest.child("root").child("Updates"));
  const engine::TSignedManifest sig = MakeSignature(plan, *plan.ServedManifest, Pointers(keys), now, o.ExpiresDays);
  BeginSigned(plan, *plan.ServedManifest, sig);
  WriteFileOrThrow(paths.Signature, sig.Document());
  EndSigned(plan, *plan.ServedManifest, sig);
  PublishResult r;
  r.ManifestPath = paths.Manifest;
  Record(r, plan, sig, paths.Signature);
  return r;
}

}  // namespace nxr::tools
