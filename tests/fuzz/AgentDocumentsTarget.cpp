/*
 * Runs one fuzz input through one of eight agent document readers and then checks what each reader
 * promises. ReadOneAgentDocument takes the first byte as the selector and hands the rest to a
 * reader function. Readers that take a path (dbstate, settings, trust state) first write the bytes
 * into TheFolder, a per-process folder made on first use and removed by its destructor when the
 * process ends normally. Each reader catches the failures its reader may raise, then checks
 * counts, order or round trips, and calls Fail on a broken invariant.
 */
#include "AgentDocumentsTarget.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/site/PartDocument.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TTrustChain.h"
#include "agent/engine/trust/TTrustState.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "agent/shell/TUpdateSettings.h"
#include "agent/shell/WorkerSchedule.h"

using namespace nxr;
using namespace nxr::engine;
namespace fs = std::filesystem;

namespace {

// Aborts instead of throwing, so none of the readers' catch clauses can swallow a broken invariant
// and the fuzzer records it as a crash.
[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "agent document invariant broken: %s\n", why);
  std::abort();
}

// The file is truncated, so each input replaces the bytes left by the previous one under the same
// name; a failed flush aborts because the reader would otherwise check stale contents.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) Fail("cannot write the document's file");
}

// The folder that holds the documents read from files; one per process.
class Folder {
 public:
  Folder() {
    const char* base = std::getenv("NXR_FUZZ_WORLD_DIR");
    // Process id plus a steady-clock count keep processes that share NXR_FUZZ_WORLD_DIR out of
    // each other's folders.
    root_ = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
            ("nxr-fuzz-agent-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_);
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string Path(const char* name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

// Installed updates the selection is checked against (out of order on
// purpose: SelectNewUpdates sorts them).
constexpr std::int32_t kInstalled[] = {7, 1, 3, -1};

void AddInstalled(TDownloader& d) {
  for (std::int32_t id : kInstalled) {
    auto* row = new TDbStateItem;
    row->Id = id;
    d.DbState.Add(row);
  }
}

bool IsInstalled(std::int32_t id) {
  return std::find(std::begin(kInstalled), std::end(kInstalled), id) != std::end(kInstalled);
}

// After the selection, the returned count must equal the updates kept, no kept update may be
// installed or lack a parts URL, and DbState must be ascending by Id: 7, 1, 3, -1 becomes -1, 1,
// 3, 7.
void SelectAndCheck(TDownloader& d) {
  const int left = d.SelectNewUpdates();
  if (left != d.Updates.Count()) Fail("SelectNewUpdates returned another count than it kept");
  for (const TUpdateItem* u : d.Updates) {
    if (IsInstalled(u->Id)) Fail("an installed update was selected");
    if (u->PartsUrl.empty()) Fail("an update without parts list was selected");
  }
  // Compares each row with the one before it; with zero or one row there is nothing to compare.
  for (int i = 1; i < d.DbState.Count(); ++i)
    if (d.DbState[i - 1]->Id > d.DbState[i]->Id) Fail("DbState is not sorted by Id after the selection");
}

void ReadManifest(std::string_view doc) {
  TDownloader d(0);
  AddInstalled(d);
  try {
    d.ReadManifestStream(doc, false);
  } catch (const EXmlError&) {
    // An EConvertError falls through instead, so the checks still run on whatever Updates holds.
    return;  // the second reading would fail the same way
  } catch (const EConvertError&) {
  }
  for (const TUpdateItem* u : d.Updates)
    if (u->State != 0) Fail("an entry whose state is not 0 was read without IgnoreState");
  SelectAndCheck(d);

  // The second reading appends (second argument true) and ignores state, so the update count may
  // only grow.
  d.IgnoreState = true;
  const int before = d.Updates.Count();
  try {
    d.ReadManifestStream(doc, true);
  } catch (const EConvertError&) {
  }
  if (d.Updates.Count() < before) Fail("appending lost updates");
  SelectAndCheck(d);
}

void ReadPartsList(std::string_view bytes) {
  pugi::xml_document doc;
  try {
    ParseXml(doc, bytes, kMaxListDocumentBytes);
  } catch (const EXmlError&) {
    return;
  }
  TSpecObjectList<TUpdatePart> parts(true);
  TUpdateItem update;
  bool read = true;
  try {
    // Starts true, so a throwing ReadPartsList skips the check below; only an explicit refusal
    // must leave parts empty.
    read = TDownloader::ReadPartsList(doc, parts, &update);
  } catch (const EConvertError&) {
  }
  if (!read && parts.Count() != 0) Fail("a refused parts list left parts behind");
}

void LoadDbState(std::string_view bytes) {
  TDownloader d(0);
  d.Locations.DbStateFile = TheFolder().Path("dbstate.xml");
  WriteFile(d.Locations.DbStateFile, bytes);
  AddInstalled(d);
  // A refused file must leave the four rows AddInstalled put in, with the same Ids in the same
  // order.
  if (!d.LoadDbState()) {
    // Left as it was.
    if (d.DbState.Count() != static_cast<int>(std::size(kInstalled))) Fail("a refused dbstate.xml changed DbState");
    for (int i = 0; i < d.DbState.Count(); ++i)
      if (d.DbState[i]->Id != kInstalled[i]) Fail("a refused dbstate.xml changed DbState");
    return;
  }
  if (d.DbState.Count() == 0) Fail("LoadDbState succeeded without rows");
  // Each row of the sorted DbState must then be found again by its own Id.
  d.SelectNewUpdates();  // sorts DbState
  for (const TDbStateItem* row : d.DbState) {
    bool found = false;
    d.FindStateIndex(row->Id, found);
    if (!found) Fail("FindStateIndex missed a row of DbState");
  }
}

void ParseControl(std::string_view bytes) {
  const auto cmd = shell::ParseControlFile(bytes);
  if (!cmd) return;
  // Only the four commands from UPD_CMD_RELOAD to UPD_CMD_START may come out of a successful
  // parse.
  if (cmd->Command < UPD_CMD_RELOAD || cmd->Command > UPD_CMD_START) Fail("a command outside 252..255 was read");
  if (cmd->Command == UPD_CMD_EXIT && !cmd->UserName.empty()) Fail("UPD_CMD_EXIT came with a user name");
  // The accepted command is written back with ControlFileBytes and parsed again; command and user
  // name must both match.
  const auto again = shell::ParseControlFile(shell::ControlFileBytes(cmd->Command, cmd->UserName));
  if (!again || again->Command != cmd->Command || again->UserName != cmd->UserName)
    Fail("a command written back does not read the same");
}

void ReadSettings(std::string_view bytes) {
  const std::string ini = TheFolder().Path("settings.ini");
  WriteFile(ini, bytes);
  // As the worker reads it: the task schedules (sections, the keys of one,
  // strings and integers of the sections it names), then the settings record.
  shell::ReadTaskSchedules(ini);
  // The results are not checked; the reading itself is what is exercised.
  shell::TUpdateSettings settings;
  TProxyParams proxy;
  shell::ReadUpdateSettings(ini, settings, proxy, ',');
}

// The scanner takes a subset of what the tree reader takes, and writes for it
// exactly what the tree reader writes back: the digest of a stored part must
// not depend on which of the two stored it.
void CheckPartDocument(std::string_view bytes) {
  const auto canonical = CanonicalPartDocument(bytes);
  // Scanner and tree reader must agree on whether the bytes form a part document at all.
  if (PartDocumentData(bytes).has_value() != canonical.has_value())
    Fail("PartDocumentData and CanonicalPartDocument disagree on the shape");
  if (!canonical) return;
  pugi::xml_document doc;
  try {
    ParseXml(doc, bytes);
  } catch (const EXmlError&) {
    // Any bytes the scanner takes must also parse as a tree, or the two canonical forms could not
    // be compared.
    Fail("the tree reader refuses a part document the scanner takes");
  }
  if (WriteCanonical(doc) != *canonical) Fail("CanonicalPartDocument differs from WriteCanonical");
}

// A chain begun with one key that signs nothing the fuzzer makes.
TTrustChain ChainOfOneKey() {
  // Built once per process and shared by every chain ChainOfOneKey returns.
  static const TTrustKey key = [] {
    unsigned char b[32] = {7};
    return TTrustKey::FromBytes(b);
  }();
  TTrustKeys keys;
  keys.Add(key);
  TTrustChain chain;
  chain.Begin(TRootDocument::FromKeys(keys, 1), "", {}, 0);
  return chain;
}

// A signature document read is written back as the same bytes (its form
// has no freedom), and checking it against a key never throws.
void ReadSignature(std::string_view bytes) {
  std::string why;
  const auto sig = TSignedManifest::Parse(bytes, why);
  if (!sig) {
    if (why.empty()) Fail("a refused signature document came without a reason");
    return;
  }
  // An accepted signature document must give back exactly the input bytes.
  if (sig->Document() != bytes) Fail("a signature document read back differs");
  TTrustChain chain = ChainOfOneKey();
  // The verdict is ignored; the call only has to return without throwing.
  chain.AcceptSignature(bytes);
}

// A root document read is written back as the same bytes, and taking it as
// the next root of an installation never throws.
void ReadRoot(std::string_view bytes) {
  std::string why;
  const auto root = TRootDocument::Parse(bytes, why);
  if (!root) {
    if (why.empty()) Fail("a refused root document came without a reason");
  } else {
    if (root->Document() != bytes) Fail("a root document read back differs");
    // Each threshold must lie between 1 and the number of keys in its own set.
    if (root->RootThreshold < 1 || root->RootThreshold > root->RootKeys.Keys().size() ||
        root->SigningThreshold < 1 || root->SigningThreshold > root->SigningKeys.Keys().size())
      Fail("a root document with a threshold out of its range was read");
  }
  // Runs whether or not Parse took the bytes, so AcceptRoot also meets malformed roots; a Trusted
  // verdict fails because the chain's only key signs nothing the fuzzer makes.
  TTrustChain chain = ChainOfOneKey();
  if (chain.AcceptRoot(bytes) == TTrustVerdict::Trusted) Fail("a root no trusted key signed was taken");
}

void ReadTrustSettings(std::string_view bytes) {
  TTrustKeys keys;
  std::string why;
  if (keys.Parse(bytes, why)) {
    for (const TTrustKey& k : keys.Keys()) {
      // Each accepted key is encoded to Base64 and decoded again; bytes and Id must survive
      // unchanged.
      const auto again = TTrustKey::Decode(k.Base64());
      if (!again || again->Bytes != k.Bytes || again->Id != k.Id) Fail("a key written back reads otherwise");
    }
  } else if (!keys.Empty()) {
    // A refused key list must leave the key set empty.
    Fail("refused keys were kept");
  }
  const std::string path = TheFolder().Path("updtrust.dat");
  WriteFile(path, bytes);
  // A trust state read from the file is written back over it and read again; both readings must
  // give the same Text.
  if (const auto state = ReadTrustState(path, why)) {
    if (!WriteTrustState(path, *state)) Fail("cannot write the trust state back");
    const auto again = ReadTrustState(path, why);
    if (!again || again->Text() != state->Text()) Fail("a trust state written back reads otherwise");
  }
  pugi::xml_document doc;
  try {
    ParseXml(doc, bytes, kMaxListDocumentBytes);
  } catch (const EXmlError&) {
    return;
  }
  // Each top-level node is tried as a binding; one that is read must have a non-negative size and
  // a 64-character hash.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (const auto b = ReadBinding(n, "listsize", "listhash"); b && (b->Size < 0 || b->Hash.size() != 64))
      Fail("a binding out of its form was read");
}

}  // namespace

void ReadOneAgentDocument(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte and runs no reader.
  if (size == 0) return;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The selector is taken modulo kAgentDocumentReaders: a first byte of 13 gives 5 and sends the
  // remaining bytes to CheckPartDocument.
  switch (data[0] % kAgentDocumentReaders) {
    case 0: ReadManifest(doc); break;
    case 1: ReadPartsList(doc); break;
    case 2: LoadDbState(doc); break;
    case 3: ParseControl(doc); break;
    case 4: ReadSettings(doc); break;
    case 5: CheckPartDocument(doc); break;
    case 6:
      // The trust documents share one reader slot, so that the corpus keeps its meaning.
      ReadSignature(doc);
      // Runs on the same bytes as ReadSignature, so a single input exercises both trust document
      // parsers.
      ReadRoot(doc);
      break;
    default: ReadTrustSettings(doc); break;
  }
}
