// What other accounts can put in the agent's folders. Each case plants one
// thing (a link to a file outside the folders, a hard link to it, a FIFO, a
// folder, a read-only file, a file of another account) at one name the pass
// reads or writes, then runs a whole pass against nginx. Whatever was
// planted: the file outside is untouched, the pass ends, and an update is
// reported in place only when the assembled file is a regular file of the
// agent's own that nobody else may write, holding exactly the update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/NginxFixture.h"
#include "tests/integration/agent/AgentPass.h"

namespace nxr::test {
namespace {

enum class Plant { Symlink, HardLink, Fifo, Folder, ReadOnly, OtherAccount };

const char* PlantName(Plant p) {
  switch (p) {
    case Plant::Symlink: return "Symlink";
    case Plant::HardLink: return "HardLink";
    case Plant::Fifo: return "Fifo";
    case Plant::Folder: return "Folder";
    case Plant::ReadOnly: return "ReadOnly";
    case Plant::OtherAccount: return "OtherAccount";
  }
  return "?";
}

// Names the pass touches, relative to the upgrades (U) or parts (P) folder.
enum class Name { Assembly, Update, UpdateChecksum, Part, PartChecksum, PartsList, DownloadState,
                  UpgradeCommand, DbState };

const char* NameName(Name n) {
  switch (n) {
    case Name::Assembly: return "Assembly";
    case Name::Update: return "Update";
    case Name::UpdateChecksum: return "UpdateChecksum";
    case Name::Part: return "Part";
    case Name::PartChecksum: return "PartChecksum";
    case Name::PartsList: return "PartsList";
    case Name::DownloadState: return "DownloadState";
    case Name::UpgradeCommand: return "UpgradeCommand";
    case Name::DbState: return "DbState";
  }
  return "?";
}

struct AttackCase {
  const char* mode;
  Name name;
  Plant plant;
};

class AttackTest : public AgentPass, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(AttackTest, PlantedEntryNeitherLeaksNorHangsNorPassesForAnUpdate) {
  const auto& c = GetParam();
  if (PassUnderWine()) GTEST_SKIP() << "links and FIFOs are made with the Linux calls";
  if (c.plant == Plant::OtherAccount && ::geteuid() != 0)
    GTEST_SKIP() << "only root can make a file of another account here";
  NginxFixture nginx(www);
  const auto& u = Tree(nginx.BaseUrl()).Publish({.id = 17, .size = 9000, .updver = 2, .partSize = 4096});

  std::string at;
  switch (c.name) {
    case Name::Assembly: at = upgrades + "/base_17.dat.tmp"; break;
    case Name::Update: at = upgrades + "/base_17.dat"; break;
    case Name::UpdateChecksum: at = upgrades + "/base_17.dat.md5"; break;
    case Name::Part: at = parts + "/" + u.partNames[0]; break;
    case Name::PartChecksum: {
      std::string n = u.partNames[0];
      n.replace(n.find(".xml"), 4, ".md5");
      at = parts + "/" + n;
      break;
    }
    case Name::PartsList: at = parts + u.partsListPath.substr(u.partsListPath.rfind('/')); break;
    case Name::DownloadState: at = upgrades + "/downloadstate.log"; break;
    case Name::UpgradeCommand: at = upgrades + "/upgradecomm.log"; break;
    case Name::DbState: at = upgrades + "/dbstate.xml"; break;
  }
  // The victim: a file of the agent's account outside its folders.
  const std::string victim = dir / "victim.txt";
  const std::string victimText = "not the agent's to write\n";
  dir.Write("victim.txt", victimText);
  std::filesystem::remove(at);
  switch (c.plant) {
    case Plant::Symlink: ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); break;
    case Plant::HardLink: ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); break;
    case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    case Plant::Folder:
      // Not empty, so that it cannot simply be removed.
      ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
      std::ofstream(at + "/inside") << "x";
      break;
    case Plant::ReadOnly:
      std::ofstream(at) << victimText;
      ASSERT_EQ(::chmod(at.c_str(), 0444), 0);
      break;
    case Plant::OtherAccount:
      // The update's own bytes, and for the update the right checksum file
      // too: only the owner tells it from the agent's.
      std::ofstream(at, std::ios::binary) << (c.name == Name::Update ? u.data : victimText);
      if (c.name == Name::Update) std::ofstream(at + ".md5") << u.md5;
      ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      break;
  }

  const auto r = Run(Args(c.mode, nginx.BaseUrl()));
  ASSERT_NE(r.exit, -1) << "the pass did not end\n" << Describe(r);
  EXPECT_EQ(ReadFileText(victim), victimText) << "written through a planted entry";
  struct stat vs;
  ASSERT_EQ(::lstat(victim.c_str(), &vs), 0);
  EXPECT_TRUE(S_ISREG(vs.st_mode));

  const bool success = r.outcome.find("(state 2)") != std::string::npos;
  if (success) {
    // Reported in place: the agent's own regular file with the update's bytes.
    const std::string f = upgrades + "/" + u.fileName;
    struct stat st;
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the update is no regular file";
    EXPECT_EQ(st.st_uid, ::geteuid()) << "the update belongs to another account";
    EXPECT_EQ(st.st_mode & 022, 0u) << "others may write the update";
    EXPECT_TRUE(ReadFileText(f) == u.data) << "assembled file differs from the published update";
    // A folder at the checksum file's name keeps it from being written;
    // the update, found whole and the agent's own, still counts.
    if (!(c.name == Name::UpdateChecksum && c.plant == Plant::Folder)) {
      EXPECT_EQ(ReadFileText(f + ".md5"), u.md5);
    }
  }
  // Names the pass replaces or removes as a whole cannot keep it from
  // finishing (an update not in place is removed before it is fetched); the
  // assembly file's name gives way to one of the agent's own even when it
  // cannot be cleared. A folder elsewhere blocks its name, and a state of
  // installed updates that cannot be read stops the pass.
  const bool replaced = c.name == Name::Assembly || (c.plant != Plant::Folder && c.name != Name::DbState);
  if (replaced) {
    EXPECT_TRUE(success) << Describe(r);
  }
  if (c.name == Name::DbState && c.plant != Plant::HardLink && c.plant != Plant::ReadOnly &&
      c.plant != Plant::OtherAccount) {
    EXPECT_FALSE(success) << Describe(r);
  }
}

std::vector<AttackCase> AllCases() {
  std::vector<AttackCase> out;
  for (const char* mode : {"http", "xml"})
    for (Name n : {Name::Assembly, Name::Update, Name::UpdateChecksum, Name::Part, Name::PartChecksum,
                   Name::PartsList, Name::DownloadState, Name::UpgradeCommand, Name::DbState})
      for (Plant p : {Plant::Symlink, Plant::HardLink, Plant::Fifo, Plant::Folder, Plant::ReadOnly,
                      Plant::OtherAccount})
        out.push_back({mode, n, p});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Planted, AttackTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<AttackCase>& info) {
                           return std::string(info.param.mode) + "_" + NameName(info.param.name) + "_" +
                                  PlantName(info.param.plant);
                         });

}  // namespace
}  // namespace nxr::test
