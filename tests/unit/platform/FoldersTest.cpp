#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "unit/platform/TestFolder.h"

namespace nxr::platform {
namespace {

// Restores one environment variable at the end of a scope.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void Set(const char* value) const {
    if (value) ::setenv(name_, value, 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Folders, EnvironmentRedirectsEachFolder) {
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    std::function<std::string()> get;
    std::string expected;
  } cases[] = {
      {"NXR_COMMON_DATA_DIR", "/srv/common", [] { return *CommonAppDataFolder(); }, "/srv/common/"},
      {"NXR_COMMON_DATA_DIR", "/srv/common/", [] { return *CommonAppDataFolder(); }, "/srv/common/"},
      {"NXR_COMMON_DATA_DIR", nullptr, [] { return *CommonAppDataFolder(); }, "/var/lib/"},
      {"NXR_COMMON_DATA_DIR", "", [] { return *CommonAppDataFolder(); }, "/var/lib/"},
      {"TMPDIR", "/scratch", [] { return TempFolder(); }, "/scratch/"},
      {"TMPDIR", nullptr, [] { return TempFolder(); }, "/tmp/"},
      {"NXR_PROGRAM_DIR", "/opt/nx", [] { return ProgramFolder(); }, "/opt/nx/"},
      {"NXR_COMPUTER_NAME", "BUILD-PC", [] { return *ComputerName(); }, "BUILD-PC"},
  };
  for (const Case& c : cases) {
    EnvGuard guard(c.variable);
    guard.Set(c.value);
    EXPECT_EQ(c.get(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST(Folders, ProgramPathAndFolderNameThisProgram) {
  EnvGuard guard("NXR_PROGRAM_DIR");
  guard.Set(nullptr);
  const std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("platform_tests"), std::string::npos);
  EXPECT_EQ(path.substr(0, ProgramFolder().size()), ProgramFolder());
  EXPECT_EQ(ProgramFolder().back(), '/');
}

TEST(Folders, NamesOfMachineAndUser) {
  EnvGuard guard("NXR_COMPUTER_NAME");
  guard.Set(nullptr);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName(), std::string(host));

  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(UserName(), pw->pw_name);
}

TEST(Folders, ResolvesNumericAndLocalNames) {
  EXPECT_EQ(ResolveFirstIPv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ResolveFirstIPv4("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ResolveFirstIPv4(""), std::nullopt);
}

// The mode bits of what is at path itself (links not followed); -1 when nothing is there.
int ModeAt(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(Folders, PrivateFolderIsMadeOwnerOnlyAndAnOpenOneIsRefusedUnchanged) {
  test::TestFolder dir;
  ASSERT_EQ(::mkdir((dir / "own").c_str(), 0700), 0);
  // The mode is set after mkdir, which the umask would cut.
  auto folderWithMode = [](mode_t mode) {
    return [mode](const std::string& p) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> place;  // what is there before
    bool accepted;
    int modeAfter;  // -1: not looked at (a link)
  } cases[] = {
      {"missing", [](const std::string&) {}, true, 0700},
      {"owner-only", folderWithMode(0700), true, 0700},
      {"open to all", folderWithMode(0777), false, 0777},
      {"sticky and open to all", folderWithMode(01777), false, 01777},
      {"open to the group", folderWithMode(0750), false, 0750},
      {"link to an owner-only folder",
       [&](const std::string& p) { std::filesystem::create_directory_symlink(dir / "own", p); }, false, -1},
      {"a file", [](const std::string& p) { test::TestFolder::Write(p, "x"); }, false, -1},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "parts";
    std::filesystem::remove_all(path);
    c.place(path);
    std::string refusal;
    EXPECT_EQ(EnsurePrivateFolder(path + "/", refusal), c.accepted) << c.what << ": " << refusal;
    EXPECT_EQ(refusal.empty(), c.accepted) << c.what;
    if (c.modeAfter >= 0) {
      EXPECT_EQ(ModeAt(path), c.modeAfter) << c.what << ": never changed to fit";
    }
  }
  EXPECT_EQ(ModeAt(dir / "own"), 0700);
}

TEST(Folders, PrivateFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user (nobody) for this test";
  test::TestFolder dir;
  const std::string path = dir / "parts";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string refusal;
  EXPECT_FALSE(EnsurePrivateFolder(path, refusal));
  EXPECT_NE(refusal.find("another user"), std::string::npos) << refusal;
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
}

TEST(Folders, PrivateTempFolderLiesInTheUsersCache) {
  test::TestFolder dir;
  EnvGuard xdg("XDG_CACHE_HOME");
  EnvGuard home("HOME");
  home.Set((dir / "home").c_str());
  const struct {
    const char* xdg;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {nullptr, dir / "home/.cache/nexarel-upd/"},
      {"relative/cache", dir / "home/.cache/nexarel-upd/"},  // only an absolute one counts
      {"", dir / "home/.cache/nexarel-upd/"},
  };
  const std::string xdgCache = dir / "xdg";
  for (const auto& c : cases) {
    xdg.Set(c.xdg);
    std::string refusal;
    EXPECT_EQ(PrivateTempFolder(refusal), c.expected) << (c.xdg ? c.xdg : "(unset)") << ": " << refusal;
  }
  xdg.Set(xdgCache.c_str());
  std::string refusal;
  EXPECT_EQ(PrivateTempFolder(refusal), xdgCache + "/nexarel-upd/") << refusal;
  EXPECT_EQ(ModeAt(xdgCache + "/nexarel-upd"), 0700);
  // Never the shared temporary folder, whatever TMPDIR says.
  EnvGuard tmp("TMPDIR");
  tmp.Set((dir / "home").c_str());
  EXPECT_EQ(PrivateTempFolder(refusal), xdgCache + "/nexarel-upd/");

  ASSERT_EQ(::chmod((xdgCache + "/nexarel-upd").c_str(), 0777), 0);
  EXPECT_EQ(PrivateTempFolder(refusal), std::nullopt);
  EXPECT_NE(refusal.find("open to other users"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace nxr::platform
