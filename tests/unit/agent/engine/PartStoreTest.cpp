// The files of a pass (store/TPartStore.h) kept by a store on its own, without
// a downloader: what the signed check of an assembled file decides.
#include <gtest/gtest.h>

#include <string>

#include "agent/engine/Common.h"
#include "agent/engine/TLocationInfo.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/store/TPartStore.h"
#include "agent/engine/trust/TContentHash.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

namespace nxr::engine {
namespace {

using test::CanonicalPart;
using test::Exists;
using test::ReadAll;
using test::TempDir;

TEST(PartStore, AnAssemblyUnderTheSignedCheckKeepsOnlyTheFileThatPassesIt) {
  const std::string data = "ABC";  // "QUJD" in base64
  const struct {
    const char* name;
    bool passes;
  } rows[] = {{"FileThatPassesIsPutInPlace", true}, {"FileThatFailsIsKeptNowhere", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Global stop flag, cleared at the start of each row so the row begins with no stop pending.
    StopRequested = false;
    TempDir dir;
    TLocationInfo locations;
    locations.UpgradesFolder = dir.Folder("upg");
    locations.PartsFolder = dir.Folder("upg/InParts");
    TPartStore store(locations);
    TSpecObjectList<TUpdatePart> parts(true);
    auto* part = new TUpdatePart;
    part->Id = 1;
    part->FileUrl = "http://h/parts/p_1.xml";
    const std::string doc = CanonicalPart("QUJD");
    // The part's digest is taken over the same document bytes that StorePart writes below, so the
    // later checks compare like with like.
    part->SetMd5(TMd5::Of(doc));
    parts.Add(part);
    // Nothing has been stored yet, so the part must be reported missing rather than bad.
    EXPECT_EQ(store.CheckPart(*part), TPartCheck::Missing);
    ASSERT_TRUE(store.StorePart(*part, *store.PartLocalPath(*part), *store.PartChecksumPath(*part), doc, false));
    EXPECT_EQ(store.CheckPart(*part), TPartCheck::Present);
    // -1 means no part in the list is bad.
    EXPECT_EQ(store.FindFirstBadPart(parts), -1);

    std::int64_t checkedSize = -1;
    std::string checkedHash;
    // The expected-digest argument is deliberately not the file's digest. With a check callback
    // given, only the callback's verdict decides the outcome. The callback receives the decoded
    // size, 3 bytes from the four base64 characters, and the content hash of the decoded bytes.
    const bool assembled = store.AssembleUpdate(
        "u.dat", "not the md5: the signed check decides", parts, 2, [&](std::int64_t size, const std::string& hash) {
          checkedSize = size;
          checkedHash = hash;
          return row.passes;
        });
    EXPECT_EQ(assembled, row.passes);
    EXPECT_EQ(checkedSize, 3);
    EXPECT_EQ(checkedHash, TContentHash::Of(data));
    EXPECT_EQ(Exists(locations.UpgradesFolder + "u.dat"), row.passes);
    // Whichever way the check goes, no temporary assembly file is left behind.
    EXPECT_FALSE(Exists(locations.UpgradesFolder + "u.dat.tmp")) << "bytes the check refused are kept nowhere";
    if (row.passes) {
      EXPECT_EQ(ReadAll(locations.UpgradesFolder + "u.dat"), data);
    }
  }
}

}  // namespace
}  // namespace nxr::engine
