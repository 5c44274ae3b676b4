// The agent's tray shape under Xvfb with tint2 as the notification area:
// real clicks through xdotool, screenshots through ImageMagick into
// build/<preset>/test-output/app/.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "AppHarness.h"

namespace nxr::test {
namespace {

const std::string kCaption = "Загрузка обновлений ИСС КОРВИНА";

std::string OutputFolder() {
  std::filesystem::create_directories(NXR_APP_TEST_OUTPUT);
  return NXR_APP_TEST_OUTPUT;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An X display of its own with a tray host on it.
class Desktop {
 public:
  Desktop() {
    xvfb_ = std::make_unique<Process>(FindProgram("Xvfb", "xvfb"),
                                      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "800x600x24",
                                                               "-nolisten", "tcp"},
                                      std::map<std::string, std::string>{}, dir_ / "xvfb.log");
    std::smatch m;
    std::string log;
    if (!Eventually([&] {
          log = ReadAll(dir_ / "xvfb.log");
          return std::regex_search(log, m, std::regex("^([0-9]+)\n", std::regex::multiline));
        }, std::chrono::milliseconds(30000)))
      throw std::runtime_error("Xvfb did not start: " + log);
    display_ = ":" + m[1].str();
    dir_.Write("tint2rc",
               "panel_items = S\npanel_size = 100% 32\npanel_position = bottom center horizontal\n"
               "systray_padding = 4 2 4\nsystray_icon_size = 24\nbackground_color = #303030 100\n");
    // Now and then (once in many runs on a loaded machine) tint2 ends at once
    // with "could not open display" although Xvfb has said it is ready: one
    // that has ended is started again, up to three times. One that runs may
    // take a while (it waits for a window manager first).
    for (int attempt = 1;; ++attempt) {
      tint2_ = std::make_unique<Process>(FindProgram("tint2", "tint2"),
                                         std::vector<std::string>{"-c", dir_ / "tint2rc"}, Env(), dir_ / "tint2.log");
      bool ended = false;
      if (Eventually(
              [&] {
                if (!Run({"xdotool", "search", "--classname", "tint2"}).empty()) return true;
                ended = tint2_->Wait(std::chrono::milliseconds(20)) != -1;
                return ended;
              },
              std::chrono::milliseconds(30000)) &&
          !ended)
        break;
      if (!ended || attempt == 3) throw std::runtime_error("tint2 did not start: " + ReadAll(dir_ / "tint2.log"));
    }
  }

  // A UTF-8 locale as on any desktop: xdotool matches window names in the
  // locale's encoding, and the caption is Cyrillic.
  std::map<std::string, std::string> Env() const {
    return {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"LC_ALL", "C.UTF-8"}};
  }

  // Runs a tool on this display; its stdout.
  std::string Run(const std::vector<std::string>& cmd) {
    const std::string out = dir_ / ("tool-" + std::to_string(++runs_) + ".out");
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    Process p(FindProgram(cmd[0], cmd[0]), args, Env(), out);
    p.Wait(std::chrono::milliseconds(30000));
    return ReadAll(out);
  }

