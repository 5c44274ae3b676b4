#pragma once
// Well-known folders and names of this machine and user. Results are native
// strings; folders end with the path delimiter. On Linux each one can be
// redirected by an environment variable (see docs/admin.md).
#include <cstdint>
#include <optional>
#include <string>

namespace nxr::platform {

constexpr char kPathDelimiter =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Folder for data shared by all users (Windows: CSIDL_COMMON_APPDATA;
// Linux: $NXR_COMMON_DATA_DIR, else /var/lib). nullopt when the system cannot tell.
std::optional<std::string> CommonAppDataFolder();
// The user's temporary folder (GetTempPath; $TMPDIR, else /tmp).
std::string TempFolder();
// A folder of this user alone for files in the making (a tray's partial
// downloads), made when missing. Windows: the user's temporary folder
// (TempFolder), which lies in the user's own profile. Linux: "nexarel-upd/" in
// $XDG_CACHE_HOME, else in ~/.cache ($HOME, else the user's passwd entry),
// never the shared /tmp; its missing parents are made, the folder itself is
// held to EnsurePrivateFolder. nullopt, with the reason in `refusal`, when
// there is no such folder to be had.
std::optional<std::string> PrivateTempFolder(std::string& refusal);
// The path PrivateTempFolder gives, neither made nor checked (for a report
// that must change nothing); empty when it cannot be known.
std::string PrivateTempFolderPath();
// Where a service keeps what only it may write (the trust state of signed
// updates): a fixed folder of its own, whatever its settings file is or
// where that lies. Windows: $NXR_AGENT_STATE_DIR when set and not empty
// (for tests; only administrators set a LocalSystem service's environment),
// else "NXR\NXUpdApp\State\" in the common application data
// (CommonAppDataFolder); its missing parents are made with the access they
// inherit. Linux: the unit's state folder that systemd made
// ($STATE_DIRECTORY), else $NXR_AGENT_STATE_DIR, else /var/lib/nexarel-upd/.
// Either way the folder is held to EnsureServiceFolder as
// ServiceFolderUse::Kept (no link or junction, owned by the system, the
// administrators or the service's own account, writable by nobody else; a
// link, a file or a folder of another owner is moved aside and made afresh);
// on Windows one it makes, or whose rights it sets anew, gets
// kServiceStateAccess instead of kServiceFolderAccess. Its path when it is
// fit, `note` then telling what was done (empty when nothing); else nullopt
// with the reason in `note`.
std::optional<std::string> ServiceStateFolder(std::string& note);
// That folder's path only, neither made nor checked (for tools that show
// it); empty on Windows when the common application data folder is unknown.
std::string ServiceStateFolderPath();
// The same: the settings folder no longer decides it (for callers that name it).
inline std::string ServiceStateFolderPath(const std::string& /*settingsFolder*/) { return ServiceStateFolderPath(); }
// Makes sure that folder (its parent must exist) belongs to this user alone.
// Linux: a missing folder is created with access for its owner only; an
// existing one must be a folder in its own right (no symbolic link), owned by
// the effective user, and closed to group and others. A folder that is not so
// is refused, never changed to fit (it may be someone else's): false, with the
// reason in `refusal`. Windows: a missing folder is created with the access
// its parent passes on; false only when it cannot be created.
bool EnsurePrivateFolder(const std::string& folder, std::string& refusal);
// What a service keeps in one of its folders, which decides what is done
// with a folder that fails the check of EnsureServiceFolder.
enum class ServiceFolderUse {
  // Only what the service makes and can make again (partial downloads): a
  // folder that fails in any way is moved aside and made afresh.
  Scratch,
  // Files that other programs of the installation keep or read there too
  // (updates, state files, the control file, settings, stored data): a link
  // or a folder of another owner is moved aside and made afresh; one whose
  // only fault is that others may write it gets its rights set anew where
  // this process may do so (else it is refused).
  Kept,
  // What administrators put there for the service to read (its settings): a
  // folder that others may write gets its rights set anew as for Kept; a
  // link or a folder of another owner is refused, never moved or made.
  Settings,
};
// Makes sure that a folder a service works in (its parent must exist) is the
// service's own: a folder in its own right (no symbolic link, junction or
// other reparse point, opened without following one), owned by the process's
// account or by the system's administrators, and writable by nobody else.
// Linux: owner the effective user or root; no write permission for others;
// for group write the setgid bit and the process's effective group besides
// (the package's shared upgrades folder, never for Scratch). Windows: owner
// SYSTEM, Administrators or the process's user (or its default owner); no
// entry of the folder's access list (inheritable ones included) lets anyone
// else write, delete or change rights (OWNER RIGHTS counts as the owner,
// CREATOR OWNER as the creator), and a folder whose path leads through a
// junction or link above it (the system's final path for it is not the path
// given) is refused where it is. A missing folder, except for Settings,
// is made with these rights (Linux: mode 0750 for Scratch, 0755 for Kept,
// whatever the umask; Windows: the protected access list
// kServiceFolderAccess). A folder moved aside keeps its content under
// "<name>.refused-<number>". True when the folder is fit afterwards; `note`
// then tells what was done (empty when nothing), else why it is refused.
bool EnsureServiceFolder(const std::string& folder, ServiceFolderUse use, std::string& note);
// Holds a service folder (checked by EnsureServiceFolder) open while the
// service works in it, so that the path keeps leading to that folder. The
// folder is opened itself first (never through a link or reparse point) and
// then judged through that handle by EnsureServiceFolder's rule (as for
// ServiceFolderUse::Kept): a folder put at the path between the check and
// the hold is never held. Held() is false when it is no folder in its own
// right, its path leads elsewhere, its owner or rights fail, or it cannot be
// opened. While it is held, the file functions of FileSystem.h keep to it
// (see there). Windows: held without delete sharing, so that nobody can
// rename or remove it, nor rename any folder above it, to put a junction in
// its place. Linux: opened without following a link (O_NOFOLLOW); a rename
// cannot be prevented there, but what the service makes, renames or removes
// in it still lands in the held folder.
class FolderHold {
 public:
  FolderHold() = default;
  explicit FolderHold(const std::string& folder);
  ~FolderHold();
  FolderHold(FolderHold&& other) noexcept;
  FolderHold& operator=(FolderHold&& other) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  bool Held() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};
// The access a service folder gets on Windows (SDDL): the system and the
// administrators full control, the machine's users read and run; inherited
// by what is made in it; nothing of the folder above is inherited.
inline constexpr const char* kServiceFolderAccess =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The access the service's state folder (ServiceStateFolder) gets on
// Windows: the system and the administrators full control, nobody else any
// access; inherited by what is made in it (the trust state file then belongs
// to the service's account and passes File::OwnedPrivately); nothing of the
// folder above is inherited. The owner is the creator's default owner
// (SYSTEM or the administrators for a LocalSystem service).
inline constexpr const char* kServiceStateAccess = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// True when the file at path may be trusted by a service as written by an
// administrator: a regular file in its own right (no link), owned by the
// process's account or the administrators (Linux: the effective user or
// root; Windows: SYSTEM, Administrators, the process's user or default
// owner), and writable by nobody else (Linux: no group or other write
// permission; Windows: no entry of its access list lets anyone else write).
// False with the reason in `refusal`, also when it cannot be examined.
bool IsAdministratorsFile(const std::string& path, std::string& refusal);
// Lets the machine's users write (not delete) an existing file in a service
// folder, whose access list lets them only read it: the control file that
// other programs of the installation write. Windows: an entry for the users
// is added to the file's own access list; Linux: nothing is changed (the
// package sets the folder's group). False when the rights cannot be set.
bool OpenFileToUsersForWriting(const std::string& path, std::string& refusal);
// The folder of the running program file ($NXR_PROGRAM_DIR overrides on Linux).
std::string ProgramFolder();
// Full path of the running program file.
std::string ProgramPath();
// The computer name ($NXR_COMPUTER_NAME overrides on Linux); nullopt on failure.
std::optional<std::string> ComputerName();
// First IPv4 address of the host entry of name, dotted; nullopt on failure.
std::optional<std::string> ResolveFirstIPv4(const std::string& name);
// The user's login name.
std::string UserName();

}  // namespace nxr::platform
