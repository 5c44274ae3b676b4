// The Windows implementations of the platform seams. Run under wine64 here
// (scripts/wine-run.sh sets the ANSI code page 1251 of the installations).
#include <gtest/gtest.h>
// The Windows headers in the platform's order (winsock2 before windows.h).
#include "platform/win32/Win32.h"
#include <windows.h>  // to play the other programs that hold files open
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/Cp1251.h"
#include "platform/FileSystem.h"
#include "platform/FileWatch.h"
#include "platform/Folders.h"
#include "platform/InstanceWindow.h"
#include "platform/ProfileFile.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"
#include "platform/Text.h"
#include "platform/win32/Rights.h"
#include "platform/win32/ServiceRights.h"
#include "support/Env.h"
#include "support/Wine.h"

namespace nxr::platform {
namespace {

// A fresh folder under the temporary folder, removed with its files afterwards.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = TempFolder() + "nxr-w32-" + std::to_string(std::chrono::steady_clock::now()
                                                             .time_since_epoch()
                                                             .count()) +
            "-" + std::to_string(n++) + "\\";
    CreateDirectories(path_);
  }
  ~TempDir() {
    for (const DirEntry& e : ListDirectory(path_))
      if (!e.isDirectory) RemoveFile(path_ + e.name);
    // The (empty) folders stay behind in the temporary folder.
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(Win32Text, AnsiIsCp1251AndRoundTrips) {
  const std::string utf8 = "ИСС КОРВИНА ёЁ №";
  EXPECT_EQ(NativeFromUtf8(utf8), Utf8ToCp1251(utf8));
  EXPECT_EQ(Utf8FromNative(NativeFromUtf8(utf8)), utf8);
  const std::string wire = Utf8ToCp1251("Только локальные клиенты");
  EXPECT_EQ(NativeFromWire(wire), wire);
  EXPECT_EQ(WireFromNative(wire), wire);
}

TEST(Win32Folders, WellKnownFoldersAndNames) {
  auto common = CommonAppDataFolder();
  ASSERT_TRUE(common.has_value());
  EXPECT_EQ(common->back(), '\\');
  EXPECT_TRUE(DirectoryExists(*common));
  EXPECT_EQ(TempFolder().back(), '\\');
  EXPECT_TRUE(DirectoryExists(TempFolder()));
  EXPECT_EQ(ProgramFolder().back(), '\\');
  EXPECT_TRUE(FileExists(ProgramPath()));
  auto name = ComputerName();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(ResolveFirstIPv4("localhost").value_or(""), "127.0.0.1");
  EXPECT_FALSE(ResolveFirstIPv4("").has_value());
  EXPECT_FALSE(UserName().empty());
}

// UTF-16LE with a byte order mark, as regedit reads its files (letters of
// the basic plane only, which is all these tests write).
std::string Utf16FileFromUtf8(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    if (b < 0x80) {
      cp = b, i += 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F), i += 2;
    } else {
      cp = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F), i += 3;
    }
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

// Imports registry text with the system's regedit; false when that is not possible.
bool ImportRegistry(const TempDir& dir, const std::string& utf8Text) {
  const std::string file = dir.Path() + "values.reg";
  if (!WriteFileAtomic(file, Utf16FileFromUtf8("Windows Registry Editor Version 5.00\r\n\r\n" + utf8Text)))
    return false;
  return std::system(("regedit /S \"" + file + "\"").c_str()) == 0;
}

TEST(Win32Registry, ReadsThe32BitViewOfTheMachineKey) {
  TempDir dir;
  // The 32-bit view of a 64-bit Windows is the Wow6432Node branch.
  const std::string values =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Nexarel\\ИСС КОРВИНА Проверка]\r\n"
      "\"Data\"=\"D:\\\\Данные\\\\\"\r\n"
      "\"Blank\"=\"\"\r\n"
      "\"Number\"=dword:00000005\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Nexarel\\Только 64 Проверка]\r\n"
      "\"Data\"=\"x\"\r\n";
  if (!ImportRegistry(dir, values)) GTEST_SKIP() << "regedit cannot import here";
  const char* key = "SOFTWARE\\Nexarel\\ИСС КОРВИНА Проверка";
  EXPECT_EQ(ReadRegistryString(key, "Data").value_or("?"), Utf8ToCp1251("D:\\Данные\\"));
  EXPECT_EQ(ReadRegistryString("software\\nexarel\\исс корвина проверка", "data").value_or("?"),
            Utf8ToCp1251("D:\\Данные\\"));
  EXPECT_EQ(ReadRegistryString(key, "Blank").value_or("?"), "");
  EXPECT_FALSE(ReadRegistryString(key, "Missing").has_value());
  EXPECT_FALSE(ReadRegistryString(key, "Number").has_value());  // not a string
  EXPECT_FALSE(ReadRegistryString("SOFTWARE\\Nexarel\\Только 64 Проверка", "Data").has_value());
  EXPECT_FALSE(ReadRegistryString("SOFTWARE\\Nexarel\\NoSuchKey", "Data").has_value());
  ImportRegistry(dir,
                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Nexarel\\ИСС КОРВИНА Проверка]\r\n"
                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Nexarel\\Только 64 Проверка]\r\n");
}

