#pragma once
// Owners and access lists of files and folders, as the service judges them:
// written by the system, the administrators or the process's own account,
// and by nobody else.
#include <string>
#include <vector>

#include "platform/win32/Win32.h"

namespace nxr::platform::win32 {

// A security descriptor made by the system; freed with LocalFree.
struct LocalSd {
  PSECURITY_DESCRIPTOR sd = nullptr;
  LocalSd() = default;
  LocalSd(const LocalSd&) = delete;
  LocalSd& operator=(const LocalSd&) = delete;
  ~LocalSd() {
    if (sd) ::LocalFree(sd);
  }
};

// The accounts whose ownership and write access are trusted: the system,
// the administrators, and this process's user and default owner.
class TrustedAccounts {
 public:
  TrustedAccounts();
  bool Has(PSID sid) const;

 private:
  void Add(WELL_KNOWN_SID_TYPE type);
  std::vector<std::vector<BYTE>> sids_;
};

// Why the owner and access list of the object behind h (opened with
// READ_CONTROL) are not the trusted accounts' alone; empty when they are.
// Every allowing entry counts, inheritable ones included (what they grant
// reaches whatever is made in a folder later), except OWNER RIGHTS (the
// owner, checked first) and CREATOR OWNER entries
// that only pass on: they stand for whoever makes a file there, who must be
// let in by another entry first. The fault texts begin with "others may
// write it" or "it has no access list" when the owner is trusted, with
// "it belongs to another account" when it is not.
// rights: what no other account may be let do (by default: write; with
// kReadOrWriteRights, for secrets: read either, "others may read it").
// Rights that change a folder or file, its content or its rights.
inline constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                            FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                            GENERIC_ALL;
// And those that read its content.
inline constexpr ACCESS_MASK kReadOrWriteRights = kWriteRights | FILE_READ_DATA | FILE_READ_EA | GENERIC_READ;
std::string RightsFault(HANDLE h, const TrustedAccounts& trusted, ACCESS_MASK rights = kWriteRights);
// The same for a security descriptor that holds an owner and an access list.
std::string RightsFaultOf(PSECURITY_DESCRIPTOR sd, const TrustedAccounts& trusted, ACCESS_MASK rights = kWriteRights);

// What a service makes of a folder found at its path.
enum class FolderVerdict {
  Fit,        // its own: used as it is
  Link,       // a junction, link or other reparse point, or no folder: moved aside
  Foreign,    // owned by another account: moved aside
  Writable,   // others may write it: rights set anew (or moved aside)
  Elsewhere,  // its path leads through a junction or link above it: refused
  Unreadable, // its rights cannot be read: refused
};
// From the attributes of the object opened at the path itself (never
// through a reparse point), whether the system resolves the handle to that
// same path, and RightsFault's text for it.
FolderVerdict JudgeFolder(DWORD attributes, bool reachedDirectly, const std::string& rightsFault);

}  // namespace nxr::platform::win32
