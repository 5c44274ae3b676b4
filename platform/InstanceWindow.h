#pragma once
// The "window" of a running desktop instance: something other processes of the
// same logon session can find by the handle published in a named shared block
// and send messages to, synchronously (the sender waits for the result).
// Windows: a hidden top-level window. Linux: an abstract unix socket private to
// the user and the session ($NXR_SESSION_ID, else $XDG_SESSION_ID, else the
// session id of the process); it disappears with its owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nxr::platform {

using WindowHandle = std::uint32_t;  // 0: none

using MessageHandler =
    std::function<std::int32_t(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam)>;

class InstanceWindow {
 public:
  // Creates the window; the handler runs on the thread that calls RunMessageLoop.
  explicit InstanceWindow(MessageHandler handler);
  ~InstanceWindow();
  InstanceWindow(const InstanceWindow&) = delete;
  InstanceWindow& operator=(const InstanceWindow&) = delete;

  WindowHandle Handle() const;  // 0 when the window could not be created
  // Dispatches messages until Quit is called (from any thread, or from the handler).
  void RunMessageLoop();
  void Quit();
  // Runs fn on the message loop's thread (fire and forget).
  void Post(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends a message to the window with that handle and returns its result;
// 0 when the handle is 0 or the window is gone. Waits at most timeoutMs.
std::int32_t SendInstanceMessage(WindowHandle window, std::uint32_t message, std::uint32_t wParam,
                                 std::int32_t lParam, int timeoutMs = 10000);

// True when a window with that handle exists (a handle read from a block left
// behind by an owner that died is not a window).
bool IsInstanceWindow(WindowHandle window);

#ifdef _WIN32
// A program whose main window is itself the instance window (the agent's tray
// window) marks that window, so that IsInstanceWindow knows it, and unmarks it
// before the window is destroyed. Owner thread of the window.
void MarkInstanceWindow(WindowHandle window);
void UnmarkInstanceWindow(WindowHandle window);
#endif

// A named block of shared memory of the logon session (Windows: a named file
// mapping backed by the paging file; Linux: POSIX shared memory named after the
// user and the session). Failures are silent: View() is then null.
class SharedBlock {
 public:
  SharedBlock(const std::string& name, std::size_t size);
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  bool Created() const;  // this object created the block
  void* View() const;    // null when the block could not be mapped

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nxr::platform