TEST(Win32Profile, ReadWriteAndList) {
  TempDir dir;
  const std::string ini = dir.Path() + "settings.ini";
  EXPECT_FALSE(ReadProfileString(ini, "TCP", "PORT").has_value());
  EXPECT_TRUE(ReadProfileSections(ini).empty());

  ASSERT_TRUE(WriteProfileValue(ini, "TCP", "PORT", "31560"));
  ASSERT_TRUE(WriteProfileValue(ini, "TCP", "NT_SERVER", "1"));
  ASSERT_TRUE(WriteProfileValue(ini, "DB", "DBFILE", Utf8ToCp1251("D:\\База\\")));
  EXPECT_EQ(ReadProfileString(ini, "tcp", "port").value_or("?"), "31560");
  EXPECT_EQ(ReadProfileString(ini, "DB", "DBFILE").value_or("?"), Utf8ToCp1251("D:\\База\\"));
  EXPECT_FALSE(ReadProfileString(ini, "TCP", "Missing").has_value());
  EXPECT_FALSE(ReadProfileString(ini, "Missing", "PORT").has_value());

  // An empty value is there; quotes and blanks go as with the system's reader.
  ASSERT_TRUE(WriteProfileValue(ini, "X", "Empty", ""));
  ASSERT_TRUE(WriteProfileValue(ini, "X", "Quoted", "\"a b\""));
  EXPECT_EQ(ReadProfileString(ini, "X", "Empty").value_or("?"), "");
  EXPECT_EQ(ReadProfileString(ini, "X", "Quoted").value_or("?"), "a b");

  // Text that would add lines to the file is refused.
  EXPECT_FALSE(WriteProfileValue(ini, "X", "Key", "a\r\n[Evil]"));
  EXPECT_FALSE(WriteProfileValue(ini, "X", "K=ey", "v"));
  EXPECT_FALSE(WriteProfileValue(ini, "X]", "Key", "v"));

  EXPECT_EQ(ReadProfileSections(ini), (std::vector<std::string>{"TCP", "DB", "X"}));
  EXPECT_EQ(ReadProfileKeys(ini, "tcp"), (std::vector<std::string>{"PORT", "NT_SERVER"}));

  // The file is plain ANSI text with the system's layout.
  auto text = ReadWholeFile(ini);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("[TCP]\r\nPORT=31560\r\nNT_SERVER=1\r\n"), std::string::npos);
}

TEST(Win32Profile, WritingNeedsTheFolder) {
  TempDir dir;
  EXPECT_FALSE(WriteProfileValue(dir.Path() + "no\\such\\folder.ini", "TCP", "PORT", "1"));
}

TEST(Win32FileSystem, FilesFoldersAndSharing) {
  TempDir dir;
  const std::string sub = dir.Path() + "a\\b\\c";
  ASSERT_TRUE(CreateDirectories(sub));
  EXPECT_TRUE(DirectoryExists(sub));
  EXPECT_FALSE(FileExists(sub));

  const std::string f = dir.Path() + "data.bin";
  ASSERT_TRUE(WriteFileAtomic(f, std::string("ab\0cd", 5)));
  EXPECT_EQ(ReadWholeFile(f).value_or(""), std::string("ab\0cd", 5));
  ASSERT_TRUE(WriteFileAtomic(f, "new"));
  EXPECT_EQ(ReadWholeFile(f).value_or(""), "new");

  const std::string g = dir.Path() + "other.bin";
  ASSERT_TRUE(WriteFileAtomic(g, "other"));
  EXPECT_FALSE(RenameNoReplace(f, g));
  EXPECT_TRUE(RenameReplace(f, g));
  EXPECT_FALSE(FileExists(f));
  EXPECT_EQ(ReadWholeFile(g).value_or(""), "new");

  {
    // A reader that refuses writers keeps the writing probe out.
    File reader(g, File::Mode::Read);
    EXPECT_FALSE(CanOpenExistingForWriting(g));
  }
  EXPECT_TRUE(CanOpenExistingForWriting(g));
  EXPECT_FALSE(CanOpenExistingForWriting(dir.Path() + "missing.bin"));

  {
    File w(g, File::Mode::Write);
    w.Seek(1);
    w.Write("XY", 2);
    w.Close();
  }
  EXPECT_EQ(ReadWholeFile(g).value_or(""), "nXY");
  EXPECT_THROW(File(dir.Path() + "missing.bin", File::Mode::Read), FileError);
  EXPECT_THROW(File(g, File::Mode::CreateNew), FileError);
  EXPECT_THROW(File(sub, File::Mode::Read), FileError);

  bool sawFolder = false, sawFile = false;
  for (const DirEntry& e : ListDirectory(dir.Path())) {
    if (e.name == "a") sawFolder = e.isDirectory;
    if (e.name == "other.bin") sawFile = !e.isDirectory;
  }
  EXPECT_TRUE(sawFolder);
  EXPECT_TRUE(sawFile);
}

