#include "platform/FileSystem.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/common/HeldFolders.h"
#include "platform/win32/Rights.h"
#include "platform/win32/Win32.h"

#include <aclapi.h>
#include <sddl.h>

namespace nxr::platform {
namespace {

DWORD Attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(path.c_str());
}

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

std::string WithoutTrailingDelimiters(std::string p) {
  while (p.size() > 1 && IsDelimiter(p.back()) && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  return p;
}

std::string Describe(const std::string& what, const std::string& path, DWORD err) {
  return "cannot " + what + " " + path + ": " + win32::ErrorText(err);
}

// Whether a file may be made, renamed or removed at path: anywhere outside
// held folders; in a held folder only while its held handle still leads to
// the folder at that path (the system offers no call relative to a folder
// handle here; the hold itself keeps the folder and those above it from
// being renamed, this makes sure of it).
bool MayChange(const std::string& path) {
  const held::Place place = held::Find(path);
  if (!place.folder || held::StillAt(place.folder->Get(), place.folderPath)) return true;
  ::SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace

bool FileExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathPresent(const std::string& path) {
  // The attributes of a reparse point are its own: a link to nowhere is there.
  return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string p = WithoutTrailingDelimiters(path);
  std::size_t slash = p.find_last_of("\\/");
  // The parent first, unless it is a drive ("C:") or nothing (a UNC share is
  // taken as existing: its server says no below when it is not).
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    bool isDrive = parent.size() == 2 && parent[1] == ':';
    bool isUncRoot = parent.size() >= 2 && IsDelimiter(parent[0]) && IsDelimiter(parent[1]);
    if (!isDrive && !isUncRoot && !CreateDirectories(parent)) return false;
  }
  if (!MayChange(p)) return false;
  if (::CreateDirectoryA(p.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return DirectoryExists(p);
  return false;
}

bool CreateProtectedDirectories(const std::string& path) { return CreateDirectories(path); }

bool RemoveFile(const std::string& path) {
  if (!MayChange(path)) return false;
  if (::DeleteFileA(path.c_str())) return true;
  // A read-only file is removed too: whoever may delete it may clear the
  // attribute, and a read-only file left at a name the agent writes would
  // block that name for good. (The attribute of a link is the link's own.)
  const DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || !(a & FILE_ATTRIBUTE_READONLY))
    return false;
  if (!::SetFileAttributesA(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY)) return false;
  return ::DeleteFileA(path.c_str()) != FALSE;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target atomically.
  if (!MayChange(from) || !MayChange(to)) return false;
  return ::MoveFileExA(from.c_str(), to.c_str(), 0) != FALSE;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  if (!MayChange(from) || !MayChange(to)) return false;
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         FALSE;
}

std::vector<DirEntry> ListDirectory(const std::string& folder) {
  std::vector<DirEntry> out;
  std::string pattern = folder.empty() ? std::string(".") : folder;
  if (!IsDelimiter(pattern.back())) pattern += '\\';
  pattern += '*';
  // The wide functions give the true names; the ANSI ones would silently hand
  // out '?' or a best-fit look-alike for a character outside the code page.
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(win32::Widen(pattern, CP_ACP).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  const UINT acp = ::GetACP();
  // UTF-8 as the ANSI code page holds every name, and takes no conversion flags.
  const bool utf8 = acp == CP_UTF8;
  do {
    std::wstring_view wide = fd.cFileName;
    if (wide == L"." || wide == L"..") continue;
    DirEntry entry;
    const int inLen = static_cast<int>(wide.size());
    BOOL usedDefault = FALSE;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL* lossy = utf8 ? nullptr : &usedDefault;
    int n = ::WideCharToMultiByte(acp, flags, wide.data(), inLen, nullptr, 0, nullptr, lossy);
    if (n > 0) {
      entry.name.assign(static_cast<std::size_t>(n), '\0');
      ::WideCharToMultiByte(acp, flags, wide.data(), inLen, entry.name.data(), n, nullptr, lossy);
    }
    entry.nameExact = n > 0 && !usedDefault;
    const DWORD a = fd.dwFileAttributes;
    entry.isDirectory = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isRegular = (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    out.push_back(std::move(entry));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool flushToDisk) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".~" + std::to_string(::GetCurrentProcessId()) + "-" +
                    std::to_string(counter++) + "-" + std::to_string(::GetTickCount()) + ".part";
  try {
    File f(tmp, File::Mode::CreateNew);
    f.Write(bytes.data(), bytes.size());
    if (flushToDisk) f.Flush();
    f.Close();
  } catch (const FileError&) {
    if (MayChange(tmp)) ::DeleteFileA(tmp.c_str());
    return false;
  }
  // MOVEFILE_WRITE_THROUGH returns only when the rename is on the disk.
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (flushToDisk ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MayChange(path) || !::MoveFileExA(tmp.c_str(), path.c_str(), how)) {
    if (MayChange(tmp)) ::DeleteFileA(tmp.c_str());
    return false;
  }
  return true;
}

bool WriteOwnFileAtomic(const std::string& path, std::string_view bytes) {
  // A new file takes what its folder passes on: the agent's own folders give
  // the system and the administrators (or the user) alone the right to write.
  return WriteFileAtomic(path, bytes, true);
}

bool CanOpenExistingForWriting(const std::string& path) {
  // A device or pipe is no settings file. A read-only file fails the open on
  // Windows itself; the attribute is checked as well, because a compatibility
  // layer running as root on another system may let the open through.
  win32::Handle h(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  return h.Valid() && ::GetFileType(h.Get()) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(h.Get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
}

struct File::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
};

File::File(const std::string& path, Mode mode) : impl_(std::make_unique<Impl>()) {
  DWORD access = 0, share = 0, disposition = 0;
  switch (mode) {
    case Mode::Read:
      access = GENERIC_READ, share = FILE_SHARE_READ, disposition = OPEN_EXISTING;
      break;
    case Mode::ReadShared:
      access = GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      disposition = OPEN_EXISTING;
      break;
    case Mode::Write:
      access = GENERIC_WRITE, share = FILE_SHARE_READ, disposition = OPEN_EXISTING;
      break;
    case Mode::CreateTruncate:
      access = GENERIC_WRITE, share = FILE_SHARE_READ, disposition = CREATE_ALWAYS;
      break;
    case Mode::CreateNew:
      access = GENERIC_WRITE, share = FILE_SHARE_READ, disposition = CREATE_NEW;
      break;
    case Mode::ReadSharedRegular:
      access = GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      disposition = OPEN_EXISTING;
      break;
    case Mode::WriteSharedRegular:
      access = GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE, disposition = OPEN_EXISTING;
      break;
    case Mode::ReadRegular:
      access = GENERIC_READ, share = FILE_SHARE_READ, disposition = OPEN_EXISTING;
      break;
    case Mode::CreateExclusive:
    case Mode::CreateSecret:
      // DELETE access lets the creator rename the file it holds open.
      access = GENERIC_READ | GENERIC_WRITE | DELETE, share = FILE_SHARE_READ | FILE_SHARE_DELETE,
      disposition = CREATE_NEW;
      break;
  }
  const bool regularOnly = mode == Mode::ReadSharedRegular || mode == Mode::WriteSharedRegular ||
                           mode == Mode::ReadRegular;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of
  // its target, so that it can be recognised and refused below (and
  // CREATE_NEW never creates through one).
  const bool exclusive = mode == Mode::CreateExclusive || mode == Mode::CreateSecret;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (regularOnly || exclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  impl_->path = path;
  // The owner, the system and administrators have full control, other
  // users may read (CreateSecret: not even that); protected, so that nothing
  // of the folder's own permissions (which may let users write) is inherited.
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (exclusive) {
    // CREATE_NEW refuses any name that exists; a compatibility layer may
    // still open what a link at the name leads to, so anything there at all
    // is refused first.
    if (Attributes(path) != INVALID_FILE_ATTRIBUTES)
      throw FileError("cannot create " + path + ": something is at that name");
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(
            mode == Mode::CreateSecret ? "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)"
                                       : "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",
            SDDL_REVISION_1, &sd, nullptr))
      throw FileError(Describe("make a security descriptor for", path, ::GetLastError()));
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
  }
  // A file made in a held folder is made there only while it is still at its path.
  if (disposition != OPEN_EXISTING && !MayChange(path)) {
    const DWORD err = ::GetLastError();
    if (sd) ::LocalFree(sd);
    throw FileError(Describe("create", path, err) + " (its folder is no longer the one held)");
  }
  // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so it fails here.
  impl_->h = ::CreateFileA(path.c_str(), access, share, sd ? &sa : nullptr, disposition, flags, nullptr);
  const DWORD openError = ::GetLastError();
  if (sd) ::LocalFree(sd);
  if (impl_->h == INVALID_HANDLE_VALUE) throw FileError(Describe("open", path, openError));
  if (regularOnly) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular =
        ::GetFileType(impl_->h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(impl_->h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!regular) {
      ::CloseHandle(impl_->h);
      impl_->h = INVALID_HANDLE_VALUE;
      throw FileError("cannot open " + path + ": is not a regular file");
    }
  }
}

File::~File() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->h);
}

std::size_t File::Read(void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(impl_->h, p + done, chunk, &got, nullptr))
      throw FileError(Describe("read", impl_->path, ::GetLastError()));
    if (got == 0) break;
    done += got;
  }
  return done;
}

void File::Write(const void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < n) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(impl_->h, p + done, chunk, &put, nullptr) || put == 0)
      throw FileError(Describe("write", impl_->path, ::GetLastError()));
    done += put;
  }
}

