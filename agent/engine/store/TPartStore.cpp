#include "agent/engine/store/TPartStore.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "agent/engine/Common.h"
#include "agent/engine/base/TBase64Decoder.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/site/PartDocument.h"
#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/store/TFileRewrite.h"
#include "agent/engine/trust/TContentHash.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

// Checksum side files hold 32 digits and perhaps blanks; anything much larger
// is not one.
constexpr std::uint64_t kMaxChecksumFileBytes = 4096;

struct AssemblyFailed {};

}  // namespace

TPartStore::TPartStore(const TLocationInfo& locations) : locations_(locations) {}

std::optional<std::string> TPartStore::UpdateLocalPath(const TUpdateItem& update) const {
  auto name = LocalNameFromUrl(update.FileUrl);
  if (!name) return std::nullopt;
  return PathInFolder(locations_.UpgradesFolder, *name);
}

std::optional<std::string> TPartStore::PartLocalPath(const TUpdatePart& part) const {
  auto name = LocalNameFromUrl(part.FileUrl);
  if (!name) return std::nullopt;
  return PathInFolder(locations_.PartsFolder, *name);
}

std::optional<std::string> TPartStore::PartChecksumPath(const TUpdatePart& part) const {
  // Derived from the part's own path: the checksum name by itself would be
  // refused (it ends in ".md5").
  auto path = PartLocalPath(part);
  if (!path) return std::nullopt;
  return PartChecksumPathOf(*path);
}

std::optional<std::string> TPartStore::PartsListPath(const TUpdateItem& update) const {
  auto name = LocalNameFromUrl(update.PartsUrl);
  if (!name) return std::nullopt;
  return PathInFolder(locations_.PartsFolder, *name);
}

TPartCheck TPartStore::CheckStoredFile(const std::string& path, const std::string& checksumPath,
                                       const std::string& md5, bool part) const {
  if (!platform::FileExists(path) || !platform::FileExists(checksumPath)) return TPartCheck::Missing;
  std::string text;
  try {
    platform::File f(checksumPath, platform::File::Mode::ReadRegular);
    // Not a checksum file: as good as a wrong one.
    if (f.Size() > kMaxChecksumFileBytes) return TPartCheck::ChecksumTextDiffers;
    text.resize(static_cast<std::size_t>(f.Size()));
    text.resize(f.Read(text.data(), text.size()));
  } catch (const platform::FileError&) {
    return TPartCheck::Missing;
  }
  const std::string_view stored = TrimBlanks(text);
  if (stored.empty() || !EqualsNoCase(stored, TrimBlanks(md5))) return TPartCheck::ChecksumTextDiffers;
  if (part) {
    // Checked when it was stored in this pass: not read back as long as it
    // looks the same (the assembly's digest has the last word in any case).
    const auto known = checkedParts_.find(path);
    if (known != checkedParts_.end()) {
      try {
        if (platform::File(path, platform::File::Mode::ReadRegular).Size() == known->second)
          return TPartCheck::Present;
      } catch (const platform::FileError&) {
        return TPartCheck::Missing;
      }
    }
  }
  try {
    platform::File f(path, platform::File::Mode::ReadRegular);
    // An assembled update is vouched for only when nobody else can have
    // rewritten it since its digest was taken: a file another account put
    // there, or may write, is never in place, whatever its content.
    if (!part && !f.OwnedPrivately()) return TPartCheck::DigestDiffers;
    return EqualsNoCase(TMd5::OfOpenFile(f), stored) ? TPartCheck::Present : TPartCheck::DigestDiffers;
  } catch (const platform::FileError&) {
    // A link, FIFO, device or folder at the name: no file of ours.
    return TPartCheck::Missing;
  }
}

bool TPartStore::IsUpdateInPlace(const TUpdateItem& update, bool signedChain) const {
  auto path = UpdateLocalPath(update);
  if (!path) return false;
  if (!signedChain)
    return CheckStoredFile(*path, UpdateChecksumPathOf(*path), update.Md5(), false) == TPartCheck::Present;
  // Under the signed chain the file is in place only with the signed size
  // and hash: an MD5 digest alone can be matched by another file.
  if (!update.FileBinding) return false;
  try {
    platform::File f(*path, platform::File::Mode::ReadRegular);
    if (!f.OwnedPrivately() || f.Size() != static_cast<std::uint64_t>(update.FileBinding->Size) ||
        TContentHash::OfOpenFile(f) != update.FileBinding->Hash)
      return false;
  } catch (const platform::FileError&) {
    return false;
  }
  // The checksum file beside it is what readers of the folder look at.
  const auto md5 = platform::ReadRegularFile(UpdateChecksumPathOf(*path), kMaxChecksumFileBytes);
  return md5 && EqualsNoCase(TrimBlanks(*md5), TrimBlanks(update.Md5()));
}

