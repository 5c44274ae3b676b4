#pragma once
// Numbers of the agent's window messages (user messages, 0x400 + n) and of
// the worker's commands. Parameters are 0 unless a message says otherwise.
// The state codes that a pass's messages go with are in base/StateCodes.h.
#include <cstdint>

#include "agent/engine/base/StateCodes.h"
#include "platform/NotifyTarget.h"

namespace nxr::engine {

constexpr std::uint32_t WM_UPD_STARTED = 0x401;        // a pass began
constexpr std::uint32_t WM_UPD_IDLE = 0x402;           // back to idle; also "all taken updates in place"
constexpr std::uint32_t WM_UPD_EXIT = 0x403;           // quit (sent by a second start with "exit")
constexpr std::uint32_t WM_UPD_HIDE = 0x404;           // hide the window into the tray
constexpr std::uint32_t WM_UPD_COMMAND = 0x405;        // command from the control file; lParam = command
constexpr std::uint32_t WM_UPD_PROGRESS = 0x406;       // DownloadProgress changed
constexpr std::uint32_t WM_UPD_ERROR_ICON = 0x407;     // something failed
constexpr std::uint32_t WM_UPD_NO_REGISTRY = 0x408;    // registry values missing
constexpr std::uint32_t WM_UPD_FAILED = 0x413;         // the pass failed
constexpr std::uint32_t WM_UPD_ALL_LOADED = 0x414;     // nothing (more) to download
constexpr std::uint32_t WM_UPD_CANCELLED = 0x415;      // the pass was cancelled
constexpr std::uint32_t WM_UPD_NO_CONNECTION = 0x416;  // the update server cannot be reached
constexpr std::uint32_t WM_UPD_READY = 0x417;          // updates ready for installation
constexpr std::uint32_t WM_UPD_WORKER = 0x418;         // thread message: command to the worker
constexpr std::uint32_t WM_UPD_INCOMPLETE = 0x419;     // some updates could not be downloaded

// Worker commands: wParam of WM_UPD_WORKER, the command of the control file
// and the service's custom control codes.
constexpr std::int32_t UPD_CMD_RELOAD = 252;
constexpr std::int32_t UPD_CMD_EXIT = 253;
constexpr std::int32_t UPD_CMD_STOP = 254;
constexpr std::int32_t UPD_CMD_START = 255;

// Posting and sending to the notify target; a target of 0 (service shape)
// gets nothing, and SendToWindow then returns 0.
void PostToWindow(platform::NotifyHandle window, std::uint32_t message, std::uintptr_t wParam = 0,
                  std::intptr_t lParam = 0);
std::intptr_t SendToWindow(platform::NotifyHandle window, std::uint32_t message,
                           std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

}  // namespace nxr::engine
