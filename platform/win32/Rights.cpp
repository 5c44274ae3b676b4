/*
 * Decides whether a file or folder is left to trusted accounts alone, judging by its owner and
 * access list. TrustedAccounts gathers the local system, the administrators, and the process
 * token's user and default owner, keeping each as its own copy of the SID bytes. RightsFault reads
 * a handle's owner and access list and passes them to RightsFaultOf. That function returns a text
 * naming the first untrusted owner or allowing entry it finds, or an empty text when there is
 * none. JudgeFolder turns the attributes, the path check and that text into a verdict by the
 * text's opening words, so its prefixes must match the texts RightsFaultOf returns.
 */
#include "platform/win32/Rights.h"

#include <aclapi.h>
#include <sddl.h>

namespace nxr::platform::win32 {
namespace {

std::string SidText(PSID sid) {
  char* text = nullptr;
  // A null SID, or one that cannot be converted, is shown as "?", so a fault text still names
  // something.
  if (!sid || !::ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out(text);
  ::LocalFree(text);
  return out;
}

// Whether sid is S-1-3-rid: CREATOR OWNER (0), OWNER RIGHTS (4).
bool IsCreatorSid(PSID sid, DWORD rid) {
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID wanted = nullptr;
  if (!::AllocateAndInitializeSid(&creator, 1, rid, 0, 0, 0, 0, 0, 0, 0, &wanted)) return false;
  const bool same = ::EqualSid(wanted, sid) != FALSE;
  ::FreeSid(wanted);
  return same;
}

}  // namespace

TrustedAccounts::TrustedAccounts() {
  Add(WinLocalSystemSid);
  Add(WinBuiltinAdministratorsSid);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
    DWORD need = 0;
    ::GetTokenInformation(token, cls, nullptr, 0, &need);
    std::vector<BYTE> buf(need);
    if (need == 0 || !::GetTokenInformation(token, cls, buf.data(), need, &need)) continue;
    PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    if (sid && ::IsValidSid(sid)) {
      const DWORD len = ::GetLengthSid(sid);
      std::vector<BYTE> copy(len);
      // The SID points into buf, which goes away at the end of each pass, so its bytes are copied
      // before that.
      if (::CopySid(len, copy.data(), sid)) sids_.push_back(std::move(copy));
    }
  }
  ::CloseHandle(token);
}

bool TrustedAccounts::Has(PSID sid) const {
  if (!sid || !::IsValidSid(sid)) return false;
  for (const auto& s : sids_)
    if (::EqualSid(const_cast<BYTE*>(s.data()), sid)) return true;
  return false;
}

void TrustedAccounts::Add(WELL_KNOWN_SID_TYPE type) {
  // SECURITY_MAX_SID_SIZE holds any SID. The buffer is cut to the length written, and a failed
  // creation adds nothing.
  std::vector<BYTE> buf(SECURITY_MAX_SID_SIZE);
  DWORD len = static_cast<DWORD>(buf.size());
  if (::CreateWellKnownSid(type, nullptr, buf.data(), &len)) {
    buf.resize(len);
    sids_.push_back(std::move(buf));
  }
}

std::string RightsFault(HANDLE h, const TrustedAccounts& trusted, ACCESS_MASK rights) {
  LocalSd sd;
  const DWORD err = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &sd.sd);
  if (err != ERROR_SUCCESS) return "its rights cannot be read: " + ErrorText(err);
  return RightsFaultOf(sd.sd, trusted, rights);
}

std::string RightsFaultOf(PSECURITY_DESCRIPTOR sd, const TrustedAccounts& trusted, ACCESS_MASK rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!sd || !::GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return "its rights cannot be read";
  if (!trusted.Has(owner)) return "it belongs to another account (" + SidText(owner) + ")";
  if (!present || !dacl) return "it has no access list (everyone may do everything)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return "its access list cannot be read";
    const auto* header = static_cast<ACE_HEADER*>(raw);
    // Only allowing entries are checked; denying and other entry types are skipped.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    // An entry passes if it grants none of the given rights or names a trusted account. For
    // example, an entry granting only FILE_READ_DATA passes under kWriteRights.
    if ((ace->Mask & rights) == 0 || trusted.Has(sid)) continue;
    // OWNER RIGHTS is the owner, checked above.
    if (IsCreatorSid(sid, SECURITY_CREATOR_OWNER_RIGHTS_RID)) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) && IsCreatorSid(sid, SECURITY_CREATOR_OWNER_RID)) continue;
    return std::string(rights == kWriteRights ? "others may write it (" : "others may read or write it (") +
           SidText(sid) + ")";
  }
  return {};
}

FolderVerdict JudgeFolder(DWORD attributes, bool reachedDirectly, const std::string& rightsFault) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return FolderVerdict::Link;
  if (!reachedDirectly) return FolderVerdict::Elsewhere;
  if (rightsFault.empty()) return FolderVerdict::Fit;
  // The verdict is chosen by the fault text's prefix. RightsFault's "its rights cannot be read:
  // ..." becomes Unreadable, and any other unmatched fault becomes Writable.
  if (rightsFault.rfind("its rights cannot", 0) == 0 || rightsFault.rfind("its access list cannot", 0) == 0)
    return FolderVerdict::Unreadable;
  if (rightsFault.rfind("it belongs to another account", 0) == 0) return FolderVerdict::Foreign;
  return FolderVerdict::Writable;
}

}  // namespace nxr::platform::win32