TEST(Win32FileSystem, InPlaceWriteGetsPastAHolderThatRefusesRenames) {
  TempDir dir;
  const std::string f = dir.Path() + "Bob.str";
  ASSERT_TRUE(WriteFileAtomic(f, "0123456789"));
  {
    // A client program holds the profile open, reading and writing, and shares
    // it for both but not for deletion: no file may be renamed over it.
    HANDLE holder = ::CreateFileA(f.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFileAtomic(f, "replaced"));
    EXPECT_TRUE(WriteFileAt(f, 2, "ab"));
    EXPECT_TRUE(WriteFileAt(f, 8, "XYZW"));  // past the end: the file grows
    char seen[16] = {};
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(holder, seen, sizeof seen, &got, nullptr));
    EXPECT_EQ(std::string(seen, got), "01ab4567XYZW");
    ::CloseHandle(holder);
  }
  EXPECT_EQ(ReadRegularFile(f), "01ab4567XYZW");
  EXPECT_FALSE(WriteFileAt(dir.Path() + "missing.str", 0, "x"));
  EXPECT_FALSE(FileExists(dir.Path() + "missing.str"));

  // A read-only file is no writable settings file; it still reads.
  ASSERT_TRUE(::SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(CanOpenExistingForWriting(f));
  EXPECT_EQ(ReadRegularFile(f), "01ab4567XYZW");
  ::SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32FileSystem, ExclusiveCreationAndRegularReadsInFoldersOthersWrite) {
  TempDir dir;
  const std::string f = dir.Path() + "base_17.dat.tmp";
  {
    File own(f, File::Mode::CreateExclusive);
    own.Write("abcdef", 6);
    own.Truncate(3);
    EXPECT_EQ(own.Size(), 3u);
    EXPECT_TRUE(own.OwnedPrivately());
    const File::Identity id = own.Id();
    own.Close();
    File again(f, File::Mode::ReadRegular);
    EXPECT_EQ(again.Id(), id);
    EXPECT_TRUE(again.OwnedPrivately());
  }
  EXPECT_EQ(ReadRegularFile(f), "abc");
  // Something at the name: never created through, never opened for it.
  EXPECT_THROW(File(f, File::Mode::CreateExclusive), FileError);
  EXPECT_THROW(File(dir.Path(), File::Mode::CreateExclusive), FileError);
  // A read-only or hidden file left at the name is removed all the same.
  ASSERT_TRUE(::SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_TRUE(RemoveFile(f));
  EXPECT_FALSE(FileExists(f));
  EXPECT_NO_THROW(File(f, File::Mode::CreateExclusive));
  // A link at the name is no regular file to read, and nothing is created through it.
  const std::string target = dir.Path() + "victim.txt", link = dir.Path() + "link.tmp";
  ASSERT_TRUE(WriteFileAtomic(target, "victim"));
  // (Where links cannot be made, or the call makes none, there is nothing to check.)
  if (::CreateSymbolicLinkA(link.c_str(), target.c_str(), 0) && FileExists(link)) {
    EXPECT_THROW(File(link, File::Mode::ReadRegular), FileError);
    EXPECT_THROW(File(link, File::Mode::CreateExclusive), FileError);
    EXPECT_EQ(ReadRegularFile(target), "victim");
    ::DeleteFileA(link.c_str());
  }
}

TEST(Win32FileSystem, ListingMarksNamesOutsideTheCodePageAndReparsePoints) {
  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page holds every name";
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Path() + "a.ini", "a"));
  const std::wstring wideFolder(dir.Path().begin(), dir.Path().end());  // ASCII temporary path
  const std::wstring cjk = wideFolder + L"\x65E5\x672C.ini";
  HANDLE h = ::CreateFileW(cjk.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  const bool linked = ::CreateSymbolicLinkA((dir.Path() + "link.ini").c_str(), (dir.Path() + "a.ini").c_str(), 0);

  int exact = 0, inexact = 0;
  for (const DirEntry& e : ListDirectory(dir.Path())) {
    if (e.name == "a.ini") {
      EXPECT_TRUE(e.nameExact && e.isRegular);
      ++exact;
    } else if (e.name == "link.ini") {
      EXPECT_FALSE(e.isRegular) << "a reparse point is no regular file";
      EXPECT_EQ(ReadRegularFile(dir.Path() + "link.ini"), std::nullopt);
    } else {
      EXPECT_FALSE(e.nameExact) << e.name;
      ++inexact;
    }
  }
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(inexact, 1);
  ::DeleteFileW(cjk.c_str());
  if (linked) ::DeleteFileA((dir.Path() + "link.ini").c_str());
}

