#pragma once
// Runs nxupd-pass, the agent's one-pass command, on a temporary installation
// (registry file, settings file, upgrades folder with "dbstate.xml", parts
// folder) and reads back what a pass leaves: the window messages it printed,
// its outcome line and exit code, the download state record, the upgrade
// command file and the assembled updates.
//
// Every pause of the pass is scaled down with --pause-ms, so a pass that
// retries and waits still ends in well under a second.
//
// The program is the nxupd-pass built beside these tests, unless
// NXR_AGENT_PASS_EXE names another one, e.g. the Windows build's
// nxupd-pass.exe; NXR_AGENT_PASS_WINE then names the wrapper that runs it
// (scripts/wine-run.sh, whose WINEPREFIX the caller sets). That way the same
// cases show that the Windows HTTP client behaves on the wire as the Linux
// one. Under wine every absolute path among a pass's arguments is given as a
// Windows path (wine's drive Z: is the Linux root), and what only the Linux
// program can do (its registry file) is skipped, each case saying why.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/UpdateTree.h"

namespace nxr::test {


// The program the passes run, and what runs it.
struct PassProgram {
  std::string exe;      // empty: none in this build
  std::string wrapper;  // empty: the program runs by itself
};

inline const PassProgram& ThePassProgram() {
  static const PassProgram program = [] {
    PassProgram p{NXUPD_PASS_EXE, ""};
    if (const char* exe = std::getenv("NXR_AGENT_PASS_EXE"); exe && *exe) p.exe = exe;
    if (const char* wine = std::getenv("NXR_AGENT_PASS_WINE"); wine && *wine) p.wrapper = wine;
    return p;
  }();
  return program;
}

inline bool PassUnderWine() { return !ThePassProgram().wrapper.empty(); }

// The unit of the passes' pauses (--pause-ms). The manifest's watchdog fires
// after 3 units; under wine a unit of 150 ms leaves it room for the Windows
// program's first request, which also loads WinHTTP and what it needs (at
// 100 ms a request through the system's proxy missed it once in ten runs).
inline int PauseMs() { return PassUnderWine() ? 150 : 50; }

// "/x/y" as wine sees it: "Z:\x\y".
inline std::string WinePath(const std::string& path) {
  std::string w = "Z:" + path;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

// Whether an argument is a path of this machine's: it starts with "/" and its
// first folder exists. A base64 key may start with "/" too ("/lQQ...="), and
// must reach the program as it is.
inline bool IsHostPath(const std::string& a) {
  if (a.rfind('/', 0) != 0) return false;
  const auto second = a.find('/', 1);
  if (second == std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(a.substr(0, second), ec);
}

struct PassResult {
  int exit = -1;
  std::vector<std::string> messages;  // names of the printed window messages, in order
  std::string outcome;                // the last line, "outcome: ... (state N)"
  std::string output;                 // all of stdout
  std::string errors;                 // stderr
};

struct StateRecord {
  std::int32_t state = 0;
  std::int32_t id = 0;
  std::int64_t total = 0;
  std::int64_t done = 0;
  double time = 0;
};

class AgentPass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ThePassProgram().exe.empty())
      GTEST_SKIP() << "nxupd-pass is not part of this build yet; the agent's passes cannot run";
    www = dir.MakeDir("www");
    upgrades = dir.MakeDir("upgrades");
    parts = dir.MakeDir("parts");
    scratch = dir.MakeDir("scratch");
    dir.Write("settings.ini", "[AutoUpdate]\nenabled=1\n[AutoUpdateApp]\nenabled=1\n");
    dir.Write("registry.ini", "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=" + upgrades +
                                  "\nIniFile=" + (dir / "settings.ini") + "\nInstall Path=" + dir.Path() + "\n");
    WriteDbState(upgrades + "/dbstate.xml", {1});
  }

  // The tree of updates served at `baseUrl`.
  UpdateTree& Tree(const std::string& baseUrl) {
    if (!tree_) tree_ = std::make_unique<UpdateTree>(NXUPD_PUBLISH_EXE, www, baseUrl, scratch);
    return *tree_;
  }

  // The arguments every pass gets: the server, the folders and short pauses.
  std::vector<std::string> Args(const std::string& mode, const std::string& server) const {
    return {"--mode", mode, "--server", server, "--upgrades", upgrades, "--parts", parts, "--pause-ms",
            std::to_string(PauseMs())};
  }

