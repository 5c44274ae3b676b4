/*
 * Reads the arguments into flags and picks the process's run mode from them and from two
 * service-manager questions. ParseCommandLine tests each argument against every rule on its own
 * and keeps those no rule claims. DecideRunMode asks the queries only when no install or uninstall
 * switch was given. SystemServiceQueries supplies this machine's answers.
 */
#include "agent/app/RunMode.h"

#include <cctype>

#include "agent/app/TLexoraUpdSvc.h"
#include "agent/app/TNXServiceManager.h"
#include "platform/ServiceManager.h"

namespace nxr::app {
namespace {

// True only when text from `from` to its very end equals word, with text's letters upper-cased, so
// word must be upper case. Example: "/Install" from 1 against "INSTALL" is true; "/Installs" fails
// the final length check.
bool EqualsUpper(const std::string& text, std::size_t from, const char* word) {
  std::size_t i = 0;
  for (; word[i]; ++i) {
    if (from + i >= text.size()) return false;
    if (std::toupper(static_cast<unsigned char>(text[from + i])) != word[i]) return false;
  }
  return from + i == text.size();
}

// The word after one of the switch characters.
bool IsSwitch(const std::string& arg, const char* word, const char* switchChars) {
  if (arg.empty()) return false;
  for (const char* c = switchChars; *c; ++c)
    if (arg[0] == *c) return EqualsUpper(arg, 1, word);
  return false;
}

bool IsExitWord(const std::string& arg) {
  // Exactly four characters, so "exits" or "exit=1" stay unknown.
  if (arg.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != "exit"[i]) return false;
  return true;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine c;
  for (const std::string& a : args) {
    bool known = false;
    if (a == "--help" || a == "-h") c.Help = known = true;
    if (a == "--console") c.Console = known = true;
    // The first letter tells INSTALL from UNINSTALL. A backslash counts for the mode, but only "-"
    // or "/" set RegistrationSwitch, so "\INSTALL" picks the service shape without registering.
    for (const char* word : {"INSTALL", "UNINSTALL"}) {
      if (IsSwitch(a, word, "-/\\")) {
        (word[0] == 'I' ? c.Install : c.Uninstall) = true;
        if (IsSwitch(a, word, "-/")) c.RegistrationSwitch = true;
        known = true;
      }
    }
    if (IsSwitch(a, "SILENT", "-/")) c.Silent = known = true;
    if (IsExitWord(a)) c.Exit = known = true;
    if (!known) c.Unknown.push_back(a);
  }
  return c;
}

TRunMode DecideRunMode(const TCommandLine& c, const TServiceQueries& q) {
  // An empty query counts as false. Controllable is asked before Exists: a caller with full access
  // gets the service shape, one that can only see the service ends silently.
  if (c.Install || c.Uninstall) return TRunMode::Service;
  if (q.Controllable && q.Controllable()) return TRunMode::Service;
  if (q.Exists && q.Exists()) return TRunMode::SilentEnd;
  return TRunMode::Desktop;
}

TServiceQueries SystemServiceQueries() {
  TServiceQueries q;
  // Needs full access to both the manager and the service; either open failing answers false.
  q.Controllable = [] {
    TNXServiceManager m;
    return m.Connect("", "", platform::SC_MANAGER_ALL_ACCESS) &&
           m.OpenService(kUpdServiceName, platform::SERVICE_ALL_ACCESS);
  };
  q.Exists = [] { return ServiceExists(kUpdServiceName); };
  return q;
}

}  // namespace nxr::app
