/*
 * Keeps a process-wide table of held folders keyed by normalized path, with an atomic count so
 * that lookups skip the mutex when nothing is held. Register appends, Lookup searches from the end
 * so a folder's latest hold wins, and Unregister takes out one entry of its owner. Find splits a
 * path at its last delimiter and looks up the folder part; FindFolder looks up a folder itself.
 * Handles are shared, so an entry removed while a caller works with its handle keeps it open until
 * that caller lets go.
 */
#include "platform/common/HeldFolders.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace nxr::platform::held {
namespace {

#ifdef _WIN32
constexpr char kDelimiter = '\\';
bool IsDelimiter(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kDelimiter = '/';
bool IsDelimiter(char c) { return c == '/'; }
#endif

struct Entry {
  std::string key;  // NormalFolder
  std::intptr_t owner;
  std::shared_ptr<const FolderHandle> handle;
};

struct Table {
  std::mutex mutex;
  std::vector<Entry> entries;
  // Read without the mutex: no hold at all (the server, the tools) costs
  // the file functions nothing.
  std::atomic<std::size_t> count{0};
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: holds may end after static destruction began
  return *table;
}

std::shared_ptr<const FolderHandle> Lookup(const std::string& key) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it)
    if (it->key == key) return it->handle;
  return nullptr;
}

}  // namespace

std::string NormalFolder(const std::string& folder) {
  std::string out;
  out.reserve(folder.size() + 1);
  // Example: Linux "/a//b" becomes "/a/b/"; Windows "//Srv/X" becomes "\\srv\x\". An empty path
  // stays empty.
  for (std::size_t i = 0; i < folder.size(); ++i) {
    char c = folder[i];
    if (IsDelimiter(c)) {
#ifdef _WIN32
      // The two delimiters that begin a UNC path stay two.
      if (i == 1 && IsDelimiter(folder[0])) {
        out += kDelimiter;
        continue;
      }
#endif
      if (!out.empty() && out.back() == kDelimiter) continue;
      out += kDelimiter;
      continue;
    }
#ifdef _WIN32
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
    out += c;
  }
  if (!out.empty() && out.back() != kDelimiter) out += kDelimiter;
  return out;
}

void Register(const std::string& folder, std::intptr_t owner, std::shared_ptr<const FolderHandle> handle) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries.push_back(Entry{NormalFolder(folder), owner, std::move(handle)});
  t.count.store(t.entries.size());
}

void Unregister(std::intptr_t owner) {
  Table& t = TheTable();
  std::shared_ptr<const FolderHandle> last;  // let go of outside the mutex
  std::lock_guard<std::mutex> lock(t.mutex);
  // Only the owner's first entry goes; an unknown owner changes nothing.
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    if (it->owner != owner) continue;
    last = std::move(it->handle);
    t.entries.erase(it);
    break;
  }
  t.count.store(t.entries.size());
}

Place Find(const std::string& path) {
  Place place;
  if (TheTable().count.load() == 0) return place;
  std::size_t slash = std::string::npos;
  for (std::size_t i = path.size(); i-- > 0;)
    if (IsDelimiter(path[i])) {
      slash = i;
      break;
    }
  // A bare name without a delimiter never lies in a held folder.
  if (slash == std::string::npos) return place;
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return place;
  // The lookup uses the normalized folder, while folderPath keeps the caller's own spelling.
  place.folder = Lookup(NormalFolder(path.substr(0, slash + 1)));
  if (place.folder) {
    place.folderPath = path.substr(0, slash + 1);
    place.name = std::move(name);
  }
  return place;
}

std::shared_ptr<const FolderHandle> FindFolder(const std::string& folder) {
  // An empty folder is never looked up.
  if (TheTable().count.load() == 0 || folder.empty()) return nullptr;
  return Lookup(NormalFolder(folder));
}

}  // namespace nxr::platform::held
