/*
 * Implements the part the two downloaders share. It reads the local installed-state file into
 * DbState and manifests into Updates, then narrows Updates to what still has to be fetched. Path,
 * part and assembly work is handed to Store, and signature checks go to Trust. SelectNewUpdates
 * sorts DbState by Id before FindStateIndex's binary search uses it. A pass begins with
 * BeginTrust, which clears the previous pass's lists and causes. NoteResponse and NoteFailure keep
 * the first failure and the first certificate refusal, and PassCause, RefusalState, UpdatesOutcome
 * and WriteState turn them into the pass's recorded state and cause.
 */
#include "agent/engine/pass/TDownloader.h"

#include <exception>
#include <memory>
#include <vector>

#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/base/SaturatingAdd.h"
#include "agent/engine/base/DateTime.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/site/SiteReader.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

// A three-way order by Id (-1, 0, 1), used as the comparator SelectNewUpdates gives DbState.Sort.
// It compares rather than subtracts, so ids of opposite sign cannot overflow.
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

}  // namespace

TDownloader::TDownloader(platform::NotifyHandle notifyWindow) : NotifyWindow(notifyWindow) {}

TDownloader::~TDownloader() = default;

// Rows are built in a local vector and moved into DbState only after every element has converted.
// A bad date in any row, or an exception from loading, therefore leaves the DbState already loaded
// untouched.
bool TDownloader::LoadDbState() {
  if (!platform::FileExists(Locations.DbStateFile)) return false;
  try {
    pugi::xml_document doc;
    // Throws on a missing, oversized or malformed file; the catch below turns that into false.
    LoadXmlFile(doc, Locations.DbStateFile, kMaxListDocumentBytes);
    pugi::xml_node info = FindChild(FindChild(doc, "root"), "updateInfo");
    if (!info) return false;
    TXmlAttrReader attrs(doc);
    std::vector<std::unique_ptr<TDbStateItem>> rows;
    bool bad = false;
    ForEachElement(info, [&](pugi::xml_node n) {
      // ForEachElement cannot be broken out of, so once a date fails, every later element is
      // passed over here.
      if (bad) return;
      auto row = std::make_unique<TDbStateItem>();
      // A row without a convertible id is kept with -1 as its id.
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
    // An updateInfo with no element rows also fails, so an empty file never replaces a loaded
    // state with nothing.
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
  // Clearing happens only after Found, so a document without root/Updates leaves the previous list
  // in place, even when append is false.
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
  // The throw comes after the loop, so the entries that converted before the bad value are already
  // in Updates when the caller catches EConvertError.
  if (!read.Complete()) throw EConvertError(read.Error);
}

void TDownloader::ReadManifestStream(std::string_view bytes, bool append) {
  pugi::xml_document doc;
  // ParseXml throws before ReadManifest runs, so a document that is too large or malformed changes
  // nothing in Updates.
  ParseXml(doc, bytes, kMaxListDocumentBytes);
  ReadManifest(doc, append);
}

// Walks Updates from the end, so Delete(i) only shifts entries that have already been visited.
// Example: Updates ids 5, 7, 9 with DbState holding 7. At i=2, 9 is kept; at i=1, 7 is deleted; at
// i=0, 5 is kept. The method returns 2, in the order 5, 9.
int TDownloader::SelectNewUpdates() {
  // The sort happens even when Updates is empty, so DbState is left sorted whenever it has rows.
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

// Returns lo when the id is absent, which is the insertion point. Example: ids 3, 8, 12 and id 10.
// mid=1 gives lo=2, then mid=2 gives hi=1, so it returns 2 with found false. An empty DbState
// returns 0 at once.
int TDownloader::FindStateIndex(std::int32_t id, bool& found) const {
  found = false;
  int lo = 0, hi = DbState.Count() - 1;
  while (lo <= hi) {
    // Written as lo + (hi - lo) / 2 so the midpoint cannot overflow the way lo + hi could.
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
  return Store.UpdateLocalPath(update);
}

std::optional<std::string> TDownloader::PartLocalPath(const TUpdatePart& part) const {
  return Store.PartLocalPath(part);
}

std::optional<std::string> TDownloader::PartChecksumPath(const TUpdatePart& part) const {
  return Store.PartChecksumPath(part);
}

std::optional<std::string> TDownloader::PartsListPath(const TUpdateItem& update) const {
  return Store.PartsListPath(update);
}

bool TDownloader::IsUpdateInPlace(const TUpdateItem& update) const {
  return Store.IsUpdateInPlace(update, Trust.Active());
}

bool TDownloader::IsOwnFileWithDigest(const std::string& path, const std::string& md5) const {
  return Store.IsOwnFileWithDigest(path, md5);
}

TPartCheck TDownloader::CheckPart(const TUpdatePart& part) const { return Store.CheckPart(part); }

bool TDownloader::StorePart(const TUpdatePart& part, const std::string& path, const std::string& checksumPath,
                            std::string_view body, bool vouched) {
  return Store.StorePart(part, path, checksumPath, body, vouched);
}

void TDownloader::ForgetStoredParts() { Store.ForgetStoredParts(); }

bool TDownloader::IsPartPresent(const TUpdatePart& part) const { return Store.IsPartPresent(part); }

int TDownloader::FindFirstBadPart(const TSpecObjectList<TUpdatePart>& parts) const {
  return Store.FindFirstBadPart(parts);
}

// The check is left empty when the chain is inactive, and Store then assembles without it. When
// the chain is active, only a Trusted verdict for the file's size and hash lets the assembly
// stand.
bool TDownloader::AssembleUpdate(const std::string& name, const std::string& md5,
                                 TSpecObjectList<TUpdatePart>& parts, std::int32_t updver,
                                 const std::optional<TBinding>& fileBinding) {
  TPartStore::TFileCheck signedCheck;
  if (Trust.Active())
    signedCheck = [&](std::int64_t size, const std::string& hash) {
      return Trust.CheckFile("update file " + name, fileBinding, size, hash) == TTrustVerdict::Trusted;
    };
  return Store.AssembleUpdate(name, md5, parts, updver, signedCheck);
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
    // Adds to whatever TotalSize already holds; the caller zeroes it first if it wants one list's
    // total. SaturatingAdd stops at the largest value instead of wrapping when listed sizes are
    // huge.
    if (sizesTo) sizesTo->TotalSize = SaturatingAdd(sizesTo->TotalSize, part->Size);
    parts.Add(part.release());
  }
  // As in ReadManifest, parts that converted before the bad value remain in parts.
  if (!read.Complete()) throw EConvertError(read.Error);
  return true;
}

void TDownloader::NoteParts(const TUpdateItem& update, const TSpecObjectList<TUpdatePart>& parts) {
  Store.NoteParts(update, parts);
}

void TDownloader::RemoveFinishedParts() { Store.RemoveFinishedParts(Updates); }

std::string TDownloader::ReadTextFile(const std::string& path) const { return Store.ReadTextFile(path); }

void TDownloader::WriteTextFile(const std::string& path, std::string_view text) const {
  Store.WriteTextFile(path, text);
}

void TDownloader::RemoveLeftoverTempFiles() const { Store.RemoveLeftoverTempFiles(); }

void TDownloader::NoteResponse(const platform::HttpResponse& r, const std::string& url, const std::string& route,
                               bool probe) {
  // Any code outside 200–299 counts as failed.
  const bool failed = r.StatusCode < 200 || r.StatusCode > 299;
  // A successful ordinary request leaves no log line. A probe is logged whatever its answer.
  if (!failed && !probe) return;
  const std::string what = r.Kind() == platform::HttpFailure::None ? "HTTP status " + std::to_string(r.StatusCode)
                                                                   : platform::HttpFailureText(r);
  // The response's own Route wins over the one the caller passed. Example line: "<url>: HTTP
  // status 404 (<route>)".
  const std::string line = url + ": " + what + " (" + (r.Route.empty() ? route : r.Route) + ")";
  LogLine(std::string(probe ? "probe " : "request failed: ") + line);
  if (!failed) return;
  // First one wins for both fields: later failures are logged but never replace the cause the pass
  // already has.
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

// Precedence: the chain's refusal, then a refused certificate, then the first failed request or
// noted failure.
std::string TDownloader::PassCause() const {
  if (Trust.Refusal() != TTrustVerdict::Trusted)
    return std::string("the update site is refused (") + TrustVerdictName(Trust.Refusal()) + "): " + Trust.Reason();
  if (!CertificateRefusal.empty()) return "a server certificate was refused: " + CertificateRefusal;
  return FailureCause;
}

// The download state file is written on every call. The pass record is written only for a final
// state, after PassRecorded is set.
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
    // Each update still listed goes into exactly one of the two lists, by its InPlace flag.
    for (const TUpdateItem* u : Updates) (u->InPlace ? inPlace : missing).push_back(u->Id);
  }
  RecordPassOutcome(Locations.DownloadStateFile, state, cause, inPlace, missing);
}

std::optional<std::int32_t> TDownloader::RefusalState() const {
  // A refusal by the walk outranks a certificate refusal.
  if (Walk.Refused()) return Walk.EndState();
  if (!CertificateRefusal.empty()) return kStateCertificate;
  return std::nullopt;
}

bool TDownloader::EndProbesOnCertificate() {
  if (CertificateRefusal.empty()) return false;
  LogLine("error: a server certificate was refused: " + CertificateRefusal);
  // Resets the update in hand, the byte counters and the list, so both the state record and the
  // pass record show no update and no ids.
  CurrentUpdateId = -1;
  DoneBytes = TotalBytes = 0;
  Updates.Clear();
  WriteState(kStateCertificate);
  PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
  PostToWindow(NotifyWindow, WM_UPD_FAILED);
  return true;
}

bool TDownloader::BeginTrust(std::int64_t now) {
  // Resets everything a previous pass left, so causes, refusals and the recorded flag start empty
  // before the chain is set up.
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
    // The pass then reports UnknownKey with the setup's error as its cause.
    Trust.Fail(TTrustVerdict::UnknownKey, setup.Error);
    return false;
  }
  // No keys configured: the chain starts unchecked, the note is logged, and the pass may go on.
  if (!setup.Checked) {
    Trust.Begin(setup.Initial, {}, {}, now);
    LogLine(setup.Note);
    return true;
  }
  std::string why;
  const auto state =
      Locations.TrustStateFile.empty() ? std::nullopt : ReadTrustState(Locations.TrustStateFile, why);
  // The chain is started even when the state could not be read, with an empty state, so the
  // refusal below has a chain to be kept in.
  Trust.Begin(setup.Initial, setup.PinnedSite, state.value_or(TTrustState{}), now);
  if (!state) {
    Trust.Fail(TTrustVerdict::NoState, Locations.TrustStateFile.empty()
                                            ? std::string("there is no folder of the agent's own for the trust state")
                                            : "the trust state " + Locations.TrustStateFile + " cannot be read: " + why);
    return false;
  }
  // Begin itself may already have refused, for example on the pinned site or the saved state.
  return Trust.Refusal() == TTrustVerdict::Trusted;
}

bool TDownloader::SaveTrust() {
  // Writes nothing when the chain has not changed. Trust.Saved() is called only after a write that
  // succeeded.
  if (!Trust.Changed()) return true;
  if (!WriteTrustState(Locations.TrustStateFile, Trust.State())) {
    Trust.Fail(TTrustVerdict::NoState, "the trust state " + Locations.TrustStateFile + " cannot be written");
    return false;
  }
  Trust.Saved();
  return true;
}

void TDownloader::EndTrust() {
  // The result is not checked here; a failed write is kept in Trust by Fail before the refusal is
  // logged below.
  SaveTrust();
  if (!CertificateRefusal.empty()) LogLine("error: a server certificate was refused: " + CertificateRefusal);
  if (Trust.Refusal() != TTrustVerdict::Trusted)
    LogLine(std::string("error: the update site is refused (") + TrustVerdictName(Trust.Refusal()) + "): " +
            Trust.Reason());
}

TPassOutcome TDownloader::UpdatesOutcome(bool anyInPlace, bool anyFailed, bool& errorIcon) const {
  TPassOutcome outcome = PassOutcome(anyInPlace, anyFailed);
  errorIcon = false;
  // A refusal replaces the state only when some update failed; the message stays the one from
  // PassOutcome. Example: some in place, some failed and a refused certificate give
  // WM_UPD_INCOMPLETE with kStateCertificate, and errorIcon is true.
  if (const auto refused = RefusalState(); anyFailed && refused) {
    outcome.StateCode = *refused;
    errorIcon = true;
  }
  return outcome;
}

TPassOutcome TDownloader::PassOutcome(bool anyInPlace, bool anyFailed) {
  // Four cases. In place only gives idle and all in place; both give incomplete and partly; failed
  // only gives failed and error; neither gives all loaded and nothing.
  if (anyInPlace) return anyFailed ? TPassOutcome{WM_UPD_INCOMPLETE, kStatePartly}
                                   : TPassOutcome{WM_UPD_IDLE, kStateAllInPlace};
  return anyFailed ? TPassOutcome{WM_UPD_FAILED, kStateError}
                   : TPassOutcome{WM_UPD_ALL_LOADED, kStateNothing};
}

}  // namespace nxr::engine
