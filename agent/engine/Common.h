#pragma once
// Process-wide state of the update agent and the helpers that the engine and
// the agent's shell share.
//
// Texts returned for display (FormatSizeText) are UTF-8; the tray turns them
// into whatever its toolkit needs. Bytes of files keep the forms of their
// formats; paths are native strings.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/TDownloadProgress.h"
#include "agent/engine/TManualResetEvent.h"
#include "platform/NotifyTarget.h"

namespace nxr::engine {

// Cancel flag of a pass: set by the shell's threads, read by the engine
// before each step.
extern std::atomic<bool> StopRequested;
// Progress of the update in hand (see TDownloadProgress).
extern TDownloadProgress DownloadProgress;
// Ends the engine's pauses early; the shell sets it together with
// StopRequested. Exists for the whole life of the process.
extern TManualResetEvent WakeEvent;

// Registry value (of the agent's key) with the public keys that sign the
// update site (TTrustKeys.h); absent or empty: the site goes unchecked.
inline constexpr std::string_view kUpdateKeysValue = "UpdateKeys";
// Registry value: a CA file (PEM) that https fetches trust besides the
// system's store (Linux; Windows uses its system store).
inline constexpr std::string_view kUpdateCaFileValue = "UpdateCaFile";
// The trust state file's name (TTrustChain.h).
inline constexpr std::string_view kTrustStateName = "updtrust.dat";
// Path of the manifest on the update server.
inline constexpr std::string_view kManifestPath = "/upload/update/xml/cvupd_2025.xml";
// The update server when the setting below is absent or empty.
inline constexpr std::string_view kDefaultUpdateServer = "http://update.nexarel.ru";
// Registry key of the agent (read only) and its values.
inline constexpr std::string_view kClientRegistryKey = "SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client";
inline constexpr std::string_view kUpgradesFolderValue = "UpgradesFolder";
// Optional: the update server as "host", "host:port" or "http://host[:port]".
inline constexpr std::string_view kUpdateServerValue = "UpdateServer";

// The manifest address on the server a setting names; the default server
// when the setting is absent or blank.
std::string ManifestUrlFor(std::optional<std::string> updateServerSetting);
// The ordered list of manifest addresses (one entry), built from the
// registry value UpdateServer each time it is asked for.
std::vector<std::string> UpdateManifestUrls();
// The registry's settings of signed updates (UpdateKeys, UpdateKeysThreshold,
// UpdateSite, UpdateChecks, UpdateCaFile) into the Trust* fields of out.
struct TLocationInfo;
void ReadTrustSettings(TLocationInfo& out);

// Date settings of the manifest's `date` attribute.
struct TFormatSettings {
  char DateSeparator = '.';
  std::string ShortDateFormat = "dd.mm.yyyy";
  char DecimalSeparator = '.';  // the user's, taken once
};
const TFormatSettings& UpdFormatSettings();

// "1,5 Кб", "12,0 Мб", "1,0 Гб": one decimal, the user's decimal separator
// (or the one given), UTF-8.
std::string FormatSizeText(std::int64_t bytes);
std::string FormatSizeText(std::int64_t bytes, char decimalSeparator);

// Window messages to the notify target; a target of 0 (service shape) gets
// nothing and SendToWindow then returns 0.
// A line for the program's log (stderr: the journal, the console, the
// service's output), as "NXUpdApp: text".
void LogLine(const std::string& text);

void PostToWindow(platform::NotifyHandle window, std::uint32_t message, std::uintptr_t wParam = 0,
                  std::intptr_t lParam = 0);
std::intptr_t SendToWindow(platform::NotifyHandle window, std::uint32_t message,
                           std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

// UpgradesFolder read afresh from the registry, with a path delimiter, plus
// "downloadcomm.log"; empty when the key or value is missing or empty.
std::string GetControlFilePath();

// False for a blank path; true for an existing file (left untouched);
// otherwise creates the file with 10 zero bytes and tells whether that worked
// (a file created but not written whole is removed again).
bool EnsureFileExists(const std::string& path);

// Replaces a small file that a pass rewrites often (the download state
// record, checksum files): the bytes go to a sibling temporary file that is
// renamed over it, so a reader never sees a mix; neither is forced to the
// disk (after a power loss the old content or a refetch does no harm). When
// the rename is refused (on Windows while a reader holds the file open
// without sharing deletion) the file is overwritten in place instead, and
// only when it is an existing regular file (never through a link, never a
// FIFO or device). False when neither works.
bool RewriteSmallFile(const std::string& path, std::string_view bytes);
// Removes the temporary files that an interrupted RewriteSmallFile (or any
// whole-file replacement of the platform) left in a folder: names that end in
// ".~" + digits and "-" + ".part". Returns how many were removed.
int RemoveLeftoverTempFiles(const std::string& folder);
// A fresh name beside path of the kind RemoveLeftoverTempFiles removes
// ("<path>.~N.part"), for content that is put in place under path later.
std::string TemporarySiblingName(const std::string& path);

// The 32-byte download state record: state, updateId, totalBytes, doneBytes
// (note the order in the file), then the local time. Replaces the file with
// RewriteSmallFile. False on any failure.
bool WriteDownloadState(const std::string& path, std::int32_t state, std::int32_t updateId,
                        std::int64_t doneBytes, std::int64_t totalBytes);
// The record's bytes, as WriteDownloadState writes them at time `now`.
std::string DownloadStateBytes(std::int32_t state, std::int32_t updateId, std::int64_t doneBytes,
                               std::int64_t totalBytes, double now);
// A record read back; nullopt unless the bytes are exactly the record's 32
// (the 10 zero bytes of a fresh installation, EnsureFileExists, record no pass).
struct TDownloadStateRecord {
  std::int32_t State = 0;
  std::int32_t UpdateId = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;
  double Time = 0;  // local, days since 1899-12-30 (DateTime.h)
};
std::optional<TDownloadStateRecord> ParseDownloadState(std::string_view bytes);

// The 6-byte upgrade command file: word, then command. False on any failure.
bool WriteUpgradeCommand(const std::string& path, std::uint16_t word, std::int32_t command);

}  // namespace nxr::engine
