/*
 * Wraps a named shared block whose first 4 bytes hold a window handle, read and written through
 * std::atomic_ref rather than plain access. GetRunningInstanceWindow opens the block only for the
 * duration of one read.
 */
#include "TSharedMem.h"

#include <atomic>
#include <cstring>

namespace nxr {

TSharedMem::TSharedMem(const std::string& name, std::int32_t size)
    : name_(name), size_(size), block_(name, size < 0 ? 0 : static_cast<std::size_t>(size)) {}

platform::WindowHandle TSharedMem::ReadHandle() const {
  if (!Buffer() || size_ < 4) return 0;
  return std::atomic_ref<platform::WindowHandle>(*static_cast<platform::WindowHandle*>(Buffer()))
      .load();
}

void TSharedMem::WriteHandle(platform::WindowHandle handle) {
  if (!Buffer() || size_ < 4) return;
  std::atomic_ref<platform::WindowHandle>(*static_cast<platform::WindowHandle*>(Buffer()))
      .store(handle);
}

platform::WindowHandle GetRunningInstanceWindow(const std::string& name) {
  platform::WindowHandle h = TSharedMem(name, 4).ReadHandle();
  // A stored handle counts only while IsInstanceWindow still accepts it.
  return h != 0 && platform::IsInstanceWindow(h) ? h : 0;
}

}  // namespace nxr
