#pragma once
// The folders that FolderHold holds open, known by their paths to the file
// functions of FileSystem.h. What those make, rename or remove directly in a
// held folder goes through the held handle (Linux: the *at calls with the
// held descriptor and the last name), or, where the system offers no such
// call (Windows), only after the held handle proved to be still the folder
// at that path; never through whatever the path may lead to meanwhile.
// Paths outside held folders are untouched by all this.
#include <cstdint>
#include <memory>
#include <string>

namespace nxr::platform::held {

// A copy of a held folder's handle (a descriptor, a HANDLE) of its own,
// closed when its last user lets go: a hold that ends while a file function
// works in its folder takes nothing from under that function.
class FolderHandle {
 public:
  using Closer = void (*)(std::intptr_t);
  FolderHandle(std::intptr_t handle, Closer close) : handle_(handle), close_(close) {}
  ~FolderHandle() { close_(handle_); }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  std::intptr_t Get() const { return handle_; }

 private:
  std::intptr_t handle_;
  Closer close_;
};

// The native path of a folder as the table compares it: delimiters as the
// system writes them, runs of them as one, one at the end (Windows: '/' as
// '\', letters A-Z as a-z); "." and ".." are left as they are.
std::string NormalFolder(const std::string& folder);

// Enters a held folder under the holder's own handle `owner` (unique while
// the holder keeps it open). A folder held twice is found by its latest hold.
void Register(const std::string& folder, std::intptr_t owner, std::shared_ptr<const FolderHandle> handle);
// Takes the hold of `owner` out again (before the holder closes it).
void Unregister(std::intptr_t owner);

// Where path lies: `folder` set when its folder is a held one, with the
// path's last name in `name` ("", "." and ".." never count as names).
struct Place {
  std::shared_ptr<const FolderHandle> folder;
  std::string folderPath;  // as given in path, up to and with the last delimiter
  std::string name;
};
Place Find(const std::string& path);
// The hold of the folder itself (a listing of it); null when it is not held.
std::shared_ptr<const FolderHandle> FindFolder(const std::string& folder);

#ifdef _WIN32
// Whether the held folder's handle still leads to the folder at `folder`
// (the system's final path for it is that path): implemented with the
// folder checks of platform/win32/Folders.cpp.
bool StillAt(std::intptr_t handle, const std::string& folder);
#endif

}  // namespace nxr::platform::held
