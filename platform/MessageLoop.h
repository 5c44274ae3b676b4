#pragma once
// What a thread's message loop needs to know about the windows on it.
// Windows: the owner loop of a thread is that thread's message loop; a
// modeless dialog on the thread gets its keyboard navigation (Tab, Enter,
// Esc, mnemonics) only when the loop hands each message to IsDialogMessage
// first. Linux: the toolkit's loop does this itself, and the call does nothing.
#include <cstdint>

namespace nxr::platform {

// The dialog (an HWND) whose keys the calling thread's owner loop routes
// through IsDialogMessage; 0 for none. Owner thread; call it with 0 before
// the dialog is destroyed.
void SetDialogForKeys(std::uintptr_t dialog);

}  // namespace nxr::platform
