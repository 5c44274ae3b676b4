#include "platform/Folders.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/common/HeldFolders.h"
#include "platform/win32/Rights.h"
#include "platform/win32/Win32.h"
// After Win32.h: the Windows headers must come in its order.
#include <shlobj.h>
#include <aclapi.h>
#include <sddl.h>

namespace nxr::platform {
namespace {

std::string WithDelimiter(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

// Winsock for the duration of one call; WSAStartup counts its callers.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (ok_) ::WSACleanup();
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace

std::optional<std::string> CommonAppDataFolder() {
  char buf[MAX_PATH + 1] = {};
  if (FAILED(::SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)) ||
      buf[0] == '\0')
    return std::nullopt;
  return WithDelimiter(buf);
}

std::string TempFolder() {
  char buf[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return WithDelimiter(std::string(buf, n));
}

// The user's temporary folder lies in the user's profile, which only the user
// (and the administrators) may enter: what is made there inherits that access.
std::optional<std::string> PrivateTempFolder(std::string& refusal) {
  std::string folder = TempFolder();
  if (folder.empty()) {
    refusal = "the user's temporary folder is unknown";
    return std::nullopt;
  }
  return folder;
}

std::string PrivateTempFolderPath() { return TempFolder(); }

bool EnsurePrivateFolder(const std::string& folder, std::string& refusal) {
  if (CreateDirectories(folder)) return true;
  refusal = folder + " cannot be created";
  return false;
}

namespace {

std::string WithoutDelimiters(std::string p) {
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  return p;
}

using win32::LocalSd;
using win32::RightsFault;
using win32::TrustedAccounts;

// The object at path itself, never what a link there leads to.
win32::Handle OpenItself(const std::wstring& path, DWORD access) {
  return win32::Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::wstring NoLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + p.substr(7);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

// The full path the system resolves for the handle equals the path it was
// opened by: no folder above it is a link that leads elsewhere.
bool ReachedDirectly(HANDLE h, const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n + 1);
    n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  std::wstring longName(full.size() + MAX_PATH, L'\0');
  n = ::GetLongPathNameW(full.c_str(), longName.data(), static_cast<DWORD>(longName.size()));
  if (n > 0 && n < longName.size()) {
    longName.resize(n);
    full = longName;
  }
  std::wstring final(MAX_PATH, L'\0');
  n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (n >= final.size()) {
    final.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= final.size()) return false;
  final.resize(n);
  final = NoLongPrefix(final);
  return ::CompareStringOrdinal(final.c_str(), static_cast<int>(final.size()), full.c_str(),
                                static_cast<int>(full.size()), TRUE) == CSTR_EQUAL;
}

enum class Found { Missing, Fit, Link, Foreign, Writable, Unknown };

// The one judgment of a service folder, made through a handle to the object
// at path itself (opened without following a reparse point, with
// READ_CONTROL and FILE_READ_ATTRIBUTES): a folder in its own right, which
// the system resolves to that same path, whose owner and access list
// (GetSecurityInfo on the handle) are the trusted accounts' alone.
Found Judge(HANDLE h, const std::wstring& path, const TrustedAccounts& trusted, std::string& why) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    why = "it cannot be examined: " + win32::ErrorText(::GetLastError());
    return Found::Unknown;
  }
  const bool plainFolder = (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ==
                           FILE_ATTRIBUTE_DIRECTORY;
  const bool direct = plainFolder && ReachedDirectly(h, path);
  const std::string fault = plainFolder && direct ? RightsFault(h, trusted) : std::string();
  switch (win32::JudgeFolder(info.dwFileAttributes, direct, fault)) {
    case win32::FolderVerdict::Fit:
      return Found::Fit;
    case win32::FolderVerdict::Link:
      why = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "it is a junction or link" : "it is no folder";
      return Found::Link;
    case win32::FolderVerdict::Elsewhere:
      why = "a folder above it leads elsewhere (a junction or link)";
      return Found::Unknown;
    case win32::FolderVerdict::Unreadable:
      why = fault;
      return Found::Unknown;
    case win32::FolderVerdict::Foreign:
      why = fault;
      return Found::Foreign;
    case win32::FolderVerdict::Writable:
      why = fault;
      return Found::Writable;
  }
  return Found::Unknown;
}

// Judge for what is at path now, opened for the judgment alone.
Found Examine(const std::wstring& path, const TrustedAccounts& trusted, std::string& why) {
  win32::Handle h = OpenItself(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h.Valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Found::Missing;
    why = "it cannot be opened: " + win32::ErrorText(err);
    return Found::Unknown;
  }
  return Judge(h.Get(), path, trusted, why);
}

bool MakeFolder(const std::wstring& path, const char* access, DWORD& err) {
  SECURITY_ATTRIBUTES sa{};
  LocalSd sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(access, SDDL_REVISION_1, &sd.sd, nullptr)) {
    err = ::GetLastError();
    return false;
  }
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.sd;
  if (::CreateDirectoryW(path.c_str(), &sa)) return true;
  err = ::GetLastError();
  return false;
}

bool SetServiceRights(const std::wstring& path, const char* access, std::string& why) {
  win32::Handle h = OpenItself(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES);
  if (!h.Valid()) {
    why = "its rights cannot be changed: " + win32::ErrorText(::GetLastError());
    return false;
  }
  // Opened by name once more: judged again through this handle, it must
  // still be the folder whose only fault is that others may write it.
  std::string fault;
  if (Judge(h.Get(), path, TrustedAccounts(), fault) != Found::Writable) {
    why = "it changed while it was examined";
    return false;
  }
  LocalSd sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(access, SDDL_REVISION_1, &sd.sd, nullptr)) {
    why = "no access list: " + win32::ErrorText(::GetLastError());
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd.sd, &present, &dacl, &defaulted);
  const DWORD err = ::SetSecurityInfo(h.Get(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) {
    why = "its rights cannot be changed: " + win32::ErrorText(err);
    return false;
  }
  return true;
}

std::wstring AsideName(const std::wstring& path) {
  for (unsigned n = 0;; ++n) {
    std::wstring aside = path + L".refused-" + std::to_wstring(::GetTickCount64()) +
                         (n ? L"-" + std::to_wstring(n) : std::wstring());
    if (::GetFileAttributesW(aside.c_str()) == INVALID_FILE_ATTRIBUTES || n > 100) return aside;
  }
}

// EnsureServiceFolder for a folder that gets `access` when it is made or
// its rights are set anew.
bool EnsureFolderWithAccess(const std::string& folder, ServiceFolderUse use, const char* access, std::string& note) {
  note.clear();
  const std::string named = WithoutDelimiters(folder);
  if (named.empty()) {
    note = "no folder named";
    return false;
  }
  const std::wstring path = win32::Widen(named, CP_ACP);
  const TrustedAccounts trusted;
  // A folder made here may be taken by someone else before it is examined;
  // a few rounds settle it.
  for (int round = 0; round < 3; ++round) {
    std::string why;
    const Found found = Examine(path, trusted, why);
    switch (found) {
      case Found::Fit:
        return true;
      case Found::Unknown:
        note = named + " is refused: " + why;
        return false;
      case Found::Missing: {
        if (use == ServiceFolderUse::Settings) {
          note = named + " is missing";
          return false;
        }
        DWORD err = 0;
        if (!MakeFolder(path, access, err) && err != ERROR_ALREADY_EXISTS) {
          note = named + " cannot be created: " + win32::ErrorText(err);
          return false;
        }
        continue;
      }
      case Found::Writable:
        if (use != ServiceFolderUse::Scratch) {
          std::string failed;
          if (!SetServiceRights(path, access, failed)) {
            note = named + " is refused: " + why + "; " + failed;
            return false;
          }
          note = named + ": " + why + "; its rights were set anew";
          if (Examine(path, trusted, why) == Found::Fit) return true;
          note = named + " is refused: " + why;
          return false;
        }
        [[fallthrough]];
      case Found::Link:
      case Found::Foreign: {
        if (use == ServiceFolderUse::Settings) {
          note = named + " is refused: " + why;
          return false;
        }
        const std::wstring aside = AsideName(path);
        if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
          note = named + " is refused: " + why + "; it cannot be moved aside: " + win32::ErrorText(::GetLastError());
          return false;
        }
        note = named + ": " + why + "; moved aside to " + win32::Narrow(aside, CP_ACP) + " and made afresh";
        DWORD err = 0;
        if (!MakeFolder(path, access, err) && err != ERROR_ALREADY_EXISTS) {
          note = named + " cannot be created after " + why + ": " + win32::ErrorText(err);
          return false;
        }
        continue;
      }
    }
  }
  note = named + " is refused: it keeps changing while it is examined";
  return false;
}

std::string FolderAbove(const std::string& folder) {
  const std::string named = WithoutDelimiters(folder);
  const std::size_t slash = named.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : named.substr(0, slash + 1);
}

}  // namespace

