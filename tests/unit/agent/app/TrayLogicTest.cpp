// The tray window's rules as both windows (Qt, Win32) apply them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "agent/app/TTrayLogic.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/ControlFile.h"
#include "support/TempDir.h"

namespace nxr::app {
namespace {

using namespace engine;

// Each row pairs a window message with the effect FindMessageRule must report for it. Several
// messages share the Idle effect and differ only in the text the tray shows, so that text is
// compared only in rows that give one.
TEST(TrayMessageTable, EveryMessageAndItsEffect) {
  const struct {
    std::uint32_t message;
    TTrayEffect effect;
    const char* idleText;  // Idle only
  } cases[] = {
      {WM_UPD_STARTED, TTrayEffect::Busy, nullptr},
      {WM_UPD_IDLE, TTrayEffect::Idle, "Приложение в режиме обслуживания"},
      {WM_UPD_EXIT, TTrayEffect::Exit, nullptr},
      {WM_UPD_HIDE, TTrayEffect::Hide, nullptr},
      {WM_UPD_COMMAND, TTrayEffect::Command, nullptr},
      {WM_UPD_PROGRESS, TTrayEffect::Progress, nullptr},
      {WM_UPD_ERROR_ICON, TTrayEffect::ErrorIcon, nullptr},
      {WM_UPD_NO_REGISTRY, TTrayEffect::Idle, "Отсутствуют необходимые для работы ключи реестра"},
      {WM_UPD_FAILED, TTrayEffect::Idle, "При загрузке обновлений произошла ошибка"},
      {WM_UPD_ALL_LOADED, TTrayEffect::Idle, "Все доступные обновления загружены"},
      {WM_UPD_CANCELLED, TTrayEffect::Idle, "Загрузка обновлений отменена"},
      {WM_UPD_NO_CONNECTION, TTrayEffect::Idle, "Невозможно подключиться к Интернет"},
      {WM_UPD_READY, TTrayEffect::Ready, nullptr},
      {WM_UPD_INCOMPLETE, TTrayEffect::Idle, "Не все обновления были загружены"},
  };
  for (const auto& c : cases) {
    const TMessageRule* rule = FindMessageRule(c.message);
    // ASSERT ends the test at the first message with no rule, so rule is never dereferenced as
    // null below; the message is printed in hex to name the failing row.
    ASSERT_NE(rule, nullptr) << std::hex << c.message;
    EXPECT_EQ(rule->Effect, c.effect) << std::hex << c.message;
    if (c.idleText) {
      EXPECT_STREQ(rule->IdleText, c.idleText) << std::hex << c.message;
    }
  }
  // The worker's own command message and numbers outside the table are not the window's.
  for (std::uint32_t other : {WM_UPD_WORKER, 0x400u, 0x409u, 0x412u, 0x41Au, 0x112u})
    EXPECT_EQ(FindMessageRule(other), nullptr) << std::hex << other;
}

// Only the four control file commands map to a step. Any other number, 251 and 0 among them, maps
// to None, and the tray takes no step for it.
TEST(TrayCommands, ControlFileCommandsMapToUserSteps) {
  EXPECT_EQ(CommandStep(UPD_CMD_RELOAD), TCommandStep::Reload);
  EXPECT_EQ(CommandStep(UPD_CMD_EXIT), TCommandStep::Exit);
  EXPECT_EQ(CommandStep(UPD_CMD_STOP), TCommandStep::Stop);
  EXPECT_EQ(CommandStep(UPD_CMD_START), TCommandStep::Start);
  EXPECT_EQ(CommandStep(251), TCommandStep::None);
  EXPECT_EQ(CommandStep(0), TCommandStep::None);
}

// A total inside the bar's range passes into the bar unchanged: 400000 bytes with 65536 done gives
// a maximum of 400000 and a position of 65536. The detail text is checked only by its opening word
// and separator, since the sizes between them are not fixed here.
TEST(TrayProgress, TextsAndBarOfAnOrdinaryUpdate) {
  const TProgressView v = ProgressView({17, 400000, 65536});
  EXPECT_EQ(v.StatusText, "Загрузка обновления № 17");
  EXPECT_EQ(v.DetailText.rfind("Загружено ", 0), 0u) << v.DetailText;
  EXPECT_NE(v.DetailText.find(" из "), std::string::npos) << v.DetailText;
  EXPECT_EQ(v.BarMax, 400000);
  EXPECT_EQ(v.BarPos, 65536);
}

// Totals of two gibibytes and up exceed the int32 range, so ProgressView must scale both counts.
// Each case checks that the bar stays positive, that the position stays within it, and that the
// fraction is kept: 2 GiB total with 1 GiB done must come out near one half.
TEST(TrayProgress, UpdatesBeyondTwoGibibytesAreScaledIntoTheBar) {
  const std::int64_t gib = std::int64_t{1} << 30;
  const struct {
    std::int64_t total, done;
  } cases[] = {{2 * gib, gib}, {5 * gib, 5 * gib / 2}, {std::numeric_limits<std::int64_t>::max(), 0},
               {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) {
    const TProgressView v = ProgressView({3, c.total, c.done});
    EXPECT_GT(v.BarMax, 0) << c.total;
    EXPECT_LE(v.BarPos, v.BarMax) << c.total;
    // The same fraction as the byte counts, to the bar's own resolution.
    const double want = static_cast<double>(c.done) / static_cast<double>(c.total);
    // The 1e-6 tolerance allows for the rounding that scaling into a smaller range brings.
    EXPECT_NEAR(static_cast<double>(v.BarPos) / v.BarMax, want, 1e-6) << c.total;
  }
  // Just below the limit nothing is scaled.
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  // A total of exactly the largest int32 is used as it is, so scaling begins only above it.
  EXPECT_EQ(ProgressView({3, limit, limit - 1}).BarMax, limit);
  EXPECT_EQ(ProgressView({3, limit, limit - 1}).BarPos, limit - 1);
}

// Negative counts give an empty bar, and the position is clamped into 0 through total: 250 done of
// 100 gives 100, and -3 done gives 0.
TEST(TrayProgress, OddCountsStayInsideTheBar) {
  EXPECT_EQ(ProgressView({1, -5, -1}).BarMax, 0);
  EXPECT_EQ(ProgressView({1, -5, -1}).BarPos, 0);
  EXPECT_EQ(ProgressView({1, 100, 250}).BarPos, 100);  // more done than the total
  EXPECT_EQ(ProgressView({1, 100, -3}).BarPos, 0);
}

// BalloonDue takes the user-action flag by reference and the installed check as a callable; the
// counter 'asked' shows when that callable is consulted. The first call, with the flag set,
// returns false, clears the flag and skips the check. After that, every call asks the check and is
// true only while the service is reported absent.
TEST(TrayBalloon, ShownOnlyAfterPassesNoOneStartedAndWithoutTheUpgradeService) {
  int asked = 0;
  auto installed = [&asked](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  bool userAction = true;
  EXPECT_FALSE(BalloonDue(userAction, installed(false)));
  EXPECT_FALSE(userAction) << "a user's pass is consumed by the next ready message";
  EXPECT_EQ(asked, 0) << "the service is not asked after a user's pass";
  EXPECT_TRUE(BalloonDue(userAction, installed(false)));
  EXPECT_TRUE(BalloonDue(userAction, installed(false))) << "every automatic pass shows it";
  EXPECT_FALSE(BalloonDue(userAction, installed(true)));
  // Three consultations in all, one for each call after the first, confirm that the user's pass
  // skipped the check.
  EXPECT_EQ(asked, 3);
}

// Writes the given bytes as the control file in a fresh temporary folder and returns its path; me_
// is the logon name that ControlFileCommand compares with the one in the file.
class TrayControlFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    dir_.Write("downloadcomm.log", bytes);
    return dir_ / "downloadcomm.log";
  }
  test::TempDir dir_;
  const std::string me_ = "DOMAIN\\me";
};

// Reload, stop and start count only when the name in the file equals the caller's; another user's
// name or an empty one gives no command.
TEST_F(TrayControlFile, UserCommandsCountOnlyWithThisLogonsName) {
  for (std::int32_t command : {UPD_CMD_RELOAD, UPD_CMD_STOP, UPD_CMD_START}) {
    EXPECT_EQ(ControlFileCommand(Write(shell::ControlFileBytes(command, me_)), me_), command);
    EXPECT_EQ(ControlFileCommand(Write(shell::ControlFileBytes(command, "DOMAIN\\other")), me_), std::nullopt);
    EXPECT_EQ(ControlFileCommand(Write(shell::ControlFileBytes(command, "")), me_), std::nullopt);
  }
}

// Exit is taken even from a file whose name field is empty.
TEST_F(TrayControlFile, ExitCountsWhateverTheUser) {
  EXPECT_EQ(ControlFileCommand(Write(shell::ControlFileBytes(UPD_CMD_EXIT, "")), me_), UPD_CMD_EXIT);
}

// An empty file, the ten zero bytes of a fresh file, a changed first byte, a record two bytes
// short and an unknown command each give no command. So do a missing file, a blank path and an
// empty path.
TEST_F(TrayControlFile, BadFilesGiveNoCommand) {
  std::string foreignMagic = shell::ControlFileBytes(UPD_CMD_START, me_);
  foreignMagic[0] = '\x00';
  std::string truncated = shell::ControlFileBytes(UPD_CMD_START, me_);
  truncated.resize(truncated.size() - 2);
  for (const std::string& bytes : {std::string(), std::string(10, '\0'), foreignMagic, truncated,
                                   shell::ControlFileBytes(251, me_)})
    EXPECT_EQ(ControlFileCommand(Write(bytes), me_), std::nullopt) << bytes.size();
  EXPECT_EQ(ControlFileCommand(dir_ / "missing.log", me_), std::nullopt);
  EXPECT_EQ(ControlFileCommand("   ", me_), std::nullopt);
  EXPECT_EQ(ControlFileCommand("", me_), std::nullopt);
}

// Spaces around the watched path are removed before the file is opened.
TEST_F(TrayControlFile, TheWatchedPathIsTrimmed) {
  const std::string path = Write(shell::ControlFileBytes(UPD_CMD_START, me_));
  EXPECT_EQ(ControlFileCommand("  " + path + " ", me_), UPD_CMD_START);
}

#ifndef _WIN32
// The control file lies in a folder the machine's users can write: whatever
// they place there under its name must neither block the reader nor make it
// read without end. Only a regular file in its own right carries a command.
TEST_F(TrayControlFile, PlacedThingsReturnAtOnceAndOnlyAValidFileCommands) {
  // overLong is a valid record padded with 'x' to one byte past kControlFileMaxBytes, so its size
  // alone makes it wrong.
  const std::string valid = shell::ControlFileBytes(UPD_CMD_START, me_);
  std::string overLong = valid;
  overLong.resize(shell::kControlFileMaxBytes + 1, 'x');
  dir_.Write("target.log", valid);
  // file(bytes) gives a placer that writes exactly those bytes at the path it is handed.
  auto file = [](const std::string& bytes) {
    return [bytes](const std::string& p) { std::ofstream(p, std::ios::binary) << bytes; };
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> place;
    std::optional<std::int32_t> command;
  } cases[] = {
      {"valid file", file(valid), UPD_CMD_START},
      {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, std::nullopt},
      {"link to a valid file",
       [&](const std::string& p) { std::filesystem::create_symlink(dir_ / "target.log", p); }, std::nullopt},
      {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       std::nullopt},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, std::nullopt},
      {"over-long file", file(overLong), std::nullopt},
  };
  // Each case starts from an empty folder c, so a FIFO, link or folder placed by the previous case
  // cannot carry over.
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "c");
    dir_.MakeDir("c");
    const std::string path = dir_ / "c/downloadcomm.log";
    c.place(path);
    // The reader runs on its own thread, so a blocking open of the FIFO or an endless read of
    // /dev/zero shows up as a timeout instead of stalling the test itself.
    std::packaged_task<std::optional<std::int32_t>()> task([&] { return ControlFileCommand(path, me_); });
    auto answer = task.get_future();
    std::thread reader(std::move(task));
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The reader hangs (or reads without end): nothing can stop it, so the
      // test process ends here with the case named.
      std::fprintf(stderr, "control file reading hangs on: %s\n", c.what);
      // _Exit ends the process without unwinding, so the still-blocked reader thread is never
      // joined; joining would hang, and destroying a joinable std::thread would terminate.
      std::_Exit(1);
    }
    reader.join();
    // The link to a valid file is refused even though its target holds a start command: only a
    // regular file at the path itself counts.
    EXPECT_EQ(answer.get(), c.command) << c.what;
  }
}
#endif

}  // namespace
}  // namespace nxr::app