// The rights of what is at path (its owner and access list) as SDDL text,
// read back from the system.
std::string RightsText(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "(unreadable)";
  char* text = nullptr;
  std::string out = "(no text)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

std::string DaclText(const std::string& path) {
  const std::string all = RightsText(path);
  const std::size_t d = all.find("D:");
  return d == std::string::npos ? all : all.substr(d);
}

// RightsFaultOf for the rights read back from what is at path.
std::string FaultOf(const std::string& path) {
  const std::string rights = RightsText(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(rights.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return "unreadable: " + rights;
  std::string fault = win32::RightsFaultOf(sd, win32::TrustedAccounts());
  ::LocalFree(sd);
  return fault;
}

// Gives what is at path the access list (and owner) of the SDDL text.
bool SetRights(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  SECURITY_INFORMATION what = (present ? DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION : 0) |
                              (owner ? OWNER_SECURITY_INFORMATION : 0);
  const DWORD err = ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, what, owner, nullptr,
                                            present ? dacl : nullptr, nullptr);
  ::LocalFree(sd);
  return err == ERROR_SUCCESS;
}

std::vector<std::string> AsideOf(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const DirEntry& e : ListDirectory(folder))
    if (e.name.rfind(name + ".refused-", 0) == 0) out.push_back(e.name);
  return out;
}

// A junction (mount point) at link that leads to target; false where the
// system makes none.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryA(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + std::wstring(target.begin(), target.end());
  const std::wstring print(target.begin(), target.end());
  std::vector<BYTE> buf(sizeof(DWORD) + 2 * sizeof(WORD) + 4 * sizeof(WORD) +
                        (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](std::size_t at, WORD v) { std::memcpy(buf.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, static_cast<WORD>(buf.size() - 8));  // ReparseDataLength
  put16(8, 0);                                  // SubstituteNameOffset
  put16(10, static_cast<WORD>(substitute.size() * sizeof(wchar_t)));
  put16(12, static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)));  // PrintNameOffset
  put16(14, static_cast<WORD>(print.size() * sizeof(wchar_t)));
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &got, nullptr);
  ::CloseHandle(h);
  return ok && (::GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

constexpr const char* kServiceDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Whether this system keeps an access list as it was set (wine keeps only
// what the file's mode bits can say, unless it may store it aside).
bool KeepsAccessLists(const std::string& folder) {
  const std::string probe = folder + "probe";
  if (!CreateDirectories(probe) || !SetRights(probe, "D:P(A;;FA;;;SY)(A;;0x1200a9;;;AU)")) return false;
  const bool kept = DaclText(probe) == "D:P(A;;FA;;;SY)(A;;0x1200a9;;;AU)";
  ::RemoveDirectoryA(probe.c_str());
  return kept;
}

// The rule by which a service trusts a folder or file, on security
// descriptors made from SDDL (also the ones this system would not keep).
TEST(Win32ServiceFolders, RightsAreJudgedByTheOwnerAndEveryEntryThatLetsOthersWrite) {
  const win32::TrustedAccounts trusted;
  const char* const kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string user(kUser);
  const struct {
    std::string sddl;
    const char* fault;  // start of the fault text; "" when trusted
  } cases[] = {
      {std::string("O:SY") + kServiceDacl, ""},
      {std::string("O:BA") + kServiceDacl, ""},
      // What the assembly file gets (OWNER RIGHTS is its owner).
      {"O:BAD:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", ""},
      // CREATOR OWNER entries that only pass on stand for whoever may create there.
      {"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;CO)(A;OICI;0x1200a9;;;BU)", ""},
      // Denials and rights without writing do not count.
      {"O:SYD:P(D;;FA;;;WD)(A;;FA;;;SY)(A;;0x1200a9;;;WD)", ""},
      // What a folder under the common application data inherits: users may add files.
      {"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
       "others may write it"},
      {"O:SYD:P(A;OICIIO;FA;;;WD)", "others may write it"},  // reaches what is made there later
      {"O:SYD:P(A;;0x1301bf;;;AU)", "others may write it"},
      {"O:SYD:P(A;;GW;;;BU)", "others may write it"},
      {"O:SYD:P(A;;WD;;;BU)", "others may write it"},  // WRITE_DAC
      {"O:SYD:P(A;;FA;;;" + user + ")", "others may write it"},
      {"O:SYD:(A;;0x12019f;;;BU)", "others may write it"},  // the control file's users' entry
      {"O:SY", "it has no access list"},
      {"O:" + user + std::string(kServiceDacl), "it belongs to another account"},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << c.sddl;
    const std::string fault = win32::RightsFaultOf(sd, trusted);
    ::LocalFree(sd);
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "") << c.sddl;
    } else {
      EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << c.sddl << ": " << fault;
    }
  }

  // What is done with a folder: a junction (or any reparse point) and a file
  // are moved aside, whatever their rights; a path through a junction above
  // is refused; then the rights decide.
  using win32::FolderVerdict;
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY, kJunction = kDir | FILE_ATTRIBUTE_REPARSE_POINT;
  const struct {
    DWORD attributes;
    bool direct;
    const char* fault;
    FolderVerdict verdict;
  } folders[] = {
      {kDir, true, "", FolderVerdict::Fit},
      {kJunction, true, "", FolderVerdict::Link},
      {kJunction, false, "", FolderVerdict::Link},
      {FILE_ATTRIBUTE_REPARSE_POINT, true, "", FolderVerdict::Link},  // a file link
      {FILE_ATTRIBUTE_NORMAL, true, "", FolderVerdict::Link},
      {kDir, false, "", FolderVerdict::Elsewhere},
      {kDir, true, "it belongs to another account (S-1-5-21-1)", FolderVerdict::Foreign},
      {kDir, true, "others may write it (S-1-5-32-545)", FolderVerdict::Writable},
      {kDir, true, "it has no access list (everyone may do everything)", FolderVerdict::Writable},
      {kDir, true, "its rights cannot be read: denied", FolderVerdict::Unreadable},
  };
  for (const auto& f : folders)
    EXPECT_EQ(win32::JudgeFolder(f.attributes, f.direct, f.fault), f.verdict) << f.attributes << " " << f.fault;
}