bool EnsureServiceFolder(const std::string& folder, ServiceFolderUse use, std::string& note) {
  return EnsureFolderWithAccess(folder, use, kServiceFolderAccess, note);
}

std::string ServiceStateFolderPath() {
  // The size asked for counts the terminating zero.
  if (const DWORD size = ::GetEnvironmentVariableA("NXR_AGENT_STATE_DIR", nullptr, 0); size > 1) {
    std::string dir(size, '\0');
    const DWORD n = ::GetEnvironmentVariableA("NXR_AGENT_STATE_DIR", dir.data(), size);
    if (n > 0 && n < size) return WithDelimiter(dir.substr(0, n));
  }
  const auto common = CommonAppDataFolder();
  if (!common) return {};
  return *common + "NXR\\NXUpdApp\\State\\";
}

std::optional<std::string> ServiceStateFolder(std::string& note) {
  note.clear();
  const std::string folder = ServiceStateFolderPath();
  if (folder.empty()) {
    note = "the common application data folder is unknown";
    return std::nullopt;
  }
  // The folders above are made as those of the upgrades folder are (the
  // package makes them); the folder itself is the service's alone.
  if (const std::string above = FolderAbove(folder); !above.empty()) CreateDirectories(above);
  if (!EnsureFolderWithAccess(folder, ServiceFolderUse::Kept, kServiceStateAccess, note)) return std::nullopt;
  return folder;
}