bool TPartStore::IsOwnFileWithDigest(const std::string& path, const std::string& md5) const {
  try {
    platform::File f(path, platform::File::Mode::ReadRegular);
    return f.OwnedPrivately() && EqualsNoCase(TMd5::OfOpenFile(f), TrimBlanks(md5));
  } catch (const std::exception&) {
    return false;
  }
}

TPartCheck TPartStore::CheckPart(const TUpdatePart& part) const {
  auto path = PartLocalPath(part);
  auto checksum = PartChecksumPath(part);
  if (!path || !checksum) return TPartCheck::Missing;
  return CheckStoredFile(*path, *checksum, part.Md5(), true);
}

bool TPartStore::StorePart(const TUpdatePart& part, const std::string& path,
                           const std::string& checksumPath, std::string_view body, bool vouched) {
  checkedParts_.erase(path);
  const std::string_view md5 = TrimBlanks(part.Md5());
  // A body the signed chain vouched for is the publisher's stored form, whose
  // digest the signed list gives: no digest of its own is taken.
  bool checked = vouched || EqualsNoCase(TMd5::Of(body), md5);
  std::uint64_t size = body.size();
  if (checked) {
    WriteTextFile(path, body);
  } else {
    // Scanned, never parsed into a tree (a body of elements instead of text
    // would cost many times its size in memory), and written out as it is
    // scanned, never held twice.
    if (!PartDocumentData(body)) throw EXmlError("not a part document");
    TMd5 digest;
    size = 0;
    try {
      TFileRewrite file(path);
      WriteCanonicalPartDocument(body, [&](std::string_view piece) {
        digest.Update(piece);
        size += piece.size();
        file.Write(piece);
      });
      file.Commit();
    } catch (const platform::FileError&) {
      throw platform::FileError("cannot write " + path);
    }
    checked = EqualsNoCase(digest.HexDigest(), md5);
  }
  WriteTextFile(checksumPath, part.Md5());
  if (checked) checkedParts_[path] = size;
  return checked;
}

void TPartStore::ForgetStoredParts() { checkedParts_.clear(); }

bool TPartStore::IsPartPresent(const TUpdatePart& part) const {
  return CheckPart(part) == TPartCheck::Present;
}

int TPartStore::FindFirstBadPart(const TSpecObjectList<TUpdatePart>& parts) const {
  try {
    for (int k = 0; k < parts.Count(); ++k)
      if (!IsPartPresent(*parts.Items(k))) return k + 1;
  } catch (const std::exception&) {
    // Counts as "all good": the assembly's digest check has the last word.
  }
  return -1;
}

std::unique_ptr<platform::File> TPartStore::CreateAssemblyFile(std::string& path) const {
  // Whatever is left at the name (an earlier attempt's file, or a file, link
  // or FIFO someone else put there) goes first; the file is then created
  // afresh as ours, never opened through what was there.
  platform::RemoveFile(path);
  try {
    return std::make_unique<platform::File>(path, platform::File::Mode::CreateExclusive);
  } catch (const platform::FileError&) {
  }
  // Something that cannot be removed (a folder, a file of another account
  // in a sticky folder) holds the name: assemble under a name of our own
  // instead, which the next pass removes if it is left behind.
  path = TemporarySiblingName(path);
  return std::make_unique<platform::File>(path, platform::File::Mode::CreateExclusive);
}

