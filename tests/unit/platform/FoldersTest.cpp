#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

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

}  // namespace
}  // namespace nxr::platform
