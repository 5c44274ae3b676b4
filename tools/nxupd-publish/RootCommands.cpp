/*
 * Implements the root commands: drafting the next unsigned root document, adding signatures to it,
 * and publishing a signed one into the served folder and the publisher's state. NewRoot numbers
 * the draft from the state's root version and takes its sequence floor from the state's last
 * sequence, writing it to a file that must not exist yet. SignRoot reloads that draft, checks each
 * key against the draft's root keys and those of the root before it (from the state or
 * --previous), and rewrites the file with the added signatures. PublishRoot accepts only a signed
 * document, verifies it as the successor of the current root (or, for version 1, of the agents'
 * configured keys) and records it in the state around serving it. Every refusal is a PublishError
 * naming the input at fault.
 */
#include "tools/nxupd-publish/RootCommands.h"

#include "agent/engine/trust/TrustText.h"
#include "platform/FileSystem.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

namespace nxr::tools {
namespace {

using engine::TRootDocument;

// Seconds in a day; an expiry of 30 days gives now + 2592000.
constexpr std::int64_t kDay = 86400;

// Builds the tally line: 2 valid against a threshold of 3 reads "2 of the 3 signatures needed".
std::string Counted(std::size_t valid, std::size_t threshold) {
  return std::to_string(valid) + " of the " + std::to_string(threshold) + " signatures needed";
}

// Missing, non-regular and oversized files all come back empty from ReadRegularFile, so one
// message covers the three cases.
std::string ReadRootFile(const std::string& path) {
  const auto bytes = platform::ReadRegularFile(path, engine::kMaxRootDocumentBytes);
  if (!bytes)
    throw PublishError("cannot read the root document " + path + " (missing, not a regular file, or larger than " +
                       std::to_string(engine::kMaxRootDocumentBytes) + " bytes)");
  return *bytes;
}

// Accepts signed and unsigned documents alike through ParseRootDraft; the path leads the error so
// the user sees which input failed.
TRootDocument DraftOf(const std::string& path, const std::string& bytes) {
  std::string why;
  auto doc = ParseRootDraft(bytes, why);
  if (!doc) throw PublishError(path + " is not a root document: " + why);
  return *doc;
}

// Validates one key role; the option names serve only the messages. A threshold of 0, or of 3 with
// two keys, is refused, as is a list over kMaxRoleKeys.
void CheckRole(const engine::TTrustKeys& keys, std::size_t threshold, const char* keyOption, const char* thresholdOption) {
  if (keys.Empty()) throw PublishError(std::string(keyOption) + " PUB is required (repeatable)");
  if (keys.Keys().size() > engine::kMaxRoleKeys)
    throw PublishError("at most " + std::to_string(engine::kMaxRoleKeys) + " keys for " + keyOption);
  if (threshold < 1 || threshold > keys.Keys().size())
    throw PublishError(std::string(thresholdOption) + " must be between 1 and the " +
                       std::to_string(keys.Keys().size()) + " keys given with " + keyOption);
}

}  // namespace

// Text is first tried as an encoded public key and only when that fails read as a path to a key
// file of at most 4096 bytes. keys is changed only on success, and why is set only when false is
// returned.
bool AddPublicKeys(const std::string& text, engine::TTrustKeys& keys, std::string& why) {
  if (auto key = engine::TTrustKey::Decode(text)) {
    keys.Add(*key);
    return true;
  }
  const auto file = platform::ReadRegularFile(text, 4096);
  if (!file) {
    why = "\"" + text + "\" is neither a public key nor a readable file";
    return false;
  }
  engine::TTrustKeys fromFile;
  // A parse can succeed with no keys, so emptiness gets its own check and message.
  if (!fromFile.Parse(*file, why) || fromFile.Empty()) {
    why = text + ": " + (why.empty() ? "holds no public key" : why);
    return false;
  }
  for (const auto& k : fromFile.Keys()) keys.Add(k);
  return true;
}

// A fully signed document is returned as parsed; only when that fails is the text read as an
// unsigned draft.
std::optional<TRootDocument> ParseRootDraft(std::string_view bytes, std::string& why) {
  if (auto doc = TRootDocument::Parse(bytes, why)) return doc;
  const std::string firstWhy = why;
  // Unsigned: the form with a stand-in signature line, taken off again.
  static const std::string kStandIn = "signature 0000000000000000 " + std::string(86, 'A') + "==\n";
  // Appending one signature line lets the signed-document parser accept an unsigned draft;
  // requiring exactly one signature afterwards means the draft itself carried none.
  std::string withStandIn(bytes);
  withStandIn += kStandIn;
  auto doc = TRootDocument::Parse(withStandIn, why);
  if (!doc || doc->Signatures.size() != 1) {
    // The first parse's reason is reported, since the second one describes text with the appended
    // line.
    why = firstWhy;
    return std::nullopt;
  }
  // With the appended signature dropped, the result is the draft exactly as written.
  doc->Signatures.clear();
  return doc;
}

RootResult NewRoot(const RootNewOptions& o, std::int64_t now) {
  if (o.StateDir.empty()) throw PublishError("the publisher's state folder is required (--state-dir)");
  if (o.OutFile.empty()) throw PublishError("--out-file FILE is required");
  const TPublisherState st = LoadState(o.StateDir);
  std::string site = o.SiteName;
  if (site.empty()) {
    // With neither a state nor --site-name there is nothing to name the site from.
    if (!st.Present) throw PublishError("--site-name NAME is required: the state " + st.Folder + " names no site yet");
    site = st.Site;
  }
  if (!engine::IsSiteName(site))
    throw PublishError("--site-name must be 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or digit");
  // A state serves one site, so a different name is refused rather than drafting across sites.
  if (st.Present && site != st.Site)
    throw PublishError("--site-name " + site + " is not the site of the state " + st.Folder + " (\"" + st.Site + "\")");
  CheckRole(o.RootKeys, o.RootThreshold, "--root-key", "--root-threshold");
  CheckRole(o.SigningKeys, o.SigningThreshold, "--signing-key", "--signing-threshold");
  if (o.ExpiresDays < 1 || o.ExpiresDays > 3650) throw PublishError("--expires-days must be between 1 and 3650");
  // Without a state no sequence has been signed, so the default floor is 0.
  const std::uint64_t lastSequence = st.Present ? st.LastSequence() : 0;
  // The largest floor accepted is INT64_MAX - 1; INT64_MAX itself is refused.
  if (o.SequenceFloor && *o.SequenceFloor > static_cast<std::uint64_t>(INT64_MAX) - 1)
    throw PublishError("--sequence-floor must be below " + std::to_string(INT64_MAX));

  TRootDocument doc;
  doc.Site = site;
  // The draft always follows the state's current root: version 1 when there is no state.
  doc.Version = st.RootVersion + 1;
  doc.Expires = now + std::int64_t{o.ExpiresDays} * kDay;
  doc.SequenceFloor = o.SequenceFloor.value_or(lastSequence);
  doc.RootThreshold = o.RootThreshold;
  doc.RootKeys = o.RootKeys;
  doc.SigningThreshold = o.SigningThreshold;
  doc.SigningKeys = o.SigningKeys;
  const std::string text = doc.Document();
  std::string why;
  // The draft is read back the way later commands will read it before anything is written, so no
  // unreadable draft reaches disk.
  if (!ParseRootDraft(text, why)) throw PublishError("the root document would not be read back: " + why);
  // An existing file is never overwritten, whatever it holds.
  if (platform::PathPresent(o.OutFile)) throw PublishError(o.OutFile + " exists already; it is never replaced");
  try {
    platform::File f(o.OutFile, platform::File::Mode::CreateExclusive);
    f.Write(text.data(), text.size());
    f.Flush();
    f.Close();
  } catch (const platform::FileError& e) {
    // A partly written file is removed, since its mere presence would make every later run refuse.
    platform::RemoveFile(o.OutFile);
    throw PublishError(std::string("cannot write the root document: ") + e.what());
  }
  RootResult r;
  r.Root = doc;
  r.Path = o.OutFile;
  r.Lines.push_back("root version " + std::to_string(doc.Version) + " of site \"" + site + "\" written unsigned to " +
                    o.OutFile + ": " + std::to_string(doc.RootThreshold) + " of " +
                    std::to_string(doc.RootKeys.Keys().size()) + " root keys, " + std::to_string(doc.SigningThreshold) +
                    " of " + std::to_string(doc.SigningKeys.Keys().size()) + " signing keys, sequence floor " +
                    std::to_string(doc.SequenceFloor) + ", expires " + engine::FormatUtc(doc.Expires));
  // Version 1 needs the agents' configured keys as its predecessor; any later version needs the
  // previous root's keys, and the hint names which.
  const std::string previous =
      doc.Version == 1 ? std::string("of the agents' configured keys (root version 0)")
                       : "of root version " + std::to_string(doc.Version - 1) + "'s root keys";
  r.Lines.push_back("next: have it signed (root sign " + o.OutFile + " --key KEYFILE) by " +
                    std::to_string(doc.RootThreshold) + " of its own root keys and by the threshold " + previous +
                    ", then root publish " + o.OutFile);
  return r;
}

RootResult SignRoot(const RootSignOptions& o) {
  if (o.KeyFiles.empty()) throw PublishError("--key KEYFILE is required (repeatable)");
  const std::string bytes = ReadRootFile(o.File);
  TRootDocument doc = DraftOf(o.File, bytes);
  const std::string version = std::to_string(doc.Version);

  // The root before this one, where it can be known.
  std::optional<TRootDocument> previous;
  // With a state, the draft must be the version right after the state's root and for the same
  // site; at root version 0 there is no previous document to load.
  if (!o.StateDir.empty()) {
    const TPublisherState st = LoadState(o.StateDir);
    if (!st.Present) throw PublishError("no publisher's state in " + st.Folder);
    if (st.RootVersion + 1 != doc.Version)
      throw PublishError("the state's current root is version " + std::to_string(st.RootVersion) + "; " + o.File +
                         " is version " + version + ", which does not follow it");
    if (st.Site != doc.Site)
      throw PublishError(o.File + " is for site \"" + doc.Site + "\", the state's is \"" + st.Site + "\"");
    if (st.RootVersion > 0) previous = st.CurrentRoot();
  }
  // --previous replaces any root taken from the state, once it is shown to be the version just
  // before the draft.
  if (!o.PreviousFile.empty()) {
    const TRootDocument p = DraftOf(o.PreviousFile, ReadRootFile(o.PreviousFile));
    if (p.Version + 1 != doc.Version)
      throw PublishError(o.PreviousFile + " is root version " + std::to_string(p.Version) + ", not the one before " +
                         version);
    previous = p;
  }

  // Every key checked before any signature is added.
  RootResult r;
  // All keys are loaded before anything is signed, so a bad key file or passphrase leaves the
  // draft untouched.
  std::vector<TSigningKey> keys;
  try {
    for (const std::string& file : o.KeyFiles) keys.push_back(TSigningKey::Load(file, o.Passphrase));
  } catch (const KeyError& e) {
    throw PublishError(e.what());
  }
  // A key is refused if it already signed, appears twice, or belongs to neither root. With no
  // previous root known, version 1 accepts such a key with a note, since root version 0's keys are
  // only the agents'; later versions refuse it.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& id = keys[i].Public().Id;
    for (const auto& s : doc.Signatures)
      if (s.KeyId == id) throw PublishError("key " + id + " (" + o.KeyFiles[i] + ") has signed root version " + version + " already");
    for (std::size_t j = 0; j < i; ++j)
      if (keys[j].Public().Id == id) throw PublishError("key " + id + " is given twice");
    if (doc.RootKeys.Find(id) || (previous && previous->RootKeys.Find(id))) continue;
    if (previous)
      throw PublishError("key " + id + " (" + o.KeyFiles[i] + ") is a root key of neither root version " + version +
                         " nor " + std::to_string(previous->Version));
    if (doc.Version > 1)
      throw PublishError("key " + id + " (" + o.KeyFiles[i] + ") is not a root key of root version " + version +
                         "; if it is one of version " + std::to_string(doc.Version - 1) +
                         "'s, give that root with --previous FILE or --state-dir DIR");
    r.Lines.push_back("key " + id + " is not among root version 1's root keys: its signature counts only where the "
                      "agents have it configured (root version 0)");
  }
  // The signature limit is checked before signing, so an over-full document is never written.
  if (doc.Signatures.size() + keys.size() > engine::kMaxSignatures)
    throw PublishError("a root document carries at most " + std::to_string(engine::kMaxSignatures) + " signatures");
  // The signed text is computed once, before any signature is appended, and every new signature is
  // made over it.
  const std::string text = doc.SignedText();
  for (const TSigningKey& k : keys) doc.Signatures.push_back(k.Sign(text));
  if (!platform::WriteFileAtomic(o.File, doc.Document())) throw PublishError("cannot write " + o.File);