TEST(Win32ServiceFolders, FoldersAreMadeMovedAsideAndHeld) {
  TempDir dir;
  const std::string folder = dir.Path() + "Upgrades";
  std::string note, refusal;
  ASSERT_TRUE(EnsureServiceFolder(folder + "\\", ServiceFolderUse::Kept, note)) << note;
  EXPECT_EQ(note, "");
  // Read back: nobody but the system, the administrators and this account may write it.
  const std::string made = RightsText(folder);
  RecordProperty("upgrades_folder_rights", made);
  {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(made.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << made;
    EXPECT_EQ(win32::RightsFaultOf(sd, win32::TrustedAccounts()), "") << made;
    ::LocalFree(sd);
  }
  if (KeepsAccessLists(dir.Path())) {
    EXPECT_EQ(DaclText(folder), kServiceDacl);
  }
  EXPECT_TRUE(EnsureServiceFolder(folder, ServiceFolderUse::Scratch, note)) << note;
  EXPECT_EQ(note, "") << "a fit folder is used as it is";

  // What is made inside is the administrators' file the service trusts;
  // opened to users for writing (the control file) it is not.
  ASSERT_TRUE(WriteFileAtomic(folder + "\\NXUpdApp.ini", "[AutoUpdate]\r\nenabled=1\r\n"));
  EXPECT_TRUE(IsAdministratorsFile(folder + "\\NXUpdApp.ini", refusal)) << refusal;
  EXPECT_FALSE(IsAdministratorsFile(folder, refusal));
  EXPECT_FALSE(IsAdministratorsFile(folder + "\\missing.ini", refusal));
  const std::string control = folder + "\\downloadcomm.log";
  ASSERT_TRUE(WriteFileAtomic(control, std::string(10, '\0')));
  EXPECT_TRUE(OpenFileToUsersForWriting(control, refusal)) << refusal;
  EXPECT_EQ(ReadWholeFile(control), std::string(10, '\0'));
  EXPECT_FALSE(OpenFileToUsersForWriting(folder, refusal));
  if (KeepsAccessLists(dir.Path())) {
    EXPECT_NE(DaclText(control).find("(A;;0x12019f;;;BU)"), std::string::npos) << DaclText(control);
    EXPECT_FALSE(IsAdministratorsFile(control, refusal));
  }

  // Something else than a folder at the name: moved aside with what it is,
  // and a folder made in its place; for the settings never.
  const std::string parts = folder + "\\InParts";
  ASSERT_TRUE(WriteFileAtomic(parts, "planted"));
  EXPECT_FALSE(EnsureServiceFolder(parts, ServiceFolderUse::Settings, note));
  EXPECT_TRUE(FileExists(parts));
  ASSERT_TRUE(EnsureServiceFolder(parts, ServiceFolderUse::Scratch, note)) << note;
  EXPECT_NE(note.find("moved aside"), std::string::npos) << note;
  EXPECT_TRUE(DirectoryExists(parts));
  const auto aside = AsideOf(folder + "\\", "InParts");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadWholeFile(folder + "\\" + aside[0]), "planted");
  EXPECT_FALSE(EnsureServiceFolder(dir.Path() + "NXUpdApp", ServiceFolderUse::Settings, note));
  EXPECT_FALSE(DirectoryExists(dir.Path() + "NXUpdApp"));

  // A hold is the folder itself, opened without delete sharing (Windows then
  // refuses to rename it or a folder above it; wine does not enforce that).
  {
    FolderHold hold(parts);
    ASSERT_TRUE(hold.Held());
    FolderHold moved(std::move(hold));
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(hold.Held());
    // Others may still read and write in it.
    EXPECT_TRUE(WriteFileAtomic(parts + "\\part.xml", "x"));
    EXPECT_TRUE(RemoveFile(parts + "\\part.xml"));
  }
  EXPECT_TRUE(::MoveFileExA(parts.c_str(), (parts + ".moved").c_str(), 0));
  EXPECT_FALSE(FolderHold(parts).Held());
  EXPECT_FALSE(FolderHold(folder + "\\NXUpdApp.ini").Held());
}

