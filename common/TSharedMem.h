#pragma once
// The named shared block through which a desktop program runs once per logon:
// the running instance publishes its window handle in the first 4 bytes, a
// second start reads it and so finds (and can message) the running one.
#include <cstdint>
#include <string>

#include "platform/InstanceWindow.h"

namespace nxr {

class TSharedMem {
 public:
  // Creates the block, or opens it when it exists. Never throws: when the block
  // cannot be made, Buffer() is null.
  TSharedMem(const std::string& name, std::int32_t size);

  const std::string& Name() const { return name_; }
  std::int32_t Size() const { return size_; }
  bool Created() const { return block_.Created(); }
  void* Buffer() const { return block_.View(); }

  // The handle in the first 4 bytes; 0 without a view.
  platform::WindowHandle ReadHandle() const;
  void WriteHandle(platform::WindowHandle handle);

 private:
  std::string name_;
  std::int32_t size_;
  platform::SharedBlock block_;
};

// The window of the instance that published under name, or 0 when none runs
// (also when the block holds the handle of an owner that is gone).
platform::WindowHandle GetRunningInstanceWindow(const std::string& name);

}  // namespace nxr
