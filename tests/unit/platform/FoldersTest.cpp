/*
 * Tests the folder lookups and folder checks of platform/Folders. Environment variables redirect
 * each well-known folder, and the program, machine and user names match the system's. The private,
 * service, state and temp folders are either made with fixed modes or refused, mended or moved
 * aside. EnvGuard saves a variable when it is built and restores it when it is destroyed, so a
 * test can change the environment and leave it as it found it. Most tests run a table of cases:
 * each puts something at one path, calls the function, then compares the result and the mode that
 * ModeAt reads; cases that need another account's file run only as root.
 */
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "unit/platform/TestFolder.h"

namespace nxr::platform {
namespace {

// Restores one environment variable at the end of a scope.
class EnvGuard {
 public:
  // An unset variable leaves old_ empty, while a variable set to "" stores "". The destructor can
  // therefore tell the two apart and recreate exactly the earlier state.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
  }
  // Puts back the saved value, or unsets the variable if it was unset when the guard was built.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A null value unsets the variable; this is how the case tables mark "(unset)".
  void Set(const char* value) const {
    if (value) ::setenv(name_, value, 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; every caller passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The expected values show how each folder is derived. A trailing slash is added ("/srv/common"
// gives "/srv/common/"). An empty value falls back just as an unset one does ("" gives
// "/var/lib/"). From the colon-separated STATE_DIRECTORY only the first entry counts
// ("/var/lib/a:/var/lib/b" gives "/var/lib/a/").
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
      // The service's state folder: systemd's first, else ours, never the settings' folder.
      {"STATE_DIRECTORY", "/var/lib/a:/var/lib/b", [] { return ServiceStateFolderPath(); }, "/var/lib/a/"},
      {"STATE_DIRECTORY", nullptr, [] { return ServiceStateFolderPath(); }, "/var/lib/nexarel-upd/"},
      {"NXR_AGENT_STATE_DIR", "/srv/state", [] { return ServiceStateFolderPath("/etc/nexarel/"); }, "/srv/state/"},
      {"NXR_AGENT_STATE_DIR", "", [] { return ServiceStateFolderPath("/etc/nexarel/"); }, "/var/lib/nexarel-upd/"},
  };
  // ServiceStateFolderPath reads both variables, so both are cleared first. Otherwise a value left
  // over from the outer environment would hide the fallback that the unset cases expect.
  EnvGuard state("STATE_DIRECTORY"), agentState("NXR_AGENT_STATE_DIR");
  state.Set(nullptr);
  agentState.Set(nullptr);
  for (const Case& c : cases) {
    // This guard lives for one iteration, so each case sees only its own variable set, never a
    // value from an earlier case.
    EnvGuard guard(c.variable);
    guard.Set(c.value);
    EXPECT_EQ(c.get(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
}

// With NXR_PROGRAM_DIR unset, the path comes from the running executable. It must be absolute,
// name this test binary, and start with ProgramFolder, which ends in '/'.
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
  // Passing one byte less than the buffer keeps the last byte zero, so the name is terminated even
  // if it is truncated.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName(), std::string(host));

  passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(UserName(), pw->pw_name);
}

TEST(Folders, ResolvesNumericAndLocalNames) {
  // Numeric addresses come back unchanged, with no lookup needed; an empty name yields nothing.
  EXPECT_EQ(ResolveFirstIPv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ResolveFirstIPv4("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ResolveFirstIPv4(""), std::nullopt);
}

// The mode bits of what is at path itself (links not followed); -1 when nothing is there.
int ModeAt(const std::string& path) {
  // lstat is used so that a link reports its own mode, not its target's. The 07777 mask keeps the
  // setuid, setgid and sticky bits, so 01777 reads as 01777.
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
  // The path is cleared before each case, so what one case placed or made never decides the next.
  for (const auto& c : cases) {
    const std::string path = dir / "parts";
    std::filesystem::remove_all(path);
    c.place(path);
    std::string refusal;
    // Acceptance and an empty refusal must agree. Only the missing case and the 0700 folder pass,
    // and the missing one is created with mode 0700.
    EXPECT_EQ(EnsurePrivateFolder(path + "/", refusal), c.accepted) << c.what << ": " << refusal;
    EXPECT_EQ(refusal.empty(), c.accepted) << c.what;
    if (c.modeAfter >= 0) {
      EXPECT_EQ(ModeAt(path), c.modeAfter) << c.what << ": never changed to fit";
    }
  }
  // The link case pointed at this folder; refusing the link leaves its target as it was.
  EXPECT_EQ(ModeAt(dir / "own"), 0700);
}

TEST(Folders, PrivateFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user (nobody) for this test";
  test::TestFolder dir;
  const std::string path = dir / "parts";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The folder is given to nobody (65534) with mode 0700. Its mode would pass, so the refusal
  // comes from the owner alone.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string refusal;
  EXPECT_FALSE(EnsurePrivateFolder(path, refusal));
  EXPECT_NE(refusal.find("another user"), std::string::npos) << refusal;
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
}

// What EnsureServiceFolder leaves at the name and beside it, for each use.
TEST(Folders, ServiceFolderIsMadeMendedOrMovedAside) {
  test::TestFolder dir;
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  // Each placed folder holds a file named "inside". A fresh folder lacks it, which is how the
  // moved-aside cases are told apart at the check for made afresh.
  auto folderWithMode = [](mode_t mode, uid_t uid = ::geteuid()) {
    return [mode, uid](const std::string& p) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      test::TestFolder::Write(p + "/inside", "x");
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
      if (uid != ::geteuid()) {
        ASSERT_EQ(::chown(p.c_str(), uid, ::getegid()), 0);
      }
    };
  };
  constexpr int kNone = -1;  // nothing there afterwards (or a link: not looked at)
  constexpr int kAside = -2; // what was there is moved aside; a fresh folder is made
  using U = ServiceFolderUse;
  const struct {
    const char* what;
    std::function<void(const std::string&)> place;
    U use;
    bool fit;
    int modeAfter;  // of the folder at the name; kAside: a fresh one, what was there lies beside it
    // Defaults to false, so only the two cases with another user's folder name it.
    bool needsRoot = false;
  } cases[] = {
      {"missing scratch", [](const std::string&) {}, U::Scratch, true, 0750},
      {"missing kept", [](const std::string&) {}, U::Kept, true, 0755},
      {"missing settings", [](const std::string&) {}, U::Settings, false, kNone},
      {"own folder", folderWithMode(0755), U::Kept, true, 0755},
      {"own scratch folder", folderWithMode(0700), U::Scratch, true, 0700},
      {"shared with the group, setgid", folderWithMode(02775), U::Kept, true, 02775},
      {"shared with the group, setgid, as scratch", folderWithMode(02775), U::Scratch, true, kAside},
      {"group-writable without setgid", folderWithMode(0775), U::Kept, true, 0755},
      {"open to all, kept", folderWithMode(0777), U::Kept, true, 0755},
      {"open to all, settings", folderWithMode(0777), U::Settings, true, 0755},
      {"open to all, scratch", folderWithMode(0777), U::Scratch, true, kAside},
      {"link to a folder, scratch",
       [&](const std::string& p) { std::filesystem::create_directory_symlink(dir / "elsewhere", p); }, U::Scratch,
       true, kAside},
      {"link to a folder, kept",
       [&](const std::string& p) { std::filesystem::create_directory_symlink(dir / "elsewhere", p); }, U::Kept, true,
       kAside},
      {"link to a folder, settings",
       [&](const std::string& p) { std::filesystem::create_directory_symlink(dir / "elsewhere", p); },
       U::Settings, false, kNone},
      {"a file", [](const std::string& p) { test::TestFolder::Write(p, "x"); }, U::Kept, true, kAside},
      {"another user's, kept", folderWithMode(0755, 65534), U::Kept, true, kAside, true},
      {"another user's, settings", folderWithMode(0755, 65534), U::Settings, false, 0755, true},
  };
  // The table shows the rule by use. Kept mends a group-writable folder without setgid (0775
  // becomes 0755) and one open to all in place. Scratch moves aside even a setgid group folder
  // (02775). Settings never makes a missing folder and refuses a link.
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    const std::string path = dir / "svc";
    std::filesystem::remove_all(path);
    // Earlier "svc.refused-" entries are removed, so the count taken after the call sees only what
    // this case moved aside.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().filename().string().rfind("svc.refused-", 0) == 0) std::filesystem::remove_all(e.path());
    c.place(path);
    std::string note;
    // What it makes has its modes whatever the umask.
    const mode_t mask = ::umask(0077);
    EXPECT_EQ(EnsureServiceFolder(path + "/", c.use, note), c.fit) << c.what << ": " << note;
    ::umask(mask);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().filename().string().rfind("svc.refused-", 0) == 0) aside.push_back(e.path().string());
    if (c.modeAfter == kAside) {
      // A fresh folder made after moving something aside is 0750 for Scratch and 0755 for the
      // other uses.
      EXPECT_EQ(ModeAt(path), c.use == U::Scratch ? 0750 : 0755) << c.what;
      EXPECT_FALSE(std::filesystem::exists(path + "/inside")) << c.what << ": made afresh";
      ASSERT_EQ(aside.size(), 1u) << c.what;
      EXPECT_NE(note.find("moved aside"), std::string::npos) << c.what << ": " << note;
    } else {
      EXPECT_TRUE(aside.empty()) << c.what;
      if (c.modeAfter != kNone) {
        EXPECT_EQ(ModeAt(path), c.modeAfter) << c.what << ": " << note;
      }
    }
  }
  // A link moved aside is the link itself: the folder it led to is untouched.
  EXPECT_EQ(ModeAt(dir / "elsewhere"), 0755);
}

// A hold judges the folder it opened by the service folders' rule, so that a
// folder put at the path after EnsureServiceFolder checked it is never held.
TEST(Folders, AHoldTakesOnlyAFolderThatPassesTheRuleThroughItsOwnDescriptor) {
  test::TestFolder dir;
  ASSERT_EQ(::mkdir((dir / "fit").c_str(), 0755), 0);
  auto folderWithMode = [](mode_t mode, uid_t uid = ::geteuid()) {
    return [mode, uid](const std::string& p) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
      if (uid != ::geteuid()) {
        ASSERT_EQ(::chown(p.c_str(), uid, ::getegid()), 0);
      }
    };
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> place;
    bool held;
    bool needsRoot = false;
  } cases[] = {
      {"own, others read", folderWithMode(0755), true},
      {"own, nobody else", folderWithMode(0700), true},
      {"shared with the group, setgid", folderWithMode(02775), true},
      {"group-writable without setgid", folderWithMode(0775), false},
      {"open to all", folderWithMode(0777), false},
      {"open to all, sticky", folderWithMode(01777), false},
      {"a link to a fit folder",
       [&](const std::string& p) { std::filesystem::create_directory_symlink(dir / "fit", p); }, false},
      {"a file", [](const std::string& p) { test::TestFolder::Write(p, "x"); }, false},
      {"missing", [](const std::string&) {}, false},
      {"another user's", folderWithMode(0755, 65534), false, true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string path = dir / "svc";
    std::filesystem::remove_all(path);
    c.place(path);
    // The hold is a temporary; only Held() is read before it ends. A 0775 folder without setgid is
    // not held, although Kept use would mend it, so the hold only judges and never changes the
    // folder.
    EXPECT_EQ(FolderHold(path + "/").Held(), c.held) << c.what;
  }
}

// The state folder is held to the service folders' rule (Kept); what was
// done to it is in the note, and the path is the folder's own.
TEST(Folders, ServiceStateFolderIsMadeOrMovedAsideWithANote) {
  test::TestFolder dir;
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  EnvGuard state("STATE_DIRECTORY"), agentState("NXR_AGENT_STATE_DIR");
  // With STATE_DIRECTORY cleared, NXR_AGENT_STATE_DIR alone chooses the folder.
  state.Set(nullptr);
  const std::string folder = dir / "state";
  agentState.Set(folder.c_str());
  const struct {
    const char* what;
    std::function<void()> place;
    const char* note;  // in the note ("" none)
  } cases[] = {
      {"missing: made", [] {}, ""},
      {"its own: used", [] {}, ""},
      {"a link: moved aside",
       [&] {
         std::filesystem::remove_all(folder);
         std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
       },
       "moved aside"},
  };
  // The cases share one folder and run in order. The first makes it, the second finds it already
  // there, and the third swaps it for a link before the call. Reordering them changes what each
  // case tests.
  for (const auto& c : cases) {
    c.place();
    std::string note;
    EXPECT_EQ(ServiceStateFolder(note), folder + "/") << c.what << ": " << note;
    // An empty expected note means that nothing may be reported at all.
    if (*c.note == '\0') {
      EXPECT_EQ(note, "") << c.what;
    } else {
      EXPECT_NE(note.find(c.note), std::string::npos) << c.what << ": " << note;
    }
    // The mode is 0755 each time, including for the folder made after the link was moved aside.
    EXPECT_EQ(ModeAt(folder), 0755) << c.what;
  }
  // The parent "missing" does not exist and is not created: the result is nothing, and the note
  // says so.
  agentState.Set((dir / "missing/state").c_str());
  std::string note;
  EXPECT_EQ(ServiceStateFolder(note), std::nullopt);
  EXPECT_NE(note.find("cannot be created"), std::string::npos) << note;
}

// Only a regular file owned by this user (or root) that neither the group nor others can write is
// trusted. A link is refused even when its target would pass, so the link is not followed.
TEST(Folders, AdministratorsFileIsOwnedByRootOrThisUserAndWrittenByNobodyElse) {
  test::TestFolder dir;
  const std::string target = dir / "target.ini";
  test::TestFolder::Write(target, "[ProxyParams]\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const struct {
    const char* what;
    std::function<void(const std::string&)> place;
    bool trusted;
    bool needsRoot = false;
  } cases[] = {
      {"own, others read", [](const std::string& p) { test::TestFolder::Write(p, "x"), ::chmod(p.c_str(), 0644); }, true},
      {"own, the group reads", [](const std::string& p) { test::TestFolder::Write(p, "x"), ::chmod(p.c_str(), 0640); }, true},
      {"the group writes", [](const std::string& p) { test::TestFolder::Write(p, "x"), ::chmod(p.c_str(), 0664); }, false},
      {"others write", [](const std::string& p) { test::TestFolder::Write(p, "x"), ::chmod(p.c_str(), 0646); }, false},
      {"a link to a trusted file", [&](const std::string& p) { std::filesystem::create_symlink(target, p); }, false},
      {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false},
      {"missing", [](const std::string&) {}, false},
      {"another user's",
       [](const std::string& p) { test::TestFolder::Write(p, "x"), ::chmod(p.c_str(), 0644), (void)::chown(p.c_str(), 65534, 65534); },
       false, true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string path = dir / "settings.ini";
    std::filesystem::remove_all(path);
    c.place(path);
    std::string refusal;
    EXPECT_EQ(IsAdministratorsFile(path, refusal), c.trusted) << c.what << ": " << refusal;
    EXPECT_EQ(refusal.empty(), c.trusted) << c.what;
  }
}

// The folder is "nexarel-upd/" under XDG_CACHE_HOME only when that value is absolute and
// non-empty; otherwise it goes under HOME/.cache.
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
  // The folder that PrivateTempFolder makes is owner-only (0700).
  EXPECT_EQ(ModeAt(xdgCache + "/nexarel-upd"), 0700);
  // Never the shared temporary folder, whatever TMPDIR says.
  EnvGuard tmp("TMPDIR");
  // TMPDIR now points somewhere else, yet the answer stays the cache folder.
  tmp.Set((dir / "home").c_str());
  EXPECT_EQ(PrivateTempFolder(refusal), xdgCache + "/nexarel-upd/");

  // Opened to 0777, the existing folder is refused with a note rather than mended back to 0700.
  ASSERT_EQ(::chmod((xdgCache + "/nexarel-upd").c_str(), 0777), 0);
  EXPECT_EQ(PrivateTempFolder(refusal), std::nullopt);
  EXPECT_NE(refusal.find("open to other users"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace nxr::platform