TEST(Win32ServiceFolders, AJunctionIsMovedAsideAndItsTargetLeftAlone) {
  TempDir dir;
  const std::string victim = dir.Path() + "Program";
  ASSERT_TRUE(CreateDirectories(victim));
  ASSERT_TRUE(WriteFileAtomic(victim + "\\NXUpdApp.exe", "program"));
  const std::string parts = dir.Path() + "InParts";
  if (!MakeJunction(parts, victim)) GTEST_SKIP() << "this system makes no junctions (the rule is tested above)";
  std::string note;
  ASSERT_TRUE(EnsureServiceFolder(parts, ServiceFolderUse::Scratch, note)) << note;
  EXPECT_NE(note.find("junction"), std::string::npos) << note;
  EXPECT_EQ(::GetFileAttributesA(parts.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_FALSE(FileExists(parts + "\\NXUpdApp.exe"));
  EXPECT_EQ(ReadWholeFile(victim + "\\NXUpdApp.exe"), "program");
  EXPECT_EQ(AsideOf(dir.Path(), "InParts").size(), 1u);
  // A folder reached through a junction above it is refused where it is.
  const std::string via = dir.Path() + "Via";
  ASSERT_TRUE(MakeJunction(via, victim));
  EXPECT_FALSE(EnsureServiceFolder(via + "\\Sub", ServiceFolderUse::Kept, note));
  EXPECT_NE(note.find("leads elsewhere"), std::string::npos) << note;
  EXPECT_FALSE(FolderHold(via).Held());
}

// A hold opens the folder first and judges it through that handle by the
// rule EnsureServiceFolder applies (reparse point, final path, owner and
// access list), so that a folder put at the path after the check is never
// held; a held folder cannot be renamed away, and while it is held the file
// functions work in it only as long as it is still at its path.
TEST(Win32ServiceFolders, AHoldJudgesTheFolderThroughItsHandleAndKeepsItInPlace) {
  TempDir dir;
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const struct {
    const char* what;
    std::string sddl;   // the folder's rights
    const char* fault;  // what the rule finds ("" fit)
  } cases[] = {
      {"the service's own", kServiceDacl, ""},
      {"the state folder's", kServiceStateAccess, ""},
      {"another account's", "O:" + user + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + ")",
       "it belongs to another account"},
      {"the users may write it", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)",
       "others may write it"},
      {"everyone may change its rights", "O:BAD:P(A;OICI;FA;;;SY)(A;;WD;;;WD)", "others may write it"},
      // Wine keeps this one: its mode bits can say it.
      {"everyone may write it", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", "others may write it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = dir.Path() + "Held" + std::to_string(n++);
    ASSERT_TRUE(CreateDirectories(folder)) << c.what;
    // Wine keeps only what a file's mode bits can say: a case whose fault
    // it does not show cannot be made here.
    if (!SetRights(folder, c.sddl.c_str()) || FaultOf(folder).rfind(c.fault, 0) != 0 ||
        (*c.fault == '\0') != FaultOf(folder).empty()) {
      std::cout << "[ SKIPPED  ] a hold of a folder whose rights are " << c.what
                << ": this system does not keep them (" << RightsText(folder) << ")\n";
      continue;
    }
    std::string note;
    EXPECT_EQ(FolderHold(folder).Held(), *c.fault == '\0') << c.what << ": " << RightsText(folder);
    EXPECT_EQ(EnsureServiceFolder(folder, ServiceFolderUse::Settings, note) && note.empty(), *c.fault == '\0')
        << c.what << ": the same rule: " << note;
  }

  const std::string held = dir.Path() + "Upgrades";
  std::string note;
  ASSERT_TRUE(EnsureServiceFolder(held, ServiceFolderUse::Kept, note)) << note;
  ASSERT_TRUE(WriteFileAtomic(held + "\\old.log", "held"));
  FolderHold hold(held + "\\");
  ASSERT_TRUE(hold.Held());
  EXPECT_TRUE(WriteFileAtomic(held + "\\state.log", "new"));
  EXPECT_TRUE(RenameReplace(held + "\\state.log", held + "\\renamed.log"));
  EXPECT_TRUE(RemoveFile(held + "\\renamed.log"));
  // Shared without delete: nobody may rename it while it is held (wine
  // enforces no sharing on folders: there it can be renamed all the same).
  const std::string away = dir.Path() + "Away";
  const bool moved = ::MoveFileExA(held.c_str(), away.c_str(), 0) != FALSE;
  if (!nxr::test::RunningUnderWine()) {
    EXPECT_FALSE(moved) << "a held folder was renamed";
  }
  if (moved) {
    // Renamed all the same: another folder at its path receives nothing,
    // and nothing is taken from it.
    ASSERT_TRUE(::CreateDirectoryA(held.c_str(), nullptr));
    HANDLE planted = ::CreateFileA((held + "\\old.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(planted, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ::WriteFile(planted, "planted", 7, &put, nullptr);
    ::CloseHandle(planted);
    EXPECT_FALSE(WriteFileAtomic(held + "\\state.log", "new"));
    EXPECT_THROW(File(held + "\\part", File::Mode::CreateExclusive), FileError);
    EXPECT_FALSE(RenameReplace(held + "\\old.log", held + "\\renamed.log"));
    EXPECT_FALSE(RemoveFile(held + "\\old.log"));
    EXPECT_FALSE(CreateDirectories(held + "\\sub"));
    EXPECT_EQ(ReadWholeFile(held + "\\old.log"), "planted");
    EXPECT_EQ(ReadWholeFile(away + "\\old.log"), "held");
    EXPECT_FALSE(FileExists(held + "\\state.log"));
  }
}

// The service's trust state lies in a fixed folder of its own under the
// common application data, whatever the settings file is; what is found at
// that name is judged as the service's other folders are, and the file there
// is read only when it is the service's.
TEST(Win32ServiceFolders, TheStateFolderIsTheServicesOwnAndSoIsItsFile) {
  {
    test::ScopedEnv unset("NXR_AGENT_STATE_DIR", "");
    EXPECT_EQ(ServiceStateFolderPath(), CommonAppDataFolder().value_or("?") + "NXR\\NXUpdApp\\State\\");
    EXPECT_EQ(ServiceStateFolderPath("D:\\Corvina\\"), ServiceStateFolderPath()) << "the settings do not decide it";
  }
  TempDir dir;
  {
    test::ScopedEnv redirect("NXR_AGENT_STATE_DIR", dir.Path() + "Redirected");
    EXPECT_EQ(ServiceStateFolderPath(), dir.Path() + "Redirected\\");
  }
  const bool keeps = KeepsAccessLists(dir.Path());
  const std::string victim = dir.Path() + "Victim";
  ASSERT_TRUE(CreateDirectories(victim));
  ASSERT_TRUE(WriteFileAtomic(victim + "\\updtrust.dat", "planted"));
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  // A folder with a planted trust state and the given rights; false when
  // this system does not show the fault they make (wine keeps only what the
  // mode bits can say).
  auto plantedFolder = [&](std::string sddl, std::string fault) {
    return [&, sddl, fault](const std::string& p) {
      return CreateDirectories(p) && WriteFileAtomic(p + "\\updtrust.dat", "planted") &&
             SetRights(p, sddl.c_str()) && FaultOf(p).rfind(fault, 0) == 0;
    };
  };
  const struct {
    const char* what;
    std::function<bool(const std::string&)> place;
    const char* note;   // in the note afterwards ("" none)
    bool plantedStays;  // the planted updtrust.dat is still in the folder
  } cases[] = {
      {"nothing there: made", [](const std::string&) { return true; }, "", false},
      {"the service's own folder: used as it is",
       [](const std::string& p) { return CreateDirectories(p) && SetRights(p, kServiceStateAccess); }, "", false},
      {"a file at the name: moved aside", [](const std::string& p) { return WriteFileAtomic(p, "planted"); },
       "moved aside", false},
      {"a junction to another folder: moved aside, its target untouched",
       [&](const std::string& p) { return MakeJunction(p, victim); }, "moved aside", false},
      {"a folder of another account: moved aside with what it holds",
       plantedFolder("O:" + user + "D:P(A;OICI;FA;;;" + user + ")", "it belongs to another account"), "moved aside",
       false},
      {"a folder the users may write: its rights set anew (the file is judged on its own)",
       plantedFolder("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)", "others may write it"),
       "set anew", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string state = dir.Path() + "State" + std::to_string(n++);
    test::ScopedEnv redirect("NXR_AGENT_STATE_DIR", state);
    if (!c.place(state)) {
      std::cout << "[ SKIPPED  ] " << c.what << ": this system cannot place it\n";
      continue;
    }
    std::string note;
    const auto folder = ServiceStateFolder(note);
    ASSERT_TRUE(folder.has_value()) << c.what << ": " << note;
    EXPECT_EQ(*folder, state + "\\") << c.what;
    if (*c.note == '\0') {
      EXPECT_EQ(note, "") << c.what;
    } else {
      EXPECT_NE(note.find(c.note), std::string::npos) << c.what << ": " << note;
    }
    // Read back: the folder in its own right, nobody but the system, the
    // administrators and this account may write it; where this system keeps
    // access lists, exactly the state folder's.
    EXPECT_EQ(::GetFileAttributesA(state.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << c.what;
    const std::string rights = RightsText(state);
    EXPECT_EQ(FaultOf(state), "") << c.what << ": " << rights;
    if (keeps) {
      EXPECT_EQ(DaclText(state), kServiceStateAccess) << c.what;
    }
    EXPECT_EQ(FileExists(state + "\\updtrust.dat"), c.plantedStays) << c.what;
    EXPECT_EQ(ReadWholeFile(victim + "\\updtrust.dat"), "planted") << c.what;
    EXPECT_TRUE(FolderHold(state).Held()) << c.what;
    RecordProperty("state_folder_rights", rights);
  }

  // The trust state file itself: the service's own (what it writes there),
  // never one of another account or that others may write.
  const std::string state = dir.Path() + "StateFiles";
  std::string note;
  {
    test::ScopedEnv redirect("NXR_AGENT_STATE_DIR", state);
    ASSERT_TRUE(ServiceStateFolder(note).has_value()) << note;
  }
  const std::string file = state + "\\updtrust.dat";
  const struct {
    const char* sddl;  // nullptr: as written here, with what the folder passes on
    bool trusted;
  } files[] = {
      {nullptr, true},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"O:S-1-5-21-1004336348-1177238915-682003330-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)", false},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;WD)", false},
  };
  for (const auto& f : files) {
    RemoveFile(file);
    ASSERT_TRUE(WriteFileAtomic(file, "state"));
    if (f.sddl && !(SetRights(file, f.sddl) && FaultOf(file).empty() == f.trusted)) {
      std::cout << "[ SKIPPED  ] a trust state file with " << f.sddl << ": this system does not keep it ("
                << RightsText(file) << ")\n";
      continue;
    }
    File opened(file, File::Mode::ReadRegular);
    EXPECT_EQ(opened.OwnedPrivately(), f.trusted) << (f.sddl ? f.sddl : "as written") << ": " << RightsText(file);
  }

  // A state folder whose path leads through a junction is refused where it is.
  const std::string via = dir.Path() + "Via";
  if (MakeJunction(via, victim)) {
    test::ScopedEnv through("NXR_AGENT_STATE_DIR", via + "\\State");
    EXPECT_FALSE(ServiceStateFolder(note).has_value());
    EXPECT_NE(note.find("leads elsewhere"), std::string::npos) << note;
  } else {
    std::cout << "[ SKIPPED  ] a state folder through a junction: this system makes no junctions\n";
  }
}

TEST(Win32SharedBlock, CreatedOnceSharedAndGoneWithLastHolder) {
  const std::string name = "NXR_W32_TEST_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  {
    SharedBlock a(name, 4);
    ASSERT_NE(a.View(), nullptr);
    EXPECT_TRUE(a.Created());
    SharedBlock b(name, 4);
    ASSERT_NE(b.View(), nullptr);
    EXPECT_FALSE(b.Created());
    *static_cast<std::uint32_t*>(a.View()) = 0x12345678u;
    EXPECT_EQ(*static_cast<std::uint32_t*>(b.View()), 0x12345678u);
  }
  SharedBlock c(name, 4);
  EXPECT_TRUE(c.Created());
  EXPECT_EQ(*static_cast<std::uint32_t*>(c.View()), 0u);
  SharedBlock none(name + "_zero", 0);
  EXPECT_EQ(none.View(), nullptr);
}

TEST(Win32InstanceWindow, AProgramsOwnWindowCountsOnceMarked) {
  HWND own = ::CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               ::GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(own, nullptr);
  const auto handle = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(own));
  EXPECT_FALSE(IsInstanceWindow(handle));
  MarkInstanceWindow(handle);
  EXPECT_TRUE(IsInstanceWindow(handle));
  UnmarkInstanceWindow(handle);
  EXPECT_FALSE(IsInstanceWindow(handle));
  ::DestroyWindow(own);
}

// Writers replace the watched file by renaming a new one onto its name; each
// version is reported.
TEST(Win32FileWatch, AFileReplacedByARenameIsReported) {
  TempDir dir;
  const std::string path = dir.Path() + "downloadcomm.log";
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  FileWatch watch([](FileWatch::Task t) { t(); },
                  [&] {
                    std::lock_guard lock(mu);
                    ++reports;
                    cv.notify_all();
                  });
  ASSERT_TRUE(watch.Start(path));
  for (int version = 1; version <= 2; ++version) {
    // A last-write time of its own for each version, also on a coarse clock.
    ::Sleep(20);
    ASSERT_TRUE(WriteFileAtomic(path, "version " + std::to_string(version)));
    std::unique_lock lock(mu);
    // A bound for a lost report, not a timing promise.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reports >= version; }))
        << "version " << version;
  }
  watch.Stop();
}

TEST(Win32InstanceWindow, MessagesPostsAndQuit) {
  std::atomic<int> posted{0};
  WindowHandle handle = 0;
  {
    InstanceWindow* self = nullptr;
    InstanceWindow window([&](std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
      if (message == 0x4B9) return static_cast<std::int32_t>(wParam == 0 ? 31560 : 0);
      if (message == 0x403) {
        self->Quit();
        return 0;
      }
      return lParam;
    });
    self = &window;
    handle = window.Handle();
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(IsInstanceWindow(handle));

    // On the window's own thread a message is handled at once.
    EXPECT_EQ(SendInstanceMessage(handle, 0x4B9, 0, 0), 31560);

    std::int32_t fromOther = 0, echoed = 0;
    std::thread other([&] {
      fromOther = SendInstanceMessage(handle, 0x4B9, 0, 0);
      echoed = SendInstanceMessage(handle, 0x500, 0, -7);
      window.Post([&] { ++posted; });
      SendInstanceMessage(handle, 0x403, 0, 0);
    });
    window.RunMessageLoop();
    other.join();
    EXPECT_EQ(fromOther, 31560);
    EXPECT_EQ(echoed, -7);
    EXPECT_EQ(posted.load(), 1);

    // Quit before the loop runs: the loop returns at once, posted work still runs.
    window.Post([&] { ++posted; });
    window.Quit();
    window.RunMessageLoop();
    EXPECT_EQ(posted.load(), 2);
  }
  EXPECT_FALSE(IsInstanceWindow(handle));
  EXPECT_EQ(SendInstanceMessage(handle, 0x4B9, 0, 0), 0);
  EXPECT_EQ(SendInstanceMessage(0, 0x4B9, 0, 0), 0);
}

TEST(Win32ServiceHost, NotUnderTheControlManager) {
  ServiceDefinition def{"NxrW32TestNoService", "Nexarel test", true, true, 5000};
  EXPECT_NE(RunService(def, ServiceEvents{}), 0);
  EXPECT_FALSE(ServiceExists("NxrW32TestNoSuchService"));
}

// The rights a descriptor's DACL grants, by the account's SID text ("S-1-5-18").
std::map<std::string, DWORD> GrantedRights(PSECURITY_DESCRIPTOR sd) {
  std::map<std::string, DWORD> granted;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ADD_FAILURE() << "ACE of type " << int(header->AceType) << ": only grants expected";
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* sid = nullptr;
    if (!ConvertSidToStringSidA(&allowed->SidStart, &sid)) continue;
    granted[sid] |= allowed->Mask;
    LocalFree(sid);
  }
  return granted;
}

// Who may do what with an installed service: administrators and the system
// everything; users read and start it, and nobody else stops, pauses or sends
// it a custom code (SERVICE_USER_DEFINED_CONTROL is one right for 128..255).
TEST(Win32ServiceHost, ServiceRightsKeepCommandsToAdministrators) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(win32::kServiceSecurity, SDDL_REVISION_1, &sd,
                                                                   nullptr));
  const auto granted = GrantedRights(sd);
  LocalFree(sd);
  constexpr DWORD kRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                          SERVICE_INTERROGATE | READ_CONTROL;
  const struct {
    const char* who;
    const char* sid;
    DWORD rights;
  } expected[] = {
      {"SYSTEM", "S-1-5-18", SERVICE_ALL_ACCESS},
      {"Administrators", "S-1-5-32-544", SERVICE_ALL_ACCESS},
      {"interactive users", "S-1-5-4", kRead | SERVICE_START},
      {"service accounts", "S-1-5-6", kRead | SERVICE_START},
      {"authenticated users", "S-1-5-11", kRead},
  };
  EXPECT_EQ(granted.size(), std::size(expected));
  for (const auto& e : expected) {
    const auto it = granted.find(e.sid);
    ASSERT_NE(it, granted.end()) << e.who;
    EXPECT_EQ(it->second, e.rights) << e.who << std::hex << ": 0x" << it->second << " instead of 0x" << e.rights;
    if (e.rights != SERVICE_ALL_ACCESS) {
      EXPECT_EQ(it->second & (SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL |
                              SERVICE_CHANGE_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER),
                0u)
          << e.who;
    }
  }
}

