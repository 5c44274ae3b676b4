#include "platform/ProgramLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "unit/platform/TestFolder.h"

namespace nxr::platform {
namespace {

using test::TestFolder;
namespace fs = std::filesystem;

constexpr std::uintmax_t kBound = 1 << 20;

// A tray's log in a process of its own (the log is the process's): with
// these environment variables (nullopt: unset), stderr into errFile, it
// calls LogToUserLog and writes the lines. Its exit status; a process that
// hangs (a FIFO waited for) is ended by an alarm and so fails.
int LogInChild(const std::map<std::string, std::optional<std::string>>& env, const std::vector<std::string>& lines,
               const std::string& errFile) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ::tzset();
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(2);
    ::alarm(60);
    LogToUserLog("NXUpdApp");
    for (const std::string& line : lines) WriteLogLine(line);
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return status;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Splits "<stamp> <text>"; the stamp's time as seconds since the epoch, or -1
// when it is no ISO 8601 local time with its offset.
long long StampSeconds(const std::string& line, std::string& text) {
  static const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)([+-])(\d\d):(\d\d) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, stamp)) return -1;
  text = m[10];
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  const long long offset = (std::stoi(m[8]) * 3600LL + std::stoi(m[9]) * 60LL) * (m[7] == "-" ? -1 : 1);
  return static_cast<long long>(::timegm(&t)) - offset;
}