  std::vector<std::string> Windows(const std::vector<std::string>& search) {
    std::vector<std::string> cmd{"xdotool", "search"};
    cmd.insert(cmd.end(), search.begin(), search.end());
    std::istringstream ss(Run(cmd));
    std::vector<std::string> ids;
    for (std::string id; ss >> id;)
      if (std::all_of(id.begin(), id.end(), ::isdigit)) ids.push_back(id);
    return ids;
  }

  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry GeometryOf(const std::string& id) {
    Geometry g;
    std::istringstream ss(Run({"xdotool", "getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(ss, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") g.x = v;
      if (k == "Y") g.y = v;
      if (k == "WIDTH") g.w = v;
      if (k == "HEIGHT") g.h = v;
    }
    return g;
  }

  // The tray icon: a small window of the program's class embedded in the panel.
  std::string TrayIconWindow() {
    std::string found;
    Eventually([&] {
      for (const auto& id : Windows({"--onlyvisible", "--classname", "NXUpdApp"})) {
        const Geometry g = GeometryOf(id);
        if (g.w > 0 && g.w <= 32 && g.h <= 32 && g.y > 500) found = id;
      }
      return !found.empty();
    }, std::chrono::milliseconds(30000));
    return found;
  }

  std::string MainWindow(bool visible) {
    std::string found;
    Eventually([&] {
      std::vector<std::string> search;
      if (visible) search.push_back("--onlyvisible");
      search.insert(search.end(), {"--name", "^" + kCaption + "$"});
      const auto ids = Windows(search);
      if (!ids.empty()) found = ids.back();
      return !found.empty();
    }, std::chrono::milliseconds(30000));
    return found;
  }

  // Screenshot of a window, or of a part of the screen; "width height colours".
  std::string Shot(const std::string& window, const std::string& file, const std::string& crop = "") {
    const std::string path = OutputFolder() + "/" + file;
    if (crop.empty()) {
      Run({"import", "-display", display_, "-window", window, path});
    } else {
      Run({"import", "-display", display_, "-window", "root", "-crop", crop, "+repage", path});
    }
    return Run({"identify", "-format", "%w %h %k", path});
  }

  const std::string& Display() const { return display_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> tint2_;
  std::string display_;
  int runs_ = 0;
};

int Colours(const std::string& identify) {
  std::istringstream ss(identify);
  int w = 0, h = 0, k = 0;
  ss >> w >> h >> k;
  return k;
}

class TrayShape : public ::testing::Test {
 protected:
  std::unique_ptr<Process> StartTray(Installation& inst, const std::string& session, const std::string& user,
                                     const std::string& log) {
    auto env = desktop_.Env();
    env["NXR_LOGON_USER"] = user;
    auto p = inst.Start({}, env, log, session);
    EXPECT_TRUE(Eventually([&] { return p->Log().find("window ready") != std::string::npos; })) << p->Log();
    return p;
  }
  Desktop desktop_;
};

TEST_F(TrayShape, WindowIdleAndBusyStartClickCloseByFrameAndExitBySecondStart) {
  InstallationOptions o;
  o.slowParts = true;
  Installation inst(o);
  auto app = StartTray(inst, "s1", "HOST\\userA", "tray.log");

  const std::string icon = desktop_.TrayIconWindow();
  ASSERT_FALSE(icon.empty()) << "no tray icon";
  const auto g = desktop_.GeometryOf(icon);
  // The tray host embeds the icon first and the icon paints itself after.
  std::string trayShot;
  Eventually([&] {
    trayShot = desktop_.Shot(
        "", "tray-icon.png",
        std::to_string(g.w) + "x" + std::to_string(g.h) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y));
    return Colours(trayShot) > 2;
  }, std::chrono::milliseconds(30000));
  desktop_.Shot("", "screen-with-tray.png", "800x600+0+0");
  EXPECT_GT(Colours(trayShot), 2) << trayShot;

  // First showing hid the window; a double click on the icon opens it.
  desktop_.Run({"xdotool", "mousemove", "--window", icon, "8", "8", "click", "--repeat", "2", "--delay", "100", "1"});
  const std::string window = desktop_.MainWindow(true);
  ASSERT_FALSE(window.empty()) << app->Log();
  const std::string idle = desktop_.Shot(window, "window-idle.png");
  EXPECT_EQ(idle.substr(0, idle.rfind(' ')), "321 110");
  EXPECT_GT(Colours(idle), 2);

  // A real click on Start starts a pass.
  desktop_.Run({"xdotool", "mousemove", "--window", window, "48", "88", "click", "1"});
  ASSERT_TRUE(Eventually([&] { return inst.State() == 1; })) << app->Log();
  ASSERT_TRUE(Eventually([&] { return app->Log().find("message 0x401") != std::string::npos; })) << app->Log();
  const std::string busy = desktop_.Shot(window, "window-busy.png");
  EXPECT_EQ(busy.substr(0, busy.rfind(' ')), "321 110");
  EXPECT_GT(Colours(busy), 2);

  // Closing by the window's own rules (Escape closes as the frame does) hides it.
  desktop_.Run({"xdotool", "key", "--window", window, "Escape"});
  ASSERT_TRUE(Eventually([&] { return app->Log().find("hidden into the tray") != std::string::npos; }));
  EXPECT_EQ(app->Wait(std::chrono::milliseconds(0)), -1) << "closing by the frame ended the program";

  // A second start ends at once and leaves the hidden window hidden.
  EXPECT_EQ(inst.Run({}, "second.log", "s1"), 0);
  EXPECT_TRUE(desktop_.Windows({"--onlyvisible", "--name", "^" + kCaption + "$"}).empty());

  // A second start with "exit" ends the first.
  EXPECT_EQ(inst.Run({"EXIT"}, "exit.log", "s1"), 0);
  EXPECT_EQ(app->Wait(std::chrono::milliseconds(60000)), 0) << app->Log();
}

TEST_F(TrayShape, BalloonAfterAnAutomaticPassOnlyAndItsClickStartsTheClient) {
  // A daily task in the next minute but one at the latest, so that the
  // user's pass below is over before it fires.
  std::time_t now = std::time(nullptr);
  std::tm t = *std::localtime(&now);
  const int ahead = t.tm_sec < 40 ? 1 : 2;
  now += ahead * 60;
  t = *std::localtime(&now);
  InstallationOptions o;
  o.settings += "[DownloadTasks]\nt1=Task1\n[Task1]\nTaskType=1\nHour=" + std::to_string(t.tm_hour) +
                "\nMin=" + std::to_string(t.tm_min) + "\n";
  Installation inst(o);
  inst.Dir().Write("install/Client/Corvina.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
  std::filesystem::permissions(inst / "install/Client/Corvina.exe", std::filesystem::perms::owner_all);
  auto app = StartTray(inst, "s1", "HOST\\userA", "tray.log");

  // A pass the user asked for (a command of this user's) shows no balloon.
  inst.Command(255, "HOST\\userA");
  ASSERT_TRUE(Eventually([&] { return Count(app->Log(), "message 0x417") == 1; })) << app->Log();
  EXPECT_EQ(Count(app->Log(), "balloon shown"), 0);

  // The automatic pass of the task finds a new update and shows the balloon.
  inst.Tree().Publish({.id = 3, .size = 20000, .updver = 2, .partSize = 4096});
  ASSERT_TRUE(Eventually([&] { return Count(app->Log(), "message 0x417") == 2; },
                         std::chrono::milliseconds(200000)))
      << app->Log();
  ASSERT_TRUE(Eventually([&] { return Count(app->Log(), "balloon shown") == 1; })) << app->Log();

  std::string balloon;
  Eventually([&] {
    for (const auto& id : desktop_.Windows({"--onlyvisible", "--classname", "NXUpdApp"})) {
      const auto g = desktop_.GeometryOf(id);
      if (g.w > 100 && g.h > 20) balloon = id;
    }
    return !balloon.empty();
  }, std::chrono::milliseconds(20000));
  ASSERT_FALSE(balloon.empty()) << "no balloon window";
  desktop_.Shot(balloon, "balloon.png");
  desktop_.Run({"xdotool", "mousemove", "--window", balloon, "20", "20", "click", "1"});
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(inst / "install/Client/started"); })) << app->Log();
}