  r.Root = doc;
  r.Path = o.File;
  for (const TSigningKey& k : keys) r.Lines.push_back("root version " + version + " signed by key " + k.Public().Id);
  // The tallies are only reported; falling short of a threshold refuses nothing here.
  const auto own = engine::CountSignatures(text, doc.Signatures, doc.RootKeys);
  r.Lines.push_back("its own root keys: " + Counted(own.Valid, doc.RootThreshold));
  if (previous) {
    const auto before = engine::CountSignatures(text, doc.Signatures, previous->RootKeys);
    r.Lines.push_back("root version " + std::to_string(previous->Version) +
                      "'s root keys: " + Counted(before.Valid, previous->RootThreshold));
    if (!before.BadKeyId.empty())
      r.Lines.push_back("the signature of key " + before.BadKeyId + " does not match: the document changed after it signed");
  } else if (doc.Version == 1) {
    r.Lines.push_back("root version 0 (the agents' configured keys): not known here; root publish checks them (--key)");
  }
  if (!own.BadKeyId.empty())
    r.Lines.push_back("the signature of key " + own.BadKeyId + " does not match: the document changed after it signed");
  return r;
}

RootResult PublishRoot(const RootPublishOptions& o, std::int64_t now) {
  const std::string bytes = ReadRootFile(o.File);
  std::string why;
  // The strict parse comes first: a file that parses only as a draft is unsigned, and is told
  // apart from one that is not a root document at all.
  const auto parsed = TRootDocument::Parse(bytes, why);
  if (!parsed) {
    std::string draftWhy;
    if (ParseRootDraft(bytes, draftWhy)) throw PublishError(o.File + " is not signed yet: root sign it first");
    throw PublishError(o.File + " is not a root document: " + why);
  }
  const TRootDocument& doc = *parsed;
  // OpenForRoot checks the served folder against the state before anything changes.
  SigningPlan plan = OpenForRoot(o.State, doc.Site, now);
  TPublisherState& st = plan.State;
  const std::string version = std::to_string(doc.Version);
  if (doc.Site != st.Site)
    throw PublishError(o.File + " is for site \"" + doc.Site + "\", the state's is \"" + st.Site + "\"");
  if (doc.Version != st.RootVersion + 1)
    throw PublishError(o.File + " is root version " + version + "; the state's current root is version " +
                       std::to_string(st.RootVersion) + ", so the next is " + std::to_string(st.RootVersion + 1));
  TRootDocument previous = plan.Root;
  // For root version 1, the predecessor is built from the agents' keys given with --key and
  // --keys-threshold.
  if (st.RootVersion == 0) {
    const auto& keys = o.State.Keys;
    if (keys.Empty())
      throw PublishError("root version 1 follows the agents' configured keys (root version 0): give them with --key "
                         "PUB (repeatable) and --keys-threshold K");
    if (o.State.KeysThreshold < 1 || o.State.KeysThreshold > keys.Keys().size())
      throw PublishError("--keys-threshold must be between 1 and the " + std::to_string(keys.Keys().size()) +
                         " keys given");
    previous = TRootDocument::FromKeys(keys, o.State.KeysThreshold);
  }
  // The same successor check agents make; the reason they would give is passed on.
  if (previous.VerifySuccessor(doc, why) != engine::TTrustVerdict::Trusted)
    throw PublishError("agents would refuse " + o.File + ": " + why);
  if (now >= doc.Expires)
    throw PublishError(o.File + " expired at " + engine::FormatUtc(doc.Expires) + "; make a new one");

  // The state's copy first (a run that ends early leaves it as the root
  // being published), then the served one, then the state's version.
  const ServedPaths paths(o.State.OutDir);
  // The state's copy is written first, so an interrupted run leaves it as the root being
  // published; the state file comes last, so RootVersion advances only after the served file
  // exists.
  WriteStateCopy(st, RootFileName(doc.Version), bytes);
  if (!platform::CreateDirectories(paths.Folder) || !platform::WriteFileAtomic(paths.Root(doc.Version), bytes))
    throw PublishError("cannot write " + paths.Root(doc.Version));
  st.Roots.push_back(bytes);
  st.RootVersion = doc.Version;
  // The pending root is now recorded as version doc.Version, so the pending mark is dropped.
  st.PendingRoot.reset();
  // Marks the state as present, so the state file written next records it.
  st.Present = true;
  WriteStateFile(st);

  RootResult r;
  r.Root = doc;
  r.Path = paths.Root(doc.Version);
  r.Lines = plan.Notes;
  r.Lines.push_back("root version " + version + " of site \"" + doc.Site + "\" published: " + r.Path);
  const std::string keys = std::to_string(doc.SigningThreshold) + " of its signing keys";
  // An empty Signature means nothing has been signed yet, so no existing signature is left under
  // the old root.
  if (st.Signature.empty())
    r.Lines.push_back("the next publication with --sign is signed under root version " + version + " with " + keys);
  else
    r.Lines.push_back("the site is still signed under root version " + std::to_string(doc.Version - 1) +
                      ": sign it under root version " + version + " (publish --sign or resign) with " + keys);
  return r;
}

}  // namespace nxr::tools