TEST(Win32ServiceHost, InstallExistsUninstall) {
  ServiceDefinition def{"NxrW32TestService", "Nexarel Проверка", true, true, 5000};
  std::string message;
  if (!InstallService(def, ProgramPath(), message)) {
    if (message.find("already installed") == std::string::npos)
      GTEST_SKIP() << "cannot register services here: " << message;
  }
  EXPECT_TRUE(ServiceExists(def.name));
  {
    // The installed service's rights, read back from the control manager.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_TRUE(scm);
    SC_HANDLE svc = OpenServiceA(scm, def.name.c_str(), READ_CONTROL);
    ASSERT_TRUE(svc);
    DWORD size = 0;
    QueryServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::string buffer(size, '\0');
    ASSERT_TRUE(size > 0 && QueryServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, buffer.data(), size, &size))
        << GetLastError();
    char* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(buffer.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = text;
    LocalFree(text);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    if (nxr::test::RunningUnderWine() && sddl == "D:") {
      // wine's control manager keeps no rights of a service: it accepts them
      // and answers every query with an empty list. What is given is checked
      // above, in ServiceRightsKeepCommandsToAdministrators.
      std::printf("wine keeps no service rights (read back \"%s\")\n", sddl.c_str());
    } else {
      EXPECT_EQ(sddl, win32::kServiceSecurity);
    }
  }
  EXPECT_TRUE(UninstallService(def, message)) << message;
  EXPECT_FALSE(UninstallService(def, message));
  EXPECT_NE(message.find("not installed"), std::string::npos) << message;
}

}  // namespace
}  // namespace nxr::platform