TEST_F(TrayShape, UnreachableServerTurnsTheIconToTheErrorIcon) {
  InstallationOptions o;
  o.updateServer = "http://127.0.0.1:" + std::to_string(FreePort());  // nobody listens there
  Installation inst(o);
  auto app = StartTray(inst, "s1", "HOST\\userA", "tray.log");
  inst.Command(255, "HOST\\userA");
  ASSERT_TRUE(Eventually([&] { return app->Log().find("message 0x416") != std::string::npos; })) << app->Log();
  EXPECT_NE(app->Log().find("message 0x407"), std::string::npos);
  EXPECT_EQ(inst.State(), 5);
  const std::string icon = desktop_.TrayIconWindow();
  ASSERT_FALSE(icon.empty());
  const auto g = desktop_.GeometryOf(icon);
  std::string shot;
  Eventually([&] {
    shot = desktop_.Shot("", "tray-icon-error.png",
                         std::to_string(g.w) + "x" + std::to_string(g.h) + "+" + std::to_string(g.x) + "+" +
                             std::to_string(g.y));
    return Colours(shot) > 2;
  }, std::chrono::milliseconds(30000));
  EXPECT_GT(Colours(shot), 2) << shot;
}

// Also: a logout that ends the session's programs by signal ends each agent
// as "Завершить работу" does (its worker ended, exit code 0).
TEST_F(TrayShape, ACommandWithOneUsersNameStartsOnlyThatUsersAgentAndLogoutSignalsEndThem) {
  Installation inst;
  auto a = StartTray(inst, "sa", "HOST\\userA", "tray-a.log");
  auto b = StartTray(inst, "sb", "HOST\\userB", "tray-b.log");
  inst.Command(255, "HOST\\userA");
  ASSERT_TRUE(Eventually([&] { return Count(a->Log(), "message 0x405") >= 1; })) << a->Log();
  inst.Command(255, "HOST\\userB");
  ASSERT_TRUE(Eventually([&] { return Count(b->Log(), "message 0x405") >= 1; })) << b->Log();
  EXPECT_EQ(Count(a->Log(), "message 0x405"), 1) << a->Log() << "\n----\n" << b->Log();
  EXPECT_EQ(Count(b->Log(), "message 0x405"), 1) << a->Log() << "\n----\n" << b->Log();

  a->Signal(SIGTERM);
  b->Signal(SIGHUP);
  EXPECT_EQ(a->Wait(std::chrono::milliseconds(60000)), 0) << a->Log();
  EXPECT_EQ(b->Wait(std::chrono::milliseconds(60000)), 0) << b->Log();
  for (const auto* p : {a.get(), b.get()}) {
    EXPECT_NE(p->Log().find("end of session"), std::string::npos) << p->Log();
    EXPECT_NE(p->Log().find("NXUpdApp: ended"), std::string::npos) << p->Log();
  }
}

}  // namespace
}  // namespace nxr::test