void File::Seek(std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(impl_->h, to, nullptr, FILE_BEGIN))
    throw FileError(Describe("seek in", impl_->path, ::GetLastError()));
}

std::uint64_t File::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(impl_->h, &size))
    throw FileError(Describe("get the size of", impl_->path, ::GetLastError()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

void File::Truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(impl_->h, FileEndOfFileInfo, &end, sizeof end))
    throw FileError(Describe("truncate", impl_->path, ::GetLastError()));
}

File::Identity File::Id() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(impl_->h, &info))
    throw FileError(Describe("identify", impl_->path, ::GetLastError()));
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool File::OwnedPrivately() const {
  // The process's own account, its default owner (for the system account and
  // elevated administrators the administrators group owns what they create),
  // the system or the administrators own it, and nobody else may write it.
  return win32::RightsFault(impl_->h, win32::TrustedAccounts()).empty();
}

bool File::OwnedSecretly() const {
  return win32::RightsFault(impl_->h, win32::TrustedAccounts(), win32::kReadOrWriteRights).empty();
}

void File::Flush() {
  if (!::FlushFileBuffers(impl_->h)) throw FileError(Describe("flush", impl_->path, ::GetLastError()));
}

void File::Close() {
  if (impl_->h == INVALID_HANDLE_VALUE) return;
  HANDLE h = impl_->h;
  impl_->h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) throw FileError(Describe("close", impl_->path, ::GetLastError()));
}

}  // namespace nxr::platform