bool TPartStore::AssembleUpdate(const std::string& name, const std::string& md5,
                                TSpecObjectList<TUpdatePart>& parts, std::int32_t updver,
                                const TFileCheck& signedCheck) {
  if (parts.Count() == 0) return false;
  const auto targetPath = PathInFolder(locations_.UpgradesFolder, name);
  if (!targetPath) return false;
  const std::string target = *targetPath;
  std::string assembly = target + ".tmp";
  const std::string checksum = UpdateChecksumPathOf(target);
  {
    // The order of SiteFormat.h, which verify follows too: ascending id,
    // parts of equal id in the list's order.
    std::vector<const TUpdatePart*> order(parts.begin(), parts.end());
    OrderForAssembly(order.begin(), order.end(), [](const TUpdatePart* p) { return p->Id; });
    std::unordered_map<const TUpdatePart*, std::size_t> rank;
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    parts.Sort([&](const TUpdatePart* a, const TUpdatePart* b) {
      const std::size_t ra = rank.at(a), rb = rank.at(b);
      return ra < rb ? -1 : (ra > rb ? 1 : 0);
    });
  }
  // Below 2 the texts of all parts are one base64 text; 2 or more: a text per part.
  const bool joined = PartTextsJoined(updver);
  bool assembled = false;
  bool created = false;
  platform::File::Identity assembledId;
  try {
    std::unique_ptr<platform::File> out = CreateAssemblyFile(assembly);
    created = true;
    // With the chain active the signed hash checks the file and the MD5
    // digest is not taken (the signed manifest gives it); else the digest.
    std::optional<TMd5> digest;
    std::optional<TContentHash> hash;
    if (signedCheck)
      hash.emplace();
    else
      digest.emplace();
    std::int64_t size = 0;
    TBase64Decoder decoder;
    std::string buffer;  // one part document at a time
    std::vector<std::uint8_t> bytes;
    auto emit = [&](std::size_t n) {
      if (n == 0) return;
      if (digest) digest->Update(bytes.data(), n);
      if (hash) hash->Update(bytes.data(), n);
      size += static_cast<std::int64_t>(n);
      out->Write(bytes.data(), n);
    };
    for (const TUpdatePart* part : parts) {
      if (StopRequested) throw AssemblyFailed{};
      auto path = PartLocalPath(*part);
      if (!path || !platform::FileExists(*path)) throw AssemblyFailed{};
      ReadXmlFile(*path, buffer);
      auto text = PartDocumentData(buffer);
      if (!text) throw AssemblyFailed{};
      if (!joined) decoder.Reset();
      // Slices small enough that the decoded bytes are still in the
      // processor's cache when they are hashed and written.
      constexpr std::size_t kSlice = 128 << 10;
      bytes.resize(TBase64Decoder::MaxDecodedSize(kSlice) + 2);
      while (!text->empty()) {
        const std::size_t n = std::min(text->size(), kSlice);
        emit(decoder.Decode(text->substr(0, n), bytes.data()));
        text->remove_prefix(n);
      }
      if (!joined) {
        bytes.resize(4);
        emit(decoder.Finish(bytes.data()));
      }
    }
    if (joined) {
      bytes.resize(4);
      emit(decoder.Finish(bytes.data()));
    }
    // On the disk before it can take its final name, so that a crash never
    // leaves a file of that name whose content was never checked.
    out->Flush();
    assembledId = out->Id();
    out->Close();
    if (StopRequested) throw AssemblyFailed{};
    if (digest && !EqualsNoCase(digest->HexDigest(), TrimBlanks(md5))) throw AssemblyFailed{};
    if (hash && !signedCheck(size, hash->HexDigest())) {
      // Bytes the signature does not vouch for are kept nowhere.
      platform::RemoveFile(assembly);
      throw AssemblyFailed{};
    }
    assembled = true;
  } catch (const AssemblyFailed&) {
  } catch (const std::exception&) {
  }
  if (!assembled || StopRequested) {
    // In the joined mode nothing but the finished file was ever kept on disk;
    // an assembly file of the other mode stays until the next attempt.
    if (created && joined) platform::RemoveFile(assembly);
    return false;
  }
  const bool moved = joined ? platform::RenameReplace(assembly, target)
                            : platform::RenameNoReplace(assembly, target);
  if (!moved) {
    if (joined) platform::RemoveFile(assembly);
    return false;
  }
  // The name now holds the file checked above, unless someone who may write
  // the folder swapped it in between: vouch only for our own file.
  try {
    platform::File placed(target, platform::File::Mode::ReadRegular);
    if (placed.Id() != assembledId || !placed.OwnedPrivately()) return false;
  } catch (const platform::FileError&) {
    return false;
  }
  try {
    WriteTextFile(checksum, md5);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void TPartStore::NoteParts(const TUpdateItem& update, const TSpecObjectList<TUpdatePart>& parts) {
  const auto listPath = PartsListPath(update);
  if (!listPath) return;
  std::vector<std::string>& noted = notedParts_[*listPath];
  noted.clear();
  for (const TUpdatePart* part : parts)
    if (auto path = PartLocalPath(*part)) noted.push_back(std::move(*path));  // a refused name was never written
}

void TPartStore::RemoveFinishedParts(const TSpecObjectList<TUpdateItem>& updates) {
  for (const TUpdateItem* u : updates) {
    if (StopRequested) return;
    if (!u->InPlace) continue;
    const auto listPath = PartsListPath(*u);
    if (!listPath) continue;
    const auto noted = notedParts_.find(*listPath);
    if (noted == notedParts_.end()) continue;
    for (const std::string& path : noted->second) {
      if (StopRequested) return;
      platform::RemoveFile(path);
      platform::RemoveFile(PartChecksumPathOf(path));
    }
    platform::RemoveFile(*listPath);
    notedParts_.erase(noted);
  }
}

std::string TPartStore::ReadTextFile(const std::string& path) const {
  return platform::ReadWholeFile(path).value_or(std::string());
}

void TPartStore::WriteTextFile(const std::string& path, std::string_view text) const {
  if (!RewriteSmallFile(path, text)) throw platform::FileError("cannot write " + path);
}

void TPartStore::RemoveLeftoverTempFiles() const {
  if (!locations_.UpgradesFolder.empty()) engine::RemoveLeftoverTempFiles(locations_.UpgradesFolder);
  if (!locations_.PartsFolder.empty() && locations_.PartsFolder != locations_.UpgradesFolder)
    engine::RemoveLeftoverTempFiles(locations_.PartsFolder);
}

}  // namespace nxr::engine
