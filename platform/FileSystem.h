#pragma once
// File operations on native paths. Portable code uses these rather than
// std::filesystem so that Windows builds keep the ANSI file functions.
// In a folder that a FolderHold holds (platform/Folders.h), the functions
// that create, open, rename or remove a file directly in it keep to the held
// folder: Linux works there through the held descriptor (by the last name of
// the path), so that the folder renamed away and another or a link put at
// its path meanwhile never receives or gives anything; Windows first makes
// sure that the held folder is still the one at that path and fails (as for
// any other failure) when it is not.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nxr::platform {

bool FileExists(const std::string& path);       // a file, not a folder
bool DirectoryExists(const std::string& path);
// Anything at all at the path, a link (even to nowhere) included.
bool PathPresent(const std::string& path);
bool CreateDirectories(const std::string& path);  // all missing parents; true when it exists afterwards
// As CreateDirectories, for the folders above a service's own folder: every
// folder it makes gets mode 0755 (Linux), whatever the umask, so that others
// may pass and read but never rename or remove what is in it; folders that
// are there already are left as they are. Windows: as CreateDirectories
// (each folder takes what its parent passes on).
bool CreateProtectedDirectories(const std::string& path);
bool RemoveFile(const std::string& path);         // false when missing or refused
// Renames; fails when the target exists.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Renames, replacing the target atomically where the system allows.
bool RenameReplace(const std::string& from, const std::string& to);

struct DirEntry {
  std::string name;  // bare native name
  bool isDirectory = false;
  // A regular file in its own right: not a folder, not a symbolic link
  // (Windows: no reparse point), not a FIFO, socket or device.
  bool isRegular = false;
  // False when the name holds characters that native narrow text cannot
  // represent (Windows: outside the ANSI code page). The system then hands
  // out a stand-in ('?' or a look-alike letter) that names no file, or
  // another one, so such an entry cannot be opened by its name.
  bool nameExact = true;
};
// Entries of a folder (no "." or ".."), in the order the system yields them;
// empty when the folder is missing or cannot be read.
std::vector<DirEntry> ListDirectory(const std::string& folder);

// Whole-file helpers. ReadWholeFile: nullopt when missing or unreadable.
std::optional<std::string> ReadWholeFile(const std::string& path);
// The content of a regular file at path (File::Mode::ReadSharedRegular: a
// link, FIFO, socket or device is refused without blocking), read up to the
// size the file had when it was opened, never beyond. nullopt when missing,
// refused, unreadable or larger than maxBytes (a file that others may place
// or grow must not decide how much memory its reader takes).
std::optional<std::string> ReadRegularFile(const std::string& path,
                                           std::uint64_t maxBytes = UINT64_MAX);
// Writes bytes into an existing regular file at offset, in place
// (File::Mode::WriteSharedRegular): nothing is truncated and no temporary file
// replaces it, so the file keeps its identity (its other links, its owner and
// permissions) and other programs may hold it open, reading and writing,
// meanwhile. The bytes are forced to the disk before it returns. A file
// shorter than offset + bytes grows. False on failure.
bool WriteFileAt(const std::string& path, std::uint64_t offset, std::string_view bytes);
// Writes a sibling temporary file and renames it over path, so that a crash
// or a full disk never leaves a truncated or mixed file. False on failure.
// With flushToDisk the data and the rename are also forced to the disk before
// it returns (settings); without it (bulk stores of the server) the system
// writes them back in its own time, and a power loss may bring back the old
// file whole, never a mix. Linux: a regular file of the caller's own that it
// replaces keeps its group and permission bits; when the caller cannot give
// the group to the new file (not a member), the file is rewritten in place
// instead, which keeps them but may leave a mix after a crash. A file of
// another account lends nothing: it is replaced by one of the caller's own
// with the default permissions.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool flushToDisk = true);
// As WriteFileAtomic, forced to the disk, for a file that only its writer may
// change and whose reader checks that (File::OwnedPrivately): it lends nothing
// from a file already there and is the writer's alone to write whatever the
// umask (Linux: mode 0600; Windows: what the folder passes on, as for every
// file the agent makes in its own folders).
bool WriteOwnFileAtomic(const std::string& path, std::string_view bytes);
// Removes the temporary files that WriteFileAtomic calls "<name>.~<tag>.part"
// and that a killed process left behind in folder (a native path with a
// trailing delimiter); returns how many. Call it before anyone writes there.
int RemoveAtomicWriteLeftovers(const std::string& folder);

// Opens the file for writing without creating it, denying other readers
// (Windows sharing FILE_SHARE_WRITE only) and closes it at once. False as well
// when the path is no regular file (a FIFO is opened without blocking) or the
// file is read-only: on Linux a file without any write permission bit counts
// as read-only even for root, whom the system would let write it.
bool CanOpenExistingForWriting(const std::string& path);

// A file handle opened in one of the modes below. Throws FileError on open failure;
// Read returns fewer bytes only at end of file; Write throws on failure.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class File {
 public:
  enum class Mode {
    Read,            // existing file, read only, other readers allowed, writers refused
    ReadShared,      // existing file, read only, readers and writers allowed
    Write,           // existing file, write, no truncation
    CreateTruncate,  // create or truncate, write
    CreateNew,       // create, fails when it exists
    // Files of the server's stores, which other people may place in the
    // folders: an existing regular file only. A symbolic link at the path
    // (Windows: a reparse point), a FIFO, socket or device is refused at
    // once, without blocking or following it. Other readers and writers are
    // allowed alongside.
    ReadSharedRegular,   // read only
    WriteSharedRegular,  // write, no truncation
    // Files in folders that other accounts can write (the agent's upgrades
    // and parts folders). ReadRegular: an existing regular file as
    // ReadSharedRegular refuses everything else, but other writers are
    // refused (Windows) while it is open, as Read does.
    ReadRegular,
    // Create; fails when anything at all is at the path (a file, a folder,
    // a link, whose target is never touched). The file is the creator's
    // own: others may read it, never write it (Linux: mode 0644 whatever the
    // umask; Windows: a protected descriptor that gives the owner, the
    // system and administrators full control and other users reading).
    CreateExclusive,
    // As CreateExclusive, but nobody else may even read the file (Linux:
    // mode 0600; Windows: the owner, the system and administrators only).
    // For secrets such as a signing key.
    CreateSecret,
  };
  // Who a file is, so that a file opened and then looked for again by its
  // name can be told apart from another that was put there meanwhile.
  struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const Identity&) const = default;
  };
  File(const std::string& path, Mode mode);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::size_t Read(void* buf, std::size_t n);
  void Write(const void* buf, std::size_t n);
  void Seek(std::uint64_t offset);
  std::uint64_t Size() const;
  // Cuts the file at size (a longer file is shortened, a shorter one grows).
  void Truncate(std::uint64_t size);
  Identity Id() const;
  // True when the file belongs to this process's account and nobody else
  // may write it (Linux: the effective user owns it and neither its group
  // nor others have write permission; Windows: its owner is the process's
  // user or default owner, the system or the administrators, and no entry
  // of its access list lets any other account write it). A file that others
  // can rewrite after it was checked is not the process's to vouch for.
  bool OwnedPrivately() const;
  // As OwnedPrivately, and nobody else may read it either (Linux: no
  // permission bit for group or others; Windows: no entry of its access list
  // lets any other account read or write it). For secrets: a signing key.
  bool OwnedSecretly() const;
  void Flush();  // to the disk (fsync / FlushFileBuffers)
  void Close();  // throws when the final close reports an error

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nxr::platform
