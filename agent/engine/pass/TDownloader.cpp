#include "agent/engine/pass/TDownloader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/base/DateTime.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/site/PartDocument.h"
#include "agent/engine/base/TBase64Decoder.h"
#include "agent/engine/store/TFileRewrite.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/site/SiteReader.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

// Checksum side files hold 32 digits and perhaps blanks; anything much larger
// is not one.
constexpr std::uint64_t kMaxChecksumFileBytes = 4096;

template <class T>
int CompareIds(const T* a, const T* b) {
  return a->Id < b->Id ? -1 : (a->Id > b->Id ? 1 : 0);
}

// Element children only: text between the entries carries nothing.
template <class Fn>
void ForEachElement(pugi::xml_node parent, Fn fn) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element) fn(n);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b)
    return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

struct AssemblyFailed {};

}  // namespace

TDownloader::TDownloader(platform::NotifyHandle notifyWindow) : NotifyWindow(notifyWindow) {}

TDownloader::~TDownloader() = default;

bool TDownloader::LoadDbState() {
  if (!platform::FileExists(Locations.DbStateFile)) return false;
  try {
    pugi::xml_document doc;
    LoadXmlFile(doc, Locations.DbStateFile, kMaxListDocumentBytes);
    pugi::xml_node info = FindChild(FindChild(doc, "root"), "updateInfo");
    if (!info) return false;
    TXmlAttrReader attrs(doc);
    std::vector<std::unique_ptr<TDbStateItem>> rows;
    bool bad = false;
    ForEachElement(info, [&](pugi::xml_node n) {
      if (bad) return;
      auto row = std::make_unique<TDbStateItem>();
      row->Id = attrs.Int32(n, "id", -1);
      if (auto date = attrs.Text(n, "date")) {
        auto v = ParseStateDate(*date);
        if (!v) {
          bad = true;
          return;
        }
        row->Date = *v;
      }
      rows.push_back(std::move(row));
    });
    if (bad || rows.empty()) return false;
    DbState.Clear();
    for (auto& row : rows) DbState.Add(row.release());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TDownloader::ReadManifest(const pugi::xml_document& document, bool append) {
  TSiteRead<TSiteUpdate> read = ReadManifestEntries(document, IgnoreState);
  if (!read.Found) return;
  if (!append) Updates.Clear();
  for (TSiteUpdate& entry : read.Entries) {
    auto item = std::make_unique<TUpdateItem>();
    item->Id = entry.Id;
    item->Date = entry.Date;
    item->Descr = std::move(entry.Descr);
    item->State = entry.State;
    item->FileUrl = std::move(entry.FileUrl);
    item->SetMd5(entry.Md5);
    item->Access = std::move(entry.Access);
    item->PartsUrl = std::move(entry.PartsUrl);
    item->UpdVer = entry.UpdVer;
    item->ListBinding = std::move(entry.ListBinding);
    item->FileBinding = std::move(entry.FileBinding);
    Updates.Add(item.release());
  }
  if (!read.Complete()) throw EConvertError(read.Error);
}

void TDownloader::ReadManifestStream(std::string_view bytes, bool append) {
  pugi::xml_document doc;
  ParseXml(doc, bytes, kMaxListDocumentBytes);
  ReadManifest(doc, append);
}

int TDownloader::SelectNewUpdates() {
  if (DbState.Count() > 0) DbState.Sort(CompareIds<TDbStateItem>);
  if (Updates.Count() == 0) return 0;
  for (int i = Updates.Count() - 1; i >= 0; --i) {
    const TUpdateItem* u = Updates.Items(i);
    bool found = false;
    FindStateIndex(u->Id, found);
    if (found || u->PartsUrl.empty()) Updates.Delete(i);
  }
  return Updates.Count();
}

int TDownloader::FindStateIndex(std::int32_t id, bool& found) const {
  found = false;
  int lo = 0, hi = DbState.Count() - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const std::int32_t v = DbState.Items(mid)->Id;
    if (v < id) {
      lo = mid + 1;
    } else if (v > id) {
      hi = mid - 1;
    } else {
      found = true;
      return mid;
    }
  }
  return lo;
}

std::optional<std::string> TDownloader::UpdateLocalPath(const TUpdateItem& update) const {
  auto name = LocalNameFromUrl(update.FileUrl);
  if (!name) return std::nullopt;
  return PathInFolder(Locations.UpgradesFolder, *name);
}

std::optional<std::string> TDownloader::PartLocalPath(const TUpdatePart& part) const {
  auto name = LocalNameFromUrl(part.FileUrl);
  if (!name) return std::nullopt;
  return PathInFolder(Locations.PartsFolder, *name);
}

std::optional<std::string> TDownloader::PartChecksumPath(const TUpdatePart& part) const {
  // Derived from the part's own path: the checksum name by itself would be
  // refused (it ends in ".md5").
  auto path = PartLocalPath(part);
  if (!path) return std::nullopt;
  return PartChecksumPathOf(*path);
}

std::optional<std::string> TDownloader::PartsListPath(const TUpdateItem& update) const {
  auto name = LocalNameFromUrl(update.PartsUrl);
  if (!name) return std::nullopt;
  return PathInFolder(Locations.PartsFolder, *name);
}

TPartCheck TDownloader::CheckStoredFile(const std::string& path, const std::string& checksumPath,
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

bool TDownloader::IsUpdateInPlace(const TUpdateItem& update) const {
  auto path = UpdateLocalPath(update);
  if (!path) return false;
  if (!Trust.Active())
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

bool TDownloader::IsOwnFileWithDigest(const std::string& path, const std::string& md5) const {
  try {
    platform::File f(path, platform::File::Mode::ReadRegular);
    return f.OwnedPrivately() && EqualsNoCase(TMd5::OfOpenFile(f), TrimBlanks(md5));
  } catch (const std::exception&) {
    return false;
  }
}

TPartCheck TDownloader::CheckPart(const TUpdatePart& part) const {
  auto path = PartLocalPath(part);
  auto checksum = PartChecksumPath(part);
  if (!path || !checksum) return TPartCheck::Missing;
  return CheckStoredFile(*path, *checksum, part.Md5(), true);
}

bool TDownloader::StorePart(const TUpdatePart& part, const std::string& path,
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

void TDownloader::ForgetStoredParts() { checkedParts_.clear(); }

bool TDownloader::IsPartPresent(const TUpdatePart& part) const {
  return CheckPart(part) == TPartCheck::Present;
}

int TDownloader::FindFirstBadPart(const TSpecObjectList<TUpdatePart>& parts) const {
  try {
    for (int k = 0; k < parts.Count(); ++k)
      if (!IsPartPresent(*parts.Items(k))) return k + 1;
  } catch (const std::exception&) {
    // Counts as "all good": the assembly's digest check has the last word.
  }
  return -1;
}

std::unique_ptr<platform::File> TDownloader::CreateAssemblyFile(std::string& path) const {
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

bool TDownloader::AssembleUpdate(const std::string& name, const std::string& md5,
                                 TSpecObjectList<TUpdatePart>& parts, std::int32_t updver,
                                 const std::optional<TBinding>& fileBinding) {
  if (parts.Count() == 0) return false;
  const auto targetPath = PathInFolder(Locations.UpgradesFolder, name);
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
    if (Trust.Active())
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
    if (hash && Trust.CheckFile("update file " + name, fileBinding, size, hash->HexDigest()) != TTrustVerdict::Trusted) {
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

bool TDownloader::ReadPartsList(const pugi::xml_document& document,
                                TSpecObjectList<TUpdatePart>& parts, TUpdateItem* sizesTo) {
  TSiteRead<TSitePart> read = ReadPartsListEntries(document);
  if (!read.Found) return false;
  for (TSitePart& entry : read.Entries) {
    auto part = std::make_unique<TUpdatePart>();
    part->Id = entry.Id;
    part->FileUrl = std::move(entry.FileUrl);
    part->Size = entry.Size;
    part->SetMd5(entry.Md5);
    part->DocBinding = std::move(entry.DocBinding);
    if (sizesTo) sizesTo->TotalSize = SaturatingAdd(sizesTo->TotalSize, part->Size);
    parts.Add(part.release());
  }
  if (!read.Complete()) throw EConvertError(read.Error);
  return true;
}

void TDownloader::NoteParts(const TUpdateItem& update, const TSpecObjectList<TUpdatePart>& parts) {
  const auto listPath = PartsListPath(update);
  if (!listPath) return;
  std::vector<std::string>& noted = notedParts_[*listPath];
  noted.clear();
  for (const TUpdatePart* part : parts)
    if (auto path = PartLocalPath(*part)) noted.push_back(std::move(*path));  // a refused name was never written
}

void TDownloader::RemoveFinishedParts() {
  for (const TUpdateItem* u : Updates) {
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

std::string TDownloader::ReadTextFile(const std::string& path) const {
  return platform::ReadWholeFile(path).value_or(std::string());
}

void TDownloader::WriteTextFile(const std::string& path, std::string_view text) const {
  if (!RewriteSmallFile(path, text)) throw platform::FileError("cannot write " + path);
}

void TDownloader::RemoveLeftoverTempFiles() const {
  if (!Locations.UpgradesFolder.empty()) engine::RemoveLeftoverTempFiles(Locations.UpgradesFolder);
  if (!Locations.PartsFolder.empty() && Locations.PartsFolder != Locations.UpgradesFolder)
    engine::RemoveLeftoverTempFiles(Locations.PartsFolder);
}

void TDownloader::NoteResponse(const platform::HttpResponse& r, const std::string& url, const std::string& route,
                               bool probe) {
  const bool failed = r.StatusCode < 200 || r.StatusCode > 299;
  if (!failed && !probe) return;
  const std::string what = r.Kind() == platform::HttpFailure::None ? "HTTP status " + std::to_string(r.StatusCode)
                                                                   : platform::HttpFailureText(r);
  const std::string line = url + ": " + what + " (" + (r.Route.empty() ? route : r.Route) + ")";
  LogLine(std::string(probe ? "probe " : "request failed: ") + line);
  if (!failed) return;
  if (r.Kind() == platform::HttpFailure::Certificate && CertificateRefusal.empty()) CertificateRefusal = line;
  if (FailureCause.empty()) FailureCause = line;
}

void TDownloader::NoteFailure(const std::string& cause) {
  LogLine("failed: " + cause);
  if (FailureCause.empty()) FailureCause = cause;
}

std::string TDownloader::RefusedNameCause(const TUpdateItem& update) {
  return "update " + std::to_string(update.Id) + ": the name in " + update.FileUrl + " or " + update.PartsUrl +
         " is refused (it would leave its folder or name a file of the agent's own)";
}

std::string TDownloader::MissingFileCause(const TUpdateItem& update) {
  return "update " + std::to_string(update.Id) + ": its assembled file " + update.FileUrl +
         " did not come out whole (size or digest differs), nor did it appear by other means";
}

std::string TDownloader::PassCause() const {
  if (Trust.Refusal() != TTrustVerdict::Trusted)
    return std::string("the update site is refused (") + TrustVerdictName(Trust.Refusal()) + "): " + Trust.Reason();
  if (!CertificateRefusal.empty()) return "a server certificate was refused: " + CertificateRefusal;
  return FailureCause;
}

void TDownloader::WriteState(std::int32_t state) {
  WriteDownloadState(Locations.DownloadStateFile, state, CurrentUpdateId, DoneBytes, TotalBytes);
  if (!IsFinalState(state)) return;
  PassRecorded = true;
  std::vector<std::int32_t> inPlace, missing;
  // A cancel may come from another thread than the pass's: it records no
  // more than that it was cancelled.
  std::string cause;
  if (state != kStateCancelled) {
    cause = PassCause();
    for (const TUpdateItem* u : Updates) (u->InPlace ? inPlace : missing).push_back(u->Id);
  }
  RecordPassOutcome(Locations.DownloadStateFile, state, cause, inPlace, missing);
}

std::optional<std::int32_t> TDownloader::RefusalState() const {
  if (Trust.Refusal() != TTrustVerdict::Trusted) return StateCodeOf(Trust.Refusal());
  if (!CertificateRefusal.empty()) return kStateCertificate;
  return std::nullopt;
}

bool TDownloader::EndProbesOnCertificate() {
  if (CertificateRefusal.empty()) return false;
  LogLine("error: a server certificate was refused: " + CertificateRefusal);
  CurrentUpdateId = -1;
  DoneBytes = TotalBytes = 0;
  Updates.Clear();
  WriteState(kStateCertificate);
  PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
  PostToWindow(NotifyWindow, WM_UPD_FAILED);
  return true;
}

bool TDownloader::BeginTrust(std::int64_t now) {
  CertificateRefusal.clear();
  FailureCause.clear();
  Updates.Clear();
  PassRecorded = false;
  const TTrustSetup setup = SetUpTrust(Locations.TrustSettings());
  if (!setup.Error.empty()) {
    // Active, so that nothing goes unchecked, with no key that could sign.
    TTrustKeys none;
    none.Add(TTrustKey{});
    Trust.Begin(TRootDocument::FromKeys(none, 1), {}, {}, now);
    Trust.Fail(TTrustVerdict::UnknownKey, setup.Error);
    return false;
  }
  if (!setup.Checked) {
    Trust.Begin(setup.Initial, {}, {}, now);
    LogLine(setup.Note);
    return true;
  }
  std::string why;
  const auto state =
      Locations.TrustStateFile.empty() ? std::nullopt : ReadTrustState(Locations.TrustStateFile, why);
  Trust.Begin(setup.Initial, setup.PinnedSite, state.value_or(TTrustState{}), now);
  if (!state) {
    Trust.Fail(TTrustVerdict::NoState, Locations.TrustStateFile.empty()
                                            ? std::string("there is no folder of the agent's own for the trust state")
                                            : "the trust state " + Locations.TrustStateFile + " cannot be read: " + why);
    return false;
  }
  return Trust.Refusal() == TTrustVerdict::Trusted;
}

bool TDownloader::SaveTrust() {
  if (!Trust.Changed()) return true;
  if (!WriteTrustState(Locations.TrustStateFile, Trust.State())) {
    Trust.Fail(TTrustVerdict::NoState, "the trust state " + Locations.TrustStateFile + " cannot be written");
    return false;
  }
  Trust.Saved();
  return true;
}

void TDownloader::EndTrust() {
  SaveTrust();
  if (!CertificateRefusal.empty()) LogLine("error: a server certificate was refused: " + CertificateRefusal);
  if (Trust.Refusal() != TTrustVerdict::Trusted)
    LogLine(std::string("error: the update site is refused (") + TrustVerdictName(Trust.Refusal()) + "): " +
            Trust.Reason());
}

TPassOutcome TDownloader::PassOutcome(bool anyInPlace, bool anyFailed) {
  if (anyInPlace) return anyFailed ? TPassOutcome{WM_UPD_INCOMPLETE, kStatePartly}
                                   : TPassOutcome{WM_UPD_IDLE, kStateAllInPlace};
  return anyFailed ? TPassOutcome{WM_UPD_FAILED, kStateError}
                   : TPassOutcome{WM_UPD_ALL_LOADED, kStateNothing};
}

}  // namespace nxr::engine