  // Runs one pass to its end (at most two minutes). `env` adds to the
  // installation's environment; `during`, when given, runs while the pass does.
  PassResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                 const std::function<void(Process&)>& during = {}) {
    const int n = ++runs_;
    const std::string out = dir / ("pass-" + std::to_string(n) + ".out");
    const std::string err = dir / ("pass-" + std::to_string(n) + ".err");
    std::map<std::string, std::string> all{{"NXR_REGISTRY_FILE", dir / "registry.ini"},
                                           {"http_proxy", ""},
                                           {"HTTP_PROXY", ""},
                                           {"https_proxy", ""},
                                           {"all_proxy", ""},
                                           {"ALL_PROXY", ""},
                                           {"no_proxy", ""},
                                           {"NXR_PASS_STDERR", err}};
    // Under wine the caller's TMPDIR stays: wine finds the prefix's running
    // server by a folder in TMPDIR, and would start a second server on the
    // same prefix without it. The Windows program's own temporary folder is
    // the prefix's anyway.
    if (!PassUnderWine()) all["TMPDIR"] = dir.Path();
    for (auto& [k, v] : env) all[k] = v;
    // stdout and stderr apart: the message lines must not interleave with
    // diagnostics. `exec` keeps the pass itself as the process signalled; the
    // wrapper execs wine, and wine runs the program in the process it starts.
    const PassProgram& program = ThePassProgram();
    std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" 2>\"$NXR_PASS_STDERR\""};
    if (!program.wrapper.empty()) shArgs.push_back(program.wrapper);
    shArgs.push_back(program.exe);
    for (const auto& a : args) shArgs.push_back(PassUnderWine() && IsHostPath(a) ? WinePath(a) : a);
    PassResult r;
    for (int attempt = 1;; ++attempt) {
      Process p("/bin/sh", shArgs, all, out);
      if (during) during(p);
      r.exit = p.Wait(std::chrono::milliseconds(120000));
      r.output = ReadFileText(out);
      r.errors = ReadFileText(err);
      // Now and then wine fails to start a program: it ends at once without
      // a word, not even the pass's start-up line on stderr, so no request
      // went out. Such a pass is started once more, and said so.
      if (!PassUnderWine() || attempt == 2 || !r.output.empty() ||
          r.errors.find("nxupd-pass") != std::string::npos)
        break;
      std::cout << "[ WINE     ] the pass program did not start (exit " << r.exit << "); starting it again\n";
      std::filesystem::remove(out);
      std::filesystem::remove(err);
    }
    for (auto line : ReadLines(out)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows program's line end
      if (line.rfind("0x", 0) == 0 && line.find(' ') != std::string::npos)
        r.messages.push_back(line.substr(line.find(' ') + 1));
      if (line.rfind("outcome: ", 0) == 0) r.outcome = line;
    }
    return r;
  }

  // Runs a Windows command (e.g. "reg") through the wrapper, in the prefix the
  // passes run in; true when it ends with exit code 0 within a minute.
  bool WineCommand(const std::vector<std::string>& args) {
    const std::string log = dir / ("wine-" + std::to_string(++runs_) + ".log");
    Process p(ThePassProgram().wrapper, args, {}, log);
    const int exit = p.Wait(std::chrono::milliseconds(60000));
    if (exit != 0) ADD_FAILURE() << "wine command " << args.front() << ": exit " << exit << "\n" << p.Log();
    return exit == 0;
  }

  std::optional<StateRecord> State() const {
    const std::string bytes = ReadFileText(upgrades + "/downloadstate.log");
    if (bytes.empty()) return std::nullopt;
    EXPECT_EQ(bytes.size(), 32u) << "download state record";
    StateRecord s;
    if (bytes.size() < 32) return s;
    std::memcpy(&s.state, bytes.data(), 4);
    std::memcpy(&s.id, bytes.data() + 4, 4);
    std::memcpy(&s.total, bytes.data() + 8, 8);
    std::memcpy(&s.done, bytes.data() + 16, 8);
    std::memcpy(&s.time, bytes.data() + 24, 8);
    return s;
  }

  bool UpgradeCommandWritten() const {
    const std::string bytes = ReadFileText(upgrades + "/upgradecomm.log");
    if (bytes.empty()) return false;
    EXPECT_EQ(bytes, std::string("\xAD\x55\xFB\x00\x00\x00", 6)) << "upgrade command file";
    return true;
  }

  // The update's assembled file is in place with its checksum file, and no
  // assembly file is left beside it.
  void ExpectInPlace(const PublishedUpdate& u) const {
    SCOPED_TRACE("update " + std::to_string(u.id));
    const std::string f = upgrades + "/" + u.fileName;
    EXPECT_TRUE(ReadFileText(f) == u.data) << "assembled file differs from the published update";
    EXPECT_EQ(ReadFileText(f + ".md5"), u.md5);
    EXPECT_FALSE(std::filesystem::exists(f + ".tmp"));
  }
  bool Assembled(const PublishedUpdate& u) const {
    return std::filesystem::exists(upgrades + "/" + u.fileName);
  }

  // Part documents of the update that are stored in the parts folder.
  int StoredParts(const PublishedUpdate& u) const {
    int n = 0;
    for (const auto& name : u.partNames) n += std::filesystem::exists(parts + "/" + name);
    return n;
  }

  TempDir dir;
  std::string www, upgrades, parts, scratch;

 private:
  std::unique_ptr<UpdateTree> tree_;
  int runs_ = 0;
};

inline std::string Describe(const PassResult& r) {
  return "exit " + std::to_string(r.exit) + "\nstdout:\n" + r.output + "stderr:\n" + r.errors;
}

using Messages = std::vector<std::string>;

}  // namespace nxr::test
