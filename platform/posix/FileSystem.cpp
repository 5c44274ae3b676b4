#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/common/HeldFolders.h"

namespace nxr::platform {
namespace {

// Where a call for path goes. In a folder that a FolderHold holds: relative
// to the held descriptor, by the path's last name, so that the folder
// renamed away and another (or a link) put at its path meanwhile changes
// nothing; the hold's descriptor is kept open as long as this lives.
// Elsewhere: the path itself (AT_FDCWD).
class At {
 public:
  explicit At(const std::string& path) {
    held::Place place = held::Find(path);
    if (place.folder) {
      keep_ = std::move(place.folder);
      dir_ = static_cast<int>(keep_->Get());
      name_ = std::move(place.name);
    } else {
      name_ = path;
    }
  }
  int Dir() const { return dir_; }
  const char* Name() const { return name_.c_str(); }
  bool Held() const { return keep_ != nullptr; }

 private:
  std::shared_ptr<const held::FolderHandle> keep_;
  int dir_ = AT_FDCWD;
  std::string name_;
};

bool StatAt(const std::string& path, struct stat& st, int flags) {
  if (path.empty()) return false;
  const At at(path);
  return ::fstatat(at.Dir(), at.Name(), &st, flags) == 0;
}

// CreateDirectories, each folder made with mode (exactly that mode, whatever
// the umask, when `exact`).
bool MakeDirectories(const std::string& path, mode_t mode, bool exact) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(p.substr(0, slash), mode, exact)) return false;
  const At at(p);
  if (::mkdirat(at.Dir(), at.Name(), mode) == 0) {
    if (!exact) return DirectoryExists(p);
    // The folder just made, opened without following a link; anything else
    // at the name (put there since) keeps its mode.
    const int fd = ::openat(at.Dir(), at.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, mode) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  return errno == EEXIST && DirectoryExists(p);
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return StatAt(path, st, 0) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return StatAt(path, st, 0) && S_ISDIR(st.st_mode);
}

bool PathPresent(const std::string& path) {
  struct stat st;
  return StatAt(path, st, AT_SYMLINK_NOFOLLOW);
}

bool CreateDirectories(const std::string& path) { return MakeDirectories(path, 0777, false); }

bool CreateProtectedDirectories(const std::string& path) { return MakeDirectories(path, 0755, true); }

bool RemoveFile(const std::string& path) {
  const At at(path);
  return ::unlinkat(at.Dir(), at.Name(), 0) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  const At a(from), b(to);
  // link + unlink refuses an existing target atomically on every local file system.
  if (::linkat(a.Dir(), a.Name(), b.Dir(), b.Name(), 0) != 0) {
    if (errno == EEXIST) return false;
    // File systems without hard links: check, then rename (not atomic).
    struct stat st;
    if (::fstatat(b.Dir(), b.Name(), &st, 0) == 0) return false;
    return ::renameat(a.Dir(), a.Name(), b.Dir(), b.Name()) == 0;
  }
  ::unlinkat(a.Dir(), a.Name(), 0);
  return true;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  const At a(from), b(to);
  return ::renameat(a.Dir(), a.Name(), b.Dir(), b.Name()) == 0;
}

std::vector<DirEntry> ListDirectory(const std::string& folder) {
  std::vector<DirEntry> out;
  // A held folder is listed through its hold, as its files are opened.
  DIR* d = nullptr;
  if (const auto hold = held::FindFolder(folder)) {
    const int fd = ::openat(static_cast<int>(hold->Get()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !(d = ::fdopendir(fd))) ::close(fd);
  } else {
    d = ::opendir(folder.empty() ? "." : folder.c_str());
  }
  if (!d) return out;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // File systems that do not report the type: ask for the entry itself.
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    entry.isRegular = type == DT_REG;
    // A link to a folder still counts as a folder, as it always has for the listings.
    struct stat target;
    entry.isDirectory =
        type == DT_DIR || (type == DT_LNK && ::fstatat(dfd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode));
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

namespace {

bool WriteAll(int fd, std::string_view bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Rewrites the regular file that lstat described as was, in place: it keeps
// its owner, group, mode and links. Used only when a replacement could not
// be given them; a crash in the middle may leave it mixed, which is why the
// replacement is tried first.
bool RewriteInPlace(const At& at, const struct stat& was, std::string_view bytes, bool flushToDisk) {
  const int fd = ::openat(at.Dir(), at.Name(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == was.st_dev && st.st_ino == was.st_ino &&
            WriteAll(fd, bytes, 0) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  if (ok && flushToDisk) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

namespace {

bool WriteAtomic(const std::string& path, std::string_view bytes, bool flushToDisk, bool ownOnly);

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool flushToDisk) {
  return WriteAtomic(path, bytes, flushToDisk, false);
}

bool WriteOwnFileAtomic(const std::string& path, std::string_view bytes) { return WriteAtomic(path, bytes, true, true); }

namespace {

bool WriteAtomic(const std::string& path, std::string_view bytes, bool flushToDisk, bool ownOnly) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = path + ".~" + std::to_string(rng() % 1000000000) + ".part";
  // The temporary file lies beside the file, in the same (held) folder.
  const At at(path), atTmp(tmp);
  // A rewritten file of our own keeps its group and permissions: a settings
  // file that root owns and a service's group reads (0640) must stay so, or
  // the service loses its settings and, with a wider mode, the proxy
  // password would be open to everybody. Only a file of our own lends them:
  // one that another account placed at the name (or a link to anything) is
  // replaced by a file of ours with the default permissions, so that it
  // cannot make ours writable by others.
  struct stat was;
  const bool ours = !ownOnly && ::fstatat(at.Dir(), at.Name(), &was, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(was.st_mode) && was.st_uid == ::geteuid();
  const int fd = ::openat(atTmp.Dir(), atTmp.Name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          ours || ownOnly ? 0600 : 0666);
  if (fd < 0) return false;
  bool ok = true;
  // The umask may only take bits away; 0600 it stays.
  if (ours) {
    // Through the descriptor, never the name: in a folder that others may
    // write, the name could meanwhile lead elsewhere.
    struct stat now;
    bool kept = ::fstat(fd, &now) == 0;
    if (kept && now.st_gid != was.st_gid) kept = ::fchown(fd, static_cast<uid_t>(-1), was.st_gid) == 0;
    if (kept) kept = ::fchmod(fd, was.st_mode & 07777) == 0;
    if (!kept) {
      // Not a member of the file's group: a replacement would change it
      // without a word. The file itself is written instead.
      ::close(fd);
      ::unlinkat(atTmp.Dir(), atTmp.Name(), 0);
      return RewriteInPlace(at, was, bytes, flushToDisk);
    }
  }
  ok = WriteAll(fd, bytes, 0);
  if (ok && flushToDisk) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::renameat(atTmp.Dir(), atTmp.Name(), at.Dir(), at.Name()) != 0) {
    ::unlinkat(atTmp.Dir(), atTmp.Name(), 0);
    return false;
  }
  if (!flushToDisk) return true;
  // The rename itself reaches the disk only with its folder.
  if (at.Held()) {
    ::fsync(at.Dir());
    return true;
  }
  std::size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

bool CanOpenExistingForWriting(const std::string& path) {
  // Non-blocking: a FIFO without a reader must not hold up the caller (it
  // fails here with ENXIO, or is refused below when it has one).
  const At at(path);
  int fd = ::openat(at.Dir(), at.Name(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0;
  ::close(fd);
  return ok;
}

struct File::Impl {
  int fd = -1;
  std::string path;
};

File::File(const std::string& path, Mode mode) : impl_(std::make_unique<Impl>()) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
    case Mode::ReadShared: flags |= O_RDONLY; break;
    case Mode::Write: flags |= O_WRONLY; break;
    case Mode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Mode::CreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Mode::CreateSecret: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Mode::ReadRegular: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    // O_NOFOLLOW refuses a link at the path (ELOOP); O_NONBLOCK keeps the
    // open of a FIFO from waiting for its other end.
    case Mode::ReadSharedRegular: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    case Mode::WriteSharedRegular: flags |= O_WRONLY | O_NOFOLLOW | O_NONBLOCK; break;
  }
  const bool regularOnly = mode == Mode::ReadSharedRegular || mode == Mode::WriteSharedRegular ||
                           mode == Mode::ReadRegular;
  impl_->path = path;
  const bool exclusive = mode == Mode::CreateExclusive || mode == Mode::CreateSecret;
  const At at(path);
  impl_->fd = ::openat(at.Dir(), at.Name(), flags, exclusive ? 0600 : 0666);
  if (impl_->fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  const char* refusal = nullptr;
  if (::fstat(impl_->fd, &st) != 0)
    refusal = "cannot tell what it is";
  else if (S_ISDIR(st.st_mode))
    refusal = "is a folder";
  else if (regularOnly && !S_ISREG(st.st_mode))
    refusal = "is not a regular file";
  if (refusal) {
    ::close(impl_->fd);
    impl_->fd = -1;
    throw FileError("cannot open " + path + ": " + refusal);
  }
  // A regular file never blocks; reads and writes go back to the plain kind.
  if (regularOnly) ::fcntl(impl_->fd, F_SETFL, ::fcntl(impl_->fd, F_GETFL) & ~O_NONBLOCK);
  // CreateExclusive: readable by others whatever the umask, writable by the
  // owner only; CreateSecret: the owner's alone.
  if (exclusive && ::fchmod(impl_->fd, mode == Mode::CreateSecret ? 0600 : 0644) != 0) {
    const int err = errno;
    ::close(impl_->fd);
    impl_->fd = -1;
    ::unlinkat(at.Dir(), at.Name(), 0);
    throw FileError("cannot set the permissions of " + path + ": " + std::strerror(err));
  }
}

File::~File() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

std::size_t File::Read(void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::read(impl_->fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot read " + impl_->path + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void File::Write(const void* buf, std::size_t n) {
  std::size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::write(impl_->fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot write " + impl_->path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(r);
  }
}

void File::Seek(std::uint64_t offset) {
  if (::lseek(impl_->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    throw FileError("cannot seek in " + impl_->path);
}

std::uint64_t File::Size() const {
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) throw FileError("cannot stat " + impl_->path);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::Truncate(std::uint64_t size) {
  int r;
  do r = ::ftruncate(impl_->fd, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  if (r != 0) throw FileError("cannot truncate " + impl_->path + ": " + std::strerror(errno));
}

File::Identity File::Id() const {
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) throw FileError("cannot stat " + impl_->path);
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool File::OwnedPrivately() const {
  struct stat st;
  return ::fstat(impl_->fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool File::OwnedSecretly() const {
  struct stat st;
  return ::fstat(impl_->fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void File::Flush() {
  if (::fsync(impl_->fd) != 0 && errno != EINVAL && errno != EROFS)
    throw FileError("cannot flush " + impl_->path + ": " + std::strerror(errno));
}

void File::Close() {
  if (impl_->fd < 0) return;
  int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) throw FileError("cannot close " + impl_->path + ": " + std::strerror(errno));
}

}  // namespace nxr::platform