namespace {

void CloseFolderHandle(std::intptr_t h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

// Ends the hold of h: out of the table first, then closed.
void Release(std::intptr_t h) {
  held::Unregister(h);
  ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace

// The held folder is still the one at folder: the system resolves its handle
// to that path, and what the path names now (the last name not followed) is
// that same folder (volume and file index), not one put there since.
bool held::StillAt(std::intptr_t handle, const std::string& folder) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  const std::wstring path = win32::Widen(WithoutDelimiters(folder), CP_ACP);
  if (!ReachedDirectly(h, path)) return false;
  const win32::Handle now = OpenItself(path, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return now.Valid() && ::GetFileInformationByHandle(h, &a) && ::GetFileInformationByHandle(now.Get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

FolderHold::FolderHold(const std::string& folder) {
  const std::string named = WithoutDelimiters(folder);
  const std::wstring path = win32::Widen(named, CP_ACP);
  // The handle first: other readers and writers may go on, nobody may delete
  // or rename it (nor a folder above it) while it is open. Then the folder
  // is judged through this handle, so that what is held is what passed,
  // never a folder someone put at the path after the check.
  HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string why;
  HANDLE copy = nullptr;
  if (Judge(h, path, TrustedAccounts(), why) != Found::Fit ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    ::CloseHandle(h);
    return;
  }
  // The file functions check their work in it against a handle of their own.
  held::Register(named + "\\", reinterpret_cast<std::intptr_t>(h),
                 std::make_shared<held::FolderHandle>(reinterpret_cast<std::intptr_t>(copy), CloseFolderHandle));
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FolderHold::~FolderHold() {
  if (Held()) Release(handle_);
}

FolderHold::FolderHold(FolderHold&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    if (Held()) Release(handle_);
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

bool IsAdministratorsFile(const std::string& path, std::string& refusal) {
  refusal.clear();
  win32::Handle h(::CreateFileW(win32::Widen(path, CP_ACP).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) {
    refusal = path + " cannot be opened: " + win32::ErrorText(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    refusal = path + " is no regular file";
    return false;
  }
  const std::string fault = RightsFault(h.Get(), TrustedAccounts());
  if (fault.empty()) return true;
  refusal = path + ": " + fault;
  return false;
}

bool OpenFileToUsersForWriting(const std::string& path, std::string& refusal) {
  refusal.clear();
  win32::Handle h(::CreateFileW(win32::Widen(path, CP_ACP).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.Valid() || ::GetFileType(h.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    refusal = path + " is no regular file of its own";
    return false;
  }
  // The users' right to read and write the content (never to delete the
  // file or change its rights), beside what the file has.
  PACL current = nullptr;
  LocalSd currentSd;
  DWORD err = ::GetSecurityInfo(h.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                nullptr, &currentSd.sd);
  if (err != ERROR_SUCCESS) {
    refusal = path + ": its rights cannot be read: " + win32::ErrorText(err);
    return false;
  }
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD usersLen = sizeof users;
  if (!::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &usersLen)) {
    refusal = "no users group: " + win32::ErrorText(::GetLastError());
    return false;
  }
  EXPLICIT_ACCESS_W grant{};
  grant.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = NO_INHERITANCE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  PACL merged = nullptr;
  err = ::SetEntriesInAclW(1, &grant, current, &merged);
  if (err != ERROR_SUCCESS) {
    refusal = path + ": no access list: " + win32::ErrorText(err);
    return false;
  }
  err = ::SetSecurityInfo(h.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged, nullptr);
  ::LocalFree(merged);
  if (err != ERROR_SUCCESS) {
    refusal = path + ": its rights cannot be changed: " + win32::ErrorText(err);
    return false;
  }
  return true;
}

std::string ProgramPath() {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return std::string(".\\");
  return path.substr(0, slash + 1);
}

std::optional<std::string> ComputerName() {
  char buf[257] = {};
  DWORD size = sizeof buf;
  if (!::GetComputerNameA(buf, &size) || size == 0) return std::nullopt;
  return std::string(buf, size);
}

std::optional<std::string> ResolveFirstIPv4(const std::string& name) {
  if (name.empty()) return std::nullopt;
  WinsockUse winsock;
  if (!winsock.Ok()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* ai = res; ai && !out; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    out = std::string(text);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string UserName() {
  char buf[257] = {};
  DWORD size = sizeof buf;
  if (!::GetUserNameA(buf, &size) || size == 0) return std::string();
  // The size counts the terminating zero.
  return std::string(buf);
}

}  // namespace nxr::platform