TEST(UserLog, LinesGoToAPrivateFileWithLocalTimeStampsAndStayOnStderr) {
  struct Case {
    const char* what;
    std::optional<std::string> xdgStateHome;  // relative to the test folder when not absolute
    std::string expectedFolder;               // relative to the test folder
  } cases[] = {
      {"XDG_STATE_HOME, missing parents made", "/xdg/state", "xdg/state/nxupd"},
      {"no XDG_STATE_HOME: the home's .local/state", std::nullopt, "home/.local/state/nxupd"},
      {"a relative XDG_STATE_HOME counts for none", "relative/state", "home/.local/state/nxupd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder dir;
    fs::create_directory(dir / "home");
    std::optional<std::string> xdg = c.xdgStateHome;
    if (xdg && xdg->front() == '/') xdg = dir.Path() + *xdg;
    // Local time five and a half hours east of Greenwich, whatever the machine's zone.
    const std::map<std::string, std::optional<std::string>> env = {
        {"XDG_STATE_HOME", xdg}, {"HOME", dir / "home"}, {"TZ", "XST-05:30"}};
    const long long before = std::time(nullptr);
    ASSERT_EQ(LogInChild(env, {"NXUpdApp: window ready", "NXUpdApp: two\nlines\r in one"}, dir / "err1"), 0);
    // A second run appends; a file that others could read is closed to them.
    const std::string folder = dir / c.expectedFolder;
    const std::string file = folder + "/tray.log";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(LogInChild(env, {"NXUpdApp: ended"}, dir / "err2"), 0);
    const long long after = std::time(nullptr);

    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
    const std::vector<std::string> lines = Lines(TestFolder::Read(file));
    const std::vector<std::string> expected = {"NXUpdApp: window ready", "NXUpdApp: two lines  in one",
                                               "NXUpdApp: ended"};
    ASSERT_EQ(lines.size(), expected.size()) << TestFolder::Read(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string text;
      const long long at = StampSeconds(lines[i], text);
      EXPECT_EQ(text, expected[i]);
      EXPECT_NE(lines[i].find("+05:30 "), std::string::npos) << lines[i];
      EXPECT_TRUE(at >= before && at <= after) << lines[i];
    }
    // stderr has the lines as they are, and nothing else.
    EXPECT_EQ(TestFolder::Read(dir / "err1"), "NXUpdApp: window ready\nNXUpdApp: two\nlines\r in one\n");
    EXPECT_EQ(TestFolder::Read(dir / "err2"), "NXUpdApp: ended\n");
  }
}

TEST(UserLog, PastOneMebibyteTheFileBecomesTrayLog1AndANewOneBegins) {
  TestFolder dir;
  const std::string folder = dir / "nxupd";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/tray.log", old = file + ".1";
  TestFolder::Write(old, "the older one\n");
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_STATE_HOME", dir.Path()}};
  // Lines of 1000 characters and more, numbered, until well past the bound.
  std::vector<std::string> lines;
  for (int i = 0; i < 1200; ++i) lines.push_back("NXUpdApp: " + std::to_string(i) + " " + std::string(990, 'x'));
  ASSERT_EQ(LogInChild(env, lines, dir / "err"), 0);

  const std::vector<std::string> first = Lines(TestFolder::Read(old)), second = Lines(TestFolder::Read(file));
  // The older one was replaced; the first file passed the bound by its last line only.
  EXPECT_GT(fs::file_size(old), kBound);
  EXPECT_LT(fs::file_size(old), kBound + 1100);
  EXPECT_EQ(Mode(file), 0600u);
  // Every line once, in order, across both.
  ASSERT_EQ(first.size() + second.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& got = i < first.size() ? first[i] : second[i - first.size()];
    std::string text;
    EXPECT_GE(StampSeconds(got, text), 0) << got.substr(0, 40);
    EXPECT_EQ(text, lines[i]) << "line " << i;
  }
  EXPECT_EQ(Lines(TestFolder::Read(dir / "err")), lines);

  // A file left past the bound by an earlier run is moved aside at the start.
  const std::string big(kBound + 1, 'b');
  TestFolder::Write(file, big);
  ASSERT_EQ(LogInChild(env, {"NXUpdApp: window ready"}, dir / "err2"), 0);
  EXPECT_EQ(TestFolder::Read(old), big);
  ASSERT_EQ(Lines(TestFolder::Read(file)).size(), 1u);
  EXPECT_NE(TestFolder::Read(file).find(" NXUpdApp: window ready\n"), std::string::npos);
}

TEST(UserLog, WhatIsPlantedAtTheLogIsRefusedUnwrittenAndLinesStayOnStderr) {
  enum class Planted { LinkToFile, LinkToNowhere, FifoWithoutReader, FifoWithReader, Folder, FolderLink, OpenFolder };
  struct Case {
    const char* what;
    Planted planted;
    const char* why;  // in the one line that tells
  } cases[] = {
      {"a link to a file", Planted::LinkToFile, "tray.log is a symbolic link"},
      {"a link to nowhere", Planted::LinkToNowhere, "tray.log is a symbolic link"},
      {"a FIFO without a reader", Planted::FifoWithoutReader, "tray.log is no regular file"},
      {"a FIFO with a reader", Planted::FifoWithReader, "tray.log is no regular file"},
      {"a folder", Planted::Folder, "tray.log is no regular file"},
      {"the log's folder is a link", Planted::FolderLink, "nxupd is no folder of its own"},
      {"the log's folder is open to others", Planted::OpenFolder, "nxupd is open to other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder dir;
    const std::string folder = dir / "nxupd", file = folder + "/tray.log", target = dir / "target";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    int reader = -1;
    switch (c.planted) {
      case Planted::LinkToFile:
        TestFolder::Write(target, "someone's file\n");
        fs::create_symlink(target, file);
        break;
      case Planted::LinkToNowhere: fs::create_symlink(target, file); break;
      case Planted::FifoWithoutReader: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case Planted::FifoWithReader:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        break;
      case Planted::Folder: ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); break;
      case Planted::FolderLink:
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        fs::create_symlink(target, folder);
        break;
      case Planted::OpenFolder: ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); break;
    }
    ASSERT_EQ(LogInChild({{"XDG_STATE_HOME", dir.Path()}}, {"NXUpdApp: window ready"}, dir / "err"), 0);

    const std::vector<std::string> err = Lines(TestFolder::Read(dir / "err"));
    ASSERT_EQ(err.size(), 2u) << TestFolder::Read(dir / "err");
    EXPECT_EQ(err[0].rfind("NXUpdApp: lines go to stderr only, no log file: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.why), std::string::npos) << err[0];
    EXPECT_EQ(err[1], "NXUpdApp: window ready");
    // Nothing was written through what was planted, nor made in its stead.
    switch (c.planted) {
      case Planted::LinkToFile: EXPECT_EQ(TestFolder::Read(target), "someone's file\n"); break;
      case Planted::LinkToNowhere: EXPECT_FALSE(fs::exists(fs::symlink_status(target))); break;
      case Planted::FifoWithReader: {
        char byte;
        EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer left, nothing written
        ::close(reader);
        break;
      }
      case Planted::FolderLink: EXPECT_TRUE(fs::is_empty(target)); break;
      case Planted::OpenFolder: EXPECT_TRUE(fs::is_empty(folder)); break;
      default: break;
    }
    if (c.planted != Planted::FolderLink && c.planted != Planted::OpenFolder) {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
    }
  }
}

}  // namespace
}  // namespace nxr::platform
