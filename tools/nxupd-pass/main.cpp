// nxupd-pass: runs one update pass of the update agent, as its worker does on
// a user's start, and reports each window message of the pass on stdout.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/base/SizeText.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/WindowMessages.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "tools/nxupd-pass/UpdatePass.h"

namespace {

using nxr::tools::PassOptions;
using nxr::tools::UpdatePass;

// The exit codes this help text lists are the kExit constants of UpdatePass.h, and the outcome
// line it describes is the one printed at the end of main.
constexpr const char* kDescription =
    "Runs one update pass of the update agent, as its worker does when a user starts one:\n"
    "builds the paths, chooses the downloader by --mode (auto: the XML downloader when the\n"
    "manifest loads, else the HTTP downloader when the server answers), and downloads the\n"
    "new updates into the upgrades folder.\n"
    "\n"
    "Without --upgrades the installation is the one the registry describes (key\n"
    "SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client, values UpgradesFolder and IniFile; on Linux the\n"
    "file named by NXR_REGISTRY_FILE); parts then go to UpgradesFolder/InParts. The settings\n"
    "file is not read: mode, proxy and limit come from the options below.\n"
    "\n"
    "stdout: every window message of the pass as it happens, one line each, e.g.\n"
    "  0x401 WM_UPD_STARTED\n"
    "(all but WM_UPD_PROGRESS), then a last line\n"
    "  outcome: <text> (state N)\n"
    "where N is the state code the pass wrote to downloadstate.log, or the code its\n"
    "messages mean when it wrote none, or \"none\" when neither applies.\n"
    "Progress (update id, bytes done of total, speed) goes to stderr when stderr is a terminal.\n"
    "\n"
    "--pause-ms N replaces the 10-second unit of every pause, retry and wait: the pauses\n"
    "between attempts become N ms, the 30-second manifest watchdog 3*N ms; the connect\n"
    "and stall time-outs (30 s) become 3*N ms but never less than 1000 ms.\n"
    "\n"
    "Ctrl-C cancels the pass as the agent's Stop does (a second one ends the program).\n"
    "\n"
    "Exit codes:\n"
    "  0  all updates in place (state 2), or nothing new to download (state 0)\n"
    "  1  the pass failed (state -1)\n"
    "  2  bad arguments or setup error (also: dbstate.xml missing or unreadable)\n"
    "  3  cancelled (state 3)\n"
    "  4  registry values missing (state 4)\n"
    "  5  no server reachable (state 5)\n"
    "  6  some updates could not be downloaded (state 6)\n"
    "  7  the site was refused (states 7 to 12: unsigned, unknown key, bad signature,\n"
    "     rollback, expired, a document that differs from its signature; state 13:\n"
    "     the server's https certificate; 14: documents of another site; 15: this\n"
    "     computer's clock is behind the site)\n"
    "\n"
    "--key PUB (repeatable: a public key, or a file of them) checks the site against\n"
    "these keys instead of the registry's UpdateKeys (--keys-threshold N of them must\n"
    "sign; --site NAME takes that site only); the root, sequence and issue time accepted\n"
    "are kept in --trust-state FILE (default: updtrust.dat in the user's own cache folder).";

// Every argument error ends the program here with kExitSetup, the same code a CLI11 parse error
// returns, so callers see one code for all bad input.
[[noreturn]] void BadArgument(const std::string& text) {
  std::cerr << "nxupd-pass: " << text << " (see --help)\n";
  std::exit(nxr::tools::kExitSetup);
}

// "host:port" with a port of 1 to 65535.
void ParseHostPort(const std::string& text, const char* option, std::string& host,
                   std::int32_t& port) {
  // The last colon splits host from port, so a host holding colons keeps all but the last; a
  // leading colon (empty host) or a trailing one (empty port) is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    BadArgument(std::string(option) + " wants host:port, not \"" + text + "\"");
  host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  long value = 0;
  for (char c : digits) {
    // The size check comes before the next digit is added, so value cannot overflow: "99999"
    // passes this loop and is refused below, while "999999" is refused here at its sixth digit.
    // Leading zeros are accepted, so "080" gives 80.
    if (c < '0' || c > '9' || value > 65535) BadArgument(std::string(option) + ": bad port \"" + digits + "\"");
    value = value * 10 + (c - '0');
  }
  // Catches 0 ("0" or "000") and five-digit values above 65535 that the loop let through.
  if (value < 1 || value > 65535) BadArgument(std::string(option) + ": bad port \"" + digits + "\"");
  port = static_cast<std::int32_t>(value);
}

// Progress on a terminal: one line rewritten in place.
class ProgressLine {
 public:
  void Show(const nxr::tools::PassMessage& m) {
    const auto now = std::chrono::steady_clock::now();
    // A new update id, or done bytes going backwards (a restarted download), starts a new
    // measurement from this message; update_ begins at -2 so the first message, even one carrying
    // the default id -1, starts one.
    if (m.UpdateId != update_ || m.DoneBytes < lastDone_) {
      update_ = m.UpdateId;
      since_ = now;
      startDone_ = m.DoneBytes;
    }
    lastDone_ = m.DoneBytes;
    const double seconds = std::chrono::duration<double>(now - since_).count();
    // Speed is the bytes done since the measurement began over the time since then; under 50 ms it
    // shows 0 rather than a figure from a tiny divisor. Example: 1048576 bytes in 2 s gives 524288
    // bytes/s.
    const double speed = seconds > 0.05 ? (m.DoneBytes - startDone_) / seconds : 0;
    // The carriage return rewrites the same terminal line, and the trailing blanks cover what is
    // left of a longer earlier line.
    std::fprintf(stderr, "\rupdate %d: %s of %s, %s/s        ", m.UpdateId,
                 nxr::engine::FormatSizeText(m.DoneBytes).c_str(),
                 nxr::engine::FormatSizeText(m.TotalBytes).c_str(),
                 nxr::engine::FormatSizeText(static_cast<std::int64_t>(speed)).c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void End() {
    // Ends the rewritten line only if one is on screen, so the next line starts at the beginning
    // of a line and repeated calls print no blank lines.
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  std::int32_t update_ = -2;
  std::chrono::steady_clock::time_point since_;
  std::int64_t startDone_ = 0;
  std::int64_t lastDone_ = 0;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "nxupd-pass"};
  std::string mode = "auto";
  bool ignoreState = false;
  std::string proxy, proxyUser, proxyPasswordFile, systemProxy, server, upgrades, parts;
  double limitKb = 0;
  long long pauseMs = 0;
  bool quiet = false;
  app.add_option("--mode", mode, "xml, http or auto (probe, then choose)")
      ->check(CLI::IsMember({"xml", "http", "auto"}))
      ->capture_default_str();
  app.add_flag("--ignore-state", ignoreState, "take updates whose state is not 0 as well");
  app.add_option("--proxy", proxy, "HTTP downloader: proxy host:port");
  app.add_option("--proxy-user", proxyUser, "HTTP downloader: proxy user name (Basic)");
  app.add_option("--proxy-password-file", proxyPasswordFile,
                 "HTTP downloader: file whose first line is the proxy password");
  app.add_option("--system-proxy", systemProxy,
                 "HTTP downloader: the system proxy host:port (used when no --proxy is given)");
  app.add_option("--limit", limitKb, "HTTP downloader: bandwidth limit in KB/s, 0 = none "
                                     "(rounded up, applied between 32 and 2500 KB/s)");
  app.add_option("--server", server, "update server base, e.g. http://127.0.0.1:8080 "
                                     "(default: the registry's, else the built-in one)");
  app.add_option("--upgrades", upgrades, "upgrades folder (default: from the registry)");
  app.add_option("--parts", parts, "parts folder (default: <upgrades>/InParts)");
  app.add_option("--pause-ms", pauseMs, "unit of every pause, retry and wait, in ms (default 10000)");
  app.add_flag("-q,--quiet", quiet, "no start-up lines and no progress on stderr");
  std::vector<std::string> keys;
  std::string trustState;
  app.add_option("--key", keys, "public key the site must be signed with, or a file of keys (repeatable)");
  app.add_option("--trust-state", trustState, "file of the trust state: root, sequence and issue time accepted");
  std::string threshold, site;
  app.add_option("--keys-threshold", threshold, "how many of the keys must sign (default: the registry's, else 1)");
  app.add_option("--site", site, "the only site name to take (default: the registry's UpdateSite)");
  std::string caFile;
  app.add_option("--ca-file", caFile,
                 "https: CA certificates (PEM) trusted besides the system's store (Linux; default: the "
                 "registry's UpdateCaFile)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "nxupd-pass: " << e.what() << " (see --help)\n";
    return nxr::tools::kExitSetup;
  }

  PassOptions o;
  o.Mode = mode == "xml" ? 0 : mode == "http" ? 1 : 2;
  o.IgnoreState = ignoreState;
  if (!proxy.empty()) {
    o.Proxy.UseProxy = true;
    ParseHostPort(proxy, "--proxy", o.Proxy.Server, o.Proxy.Port);
    o.Proxy.Username = proxyUser;
    if (!proxyPasswordFile.empty()) {
      auto text = nxr::platform::ReadWholeFile(proxyPasswordFile);
      if (!text) BadArgument("cannot read the proxy password file " + proxyPasswordFile);
      // The first line, without its line end.
      text->resize(std::min(text->size(), text->find('\n')));
      if (!text->empty() && text->back() == '\r') text->pop_back();
      o.Proxy.Password = *text;
    }
  } else if (!proxyUser.empty() || !proxyPasswordFile.empty()) {
    BadArgument("--proxy-user and --proxy-password-file need --proxy");
  }
  if (!systemProxy.empty()) {
    o.Proxy.UseSysProxy = true;
    ParseHostPort(systemProxy, "--system-proxy", o.Proxy.SysServer, o.Proxy.SysPort);
  }
  // The negated comparison also refuses NaN. The bound is the largest whole KB count whose bytes
  // fit in int32: 2097151 * 1024 = 2147482624, while 2097152 * 1024 exceeds 2147483647. Fractions
  // round up, so 1.2 gives 2048 bytes/s.
  if (!(limitKb >= 0) || std::ceil(limitKb) * 1024 > std::numeric_limits<std::int32_t>::max())
    BadArgument("--limit must be between 0 and 2097151 KB/s");
  o.BandwidthLimit = static_cast<std::int32_t>(std::ceil(limitKb)) * 1024;
  // Only an explicitly given --pause-ms rescales the timing; otherwise PassOptions keeps its
  // default Timing. The upper bound is one day in milliseconds.
  if (app.count("--pause-ms")) {
    if (pauseMs < 1 || pauseMs > 24LL * 3600 * 1000) BadArgument("--pause-ms must be 1 to 86400000");
    o.Timing = nxr::engine::TDownloadTiming::Scaled(std::chrono::milliseconds(pauseMs));
  }
  // A --server replaces the registry's manifest address with one URL built from it; an empty list
  // means the registry's server.
  if (!server.empty()) o.ManifestUrls = {nxr::engine::ManifestUrlFor(server)};
  if (!upgrades.empty()) o.UpgradesFolder = upgrades;
  if (!parts.empty()) o.PartsFolder = parts;
  if (!keys.empty()) {
    std::string list;
    for (const std::string& k : keys) {
      // Each --key is first tried as a public key itself, and only when it does not decode is it
      // read as a regular file of at most 4096 bytes.
      if (nxr::engine::TTrustKey::Decode(k)) {
        list += k + ",";
        continue;
      }
      const auto file = nxr::platform::ReadRegularFile(k, 4096);
      if (!file) BadArgument("--key \"" + k + "\" is neither a public key nor a readable file");
      // Keys and file contents are joined with commas, leaving a trailing comma; the whole list is
      // parsed once to check it, and the unparsed text is what goes into TrustKeys.
      list += *file + ",";
    }
    nxr::engine::TTrustKeys parsed;
    std::string why;
    if (!parsed.Parse(list, why) || parsed.Empty()) BadArgument("--key: " + (why.empty() ? "no key given" : why));
    o.TrustKeys = list;
  }
  if (!trustState.empty()) o.TrustStateFile = trustState;
  if (!threshold.empty()) {
    if (!nxr::engine::ParseThreshold(threshold)) BadArgument("--keys-threshold: not a number from 1 to 16");
    o.TrustThreshold = threshold;
  }
  if (!site.empty()) {
    if (!nxr::engine::IsSiteName(site)) BadArgument("--site: not a site name (letters, digits, '.', '_', '-')");
    o.TrustSite = site;
  }
  if (!caFile.empty()) o.CaFile = caFile;

  // The start-up summary goes to stderr so stdout carries only message lines and the outcome;
  // proxy credentials are reported by presence, and the password is not printed.
  if (!quiet) {
    std::cerr << "nxupd-pass: mode " << mode << ", manifest "
              << (o.ManifestUrls.empty() ? "from the registry's server" : o.ManifestUrls.front())
              << ", upgrades " << (upgrades.empty() ? "from the registry" : upgrades);
    if (!parts.empty()) std::cerr << ", parts " << parts;
    if (o.Proxy.UseProxy)
      std::cerr << ", proxy " << o.Proxy.Server << ":" << o.Proxy.Port
                << (o.Proxy.Username.empty() ? "" : " with credentials");
    if (o.Proxy.UseSysProxy) std::cerr << ", system proxy " << o.Proxy.SysServer << ":" << o.Proxy.SysPort;
    if (o.BandwidthLimit) std::cerr << ", limit " << o.BandwidthLimit << " bytes/s";
    if (o.TrustKeys) std::cerr << ", signed site required";
    if (o.TrustSite) std::cerr << ", site " << *o.TrustSite;
    std::cerr << ", pause " << o.Timing.Pause.count() << " ms\n";
  }

  const bool showProgress = !quiet && nxr::platform::StderrIsTerminal();
  ProgressLine progress;
  // The listener sends WM_UPD_PROGRESS to the stderr progress line and every other message to
  // stdout as "0x<hex> <name>"; UpdatePass calls it one call at a time, so ProgressLine needs no
  // lock of its own.
  UpdatePass pass(o, [&](const nxr::tools::PassMessage& m) {
    if (m.Message == nxr::engine::WM_UPD_PROGRESS) {
      if (showProgress) progress.Show(m);
      return;
    }
    if (showProgress) progress.End();
    // Flushed per line so a reader of a pipe sees each message as it happens.
    std::printf("0x%x %s\n", static_cast<unsigned>(m.Message), UpdatePass::MessageName(m.Message));
    std::fflush(stdout);
  });

  // Ctrl-C and SIGTERM cancel the pass; a second one ends the program.
  asio::io_context signalContext;
  // Signals are awaited on a separate io_context thread because Run blocks this thread for the
  // whole pass; UpdatePass::Cancel may be called from any thread.
  asio::signal_set signals(signalContext, SIGINT, SIGTERM);
  int signalsSeen = 0;
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& ec, int) {
    if (ec) return;
    // A second signal ends the process at once with kExitCancelled through std::_Exit, which runs
    // no destructors and flushes no stdio buffers.
    if (++signalsSeen > 1) std::_Exit(nxr::tools::kExitCancelled);
    if (!quiet) std::cerr << "nxupd-pass: cancelling the pass\n";
    pass.Cancel();
    // Re-arms the wait so that a second signal reaches the counter above.
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  std::thread signalThread([&] { signalContext.run(); });

  // This thread becomes the owner loop's thread for the whole pass; Run returns only after its
  // worker thread has been joined.
  const nxr::tools::PassResult r = pass.Run();

  // Stopping the context ends run on the signal thread so it can be joined; from here on a signal
  // no longer becomes a cancel.
  signalContext.stop();
  signalThread.join();
  if (showProgress) progress.End();
  // Cause stays empty for the in-place and cancelled outcomes and when no reason is known, so the
  // cause part appears only then.
  if (r.Cause.empty())
    std::printf("outcome: %s (state %s)\n", r.Text.c_str(), r.State.c_str());
  else
    std::printf("outcome: %s (state %s); cause: %s\n", r.Text.c_str(), r.State.c_str(), r.Cause.c_str());
  std::fflush(stdout);
  return r.ExitCode;
}
