/*
 * Gathers what nxupd-config reports about an installation, without writing anything. It reads
 * string values of the agent's registry key and builds the signed-update trust settings from them.
 * It lists the paths of the service's and this user's trust state files, and it steps a cron
 * schedule forward to its next due times. ReadSource reads a file whole, up to a size limit, and
 * sorts any failure into Missing or Refused with a one-line reason.
 */
#include "tools/nxupd-config/Installation.h"

#include <cctype>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/shell/TCron.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/StatusProbe.h"

namespace nxr::config {

// A missing value and an empty value both come back as an empty string, so callers cannot tell
// them apart.
std::string RegistryValue(std::string_view name) {
  return platform::ReadRegistryString(engine::kClientRegistryKey, name).value_or(std::string());
}

engine::TTrustSettings TrustSettingsFromRegistry(const std::string& keysText) {
  return {keysText, RegistryValue(engine::kUpdateKeysThresholdValue), RegistryValue(engine::kUpdateSiteValue),
          RegistryValue(engine::kUpdateChecksValue)};
}

std::vector<TrustStateFile> TrustStateFiles() {
  std::vector<TrustStateFile> files;
  files.push_back({"the service", platform::ServiceStateFolderPath() + std::string(engine::kTrustStateName)});
  const std::string own = platform::PrivateTempFolderPath();
  // The tray's file is listed only when the private temp folder is known (non-empty); the
  // service's file always comes first.
  if (!own.empty()) files.push_back({"this user's tray", own + std::string(engine::kTrustStateName)});
  return files;
}

std::string LocalText(std::time_t t) {
  const std::tm tm = platform::LocalTimeOf(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a", &tm);
  return buf;
}

// Each search starts from the previous match. The loop stops early when the schedule has no
// further match, and a count of zero or less gives an empty list.
std::vector<std::time_t> NextDueTimes(std::string_view cronText, std::time_t from, int count) {
  const shell::TCron cron(cronText);
  std::vector<std::time_t> due;
  while (static_cast<int>(due.size()) < count) {
    const auto next = cron.NextMatch(from);
    if (!next) break;
    due.push_back(*next);
    from = *next;
  }
  return due;
}

SourceRead ReadSource(const std::string& path, std::uint64_t maxBytes) {
  SourceRead r;
  try {
    platform::File f(path, platform::File::Mode::ReadSharedRegular);
    const std::uint64_t size = f.Size();
    if (size > maxBytes) {
      r.Result = SourceRead::Refused;
      r.Why = "cannot read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
      return r;
    }
    r.Bytes.resize(static_cast<std::size_t>(size));
    // The buffer is first sized to the file's size, then cut back to what Read returned, so a file
    // that shrinks in between yields only the bytes actually read.
    r.Bytes.resize(f.Read(r.Bytes.data(), r.Bytes.size()));
    r.Result = SourceRead::Read;
  } catch (const platform::FileError& e) {
    r.Bytes.clear();
    // Absence is checked only after the open fails, so any failure on a path that does not exist
    // is reported as Missing rather than Refused.
    if (platform::PathMissing(path)) {
      r.Result = SourceRead::Missing;
      r.Why = path + " does not exist";
      return r;
    }
    // The seam says "cannot open PATH: <the system's reason>".
    std::string reason = e.what();
    const std::string prefix = "cannot open " + path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    // For example, "cannot open P: Permission denied." becomes "permission denied". The first
    // letter is lowered only when the second is lowercase, so a reason that starts with an
    // all-capital word keeps its case.
    if (!reason.empty() && reason.size() > 1 && std::islower(static_cast<unsigned char>(reason[1])))
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    r.Result = SourceRead::Refused;
    r.Why = "cannot read " + path + ": " + reason;
  }
  return r;
}

}  // namespace nxr::config
