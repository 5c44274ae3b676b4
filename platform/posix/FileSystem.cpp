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

namespace nxr::platform {

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathPresent(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !CreateDirectories(p.substr(0, slash))) return false;
  if (::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) return DirectoryExists(p);
  return false;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing target atomically on every local file system.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    // File systems without hard links: check, then rename (not atomic).
    if (FileExists(to) || DirectoryExists(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  ::unlink(from.c_str());
  return true;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<DirEntry> ListDirectory(const std::string& folder) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return out;
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // File systems that do not report the type: ask for the entry itself.
      struct stat st;
      if (::lstat((base + e->d_name).c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    entry.isRegular = type == DT_REG;
    // A link to a folder still counts as a folder, as it always has for the listings.
    entry.isDirectory = type == DT_DIR || (type == DT_LNK && DirectoryExists(base + e->d_name));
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
bool RewriteInPlace(const std::string& path, const struct stat& was, std::string_view bytes, bool flushToDisk) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  std::string tmp = path + ".~" + std::to_string(rng() % 1000000000) + ".part";
  // A rewritten file of our own keeps its group and permissions: a settings
  // file that root owns and a service's group reads (0640) must stay so, or
  // the service loses its settings and, with a wider mode, the proxy
  // password would be open to everybody. Only a file of our own lends them:
  // one that another account placed at the name (or a link to anything) is
  // replaced by a file of ours with the default permissions, so that it
  // cannot make ours writable by others.
  struct stat was;
  const bool ours =
      !ownOnly && ::lstat(path.c_str(), &was) == 0 && S_ISREG(was.st_mode) && was.st_uid == ::geteuid();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ours || ownOnly ? 0600 : 0666);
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
      ::unlink(tmp.c_str());
      return RewriteInPlace(path, was, bytes, flushToDisk);
    }
  }
  ok = WriteAll(fd, bytes, 0);
  if (ok && flushToDisk) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (!flushToDisk) return true;
  // The rename itself reaches the disk only with its folder.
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
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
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
  impl_->fd = ::open(path.c_str(), flags, exclusive ? 0600 : 0666);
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
    ::unlink(path.c_str());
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
