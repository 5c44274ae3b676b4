/*
 * The Win32 tray window: it builds a fixed dialog of native controls scaled to the screen's DPI,
 * puts an icon in the notification area and records its window handle in the shared block, where a
 * second start finds it. Buttons, tray menu, tray icon events and the agent's messages all arrive
 * at Dispatch, which hands them to a TTrayController; the controller answers through the TTrayView
 * overrides below. Work from other threads is queued in posted_ and run on this thread when
 * WM_RUN_POSTED arrives, while steps on the owner loop go through TTrayOwner::Call. An allowed
 * WM_CLOSE runs the closing steps and destroys the window; WM_DESTROY removes the icon and unmarks
 * the instance, and WM_NCDESTROY calls onDestroyed_.
 */
#include "agent/app/tray_win32/TfmNXUpdAppMain.h"

#include <commctrl.h>

#include "agent/app/TTrayController.h"
#include "agent/app/TTrayLogic.h"
#include "agent/app/tray_win32/TrayResources.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/TDownloaderPair.h"
#include "platform/Folders.h"
#include "platform/InstanceWindow.h"
#include "platform/Text.h"

namespace nxr::app {
namespace {

using namespace engine;

// The main class name comes from the shared resource header; the panel class is registered only
// here.
constexpr const wchar_t* kWindowClass = NXUPD_WINDOW_CLASS;
constexpr const wchar_t* kPanelClass = L"NXUpdAppPanel";

// Messages of the window's own, above the agent's user messages.
constexpr UINT WM_TRAY_ICON = WM_NXUPD_TRAY_ICON;  // the tray icon's mouse and balloon events
// Kept apart from WM_TRAY_ICON by the assertion below, so that the two messages of the window's
// own never share a number.
constexpr UINT WM_RUN_POSTED = WM_APP + 2;         // work handed over from other threads
static_assert(WM_TRAY_ICON == WM_APP + 1);
constexpr UINT kTrayIconId = 1;

// Commands of the buttons and of the tray menu.
enum : UINT {
  // Each command equals its resource id, and the tray menu's items reuse the button ids, so a
  // click and a menu choice meet in the same WM_COMMAND case.
  ID_START = IDC_START,
  ID_STOP = IDC_STOP,
  ID_EXIT = IDC_EXIT,
  ID_OPEN = IDC_OPEN,
};

// Both overloads treat their input as UTF-8, the encoding of the traytext strings and of the
// controller's texts.
std::wstring W(const char* utf8) { return platform::win32::Widen(utf8, CP_UTF8); }
std::wstring W(const std::string& utf8) { return platform::win32::Widen(utf8, CP_UTF8); }

void Log(const char* what) { TrayLog(what); }

// Copies a text into a fixed field of NOTIFYICONDATAW, cut to fit.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], const std::wstring& text) {
  // The last slot is kept for the terminator: with N = 64, a text of 100 characters keeps its
  // first 63.
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = L'\0';
}

// The panel that carries the progress labels and bar: its children's
// colour requests go to the window, like those of the window's own controls.
LRESULT CALLBACK PanelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Without this forwarding the labels and bar inside the panel would get default colours instead
  // of the window's face colour.
  switch (message) {
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_COMMAND:
      return ::SendMessageW(::GetParent(hwnd), message, wParam, lParam);
    default:
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Asking for an explicit size picks that size from the resource; a missing resource gives a null
// icon, which the destructor skips.
HICON LoadIconSized(HINSTANCE instance, int id, int size) {
  return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

TfmNXUpdAppMain::TfmNXUpdAppMain(TTrayOwner& owner, std::function<void()> onDestroyed)
    : owner_(owner), onDestroyed_(std::move(onDestroyed)) {
  // The common controls must be initialised before the progress class is used in BuildControls.
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&icc);

  // The vertical DPI of the screen scales every layout value through Px; a missing screen DC or a
  // non-positive value falls back to 96, where Px changes nothing.
  HDC screen = ::GetDC(nullptr);
  dpi_ = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ::ReleaseDC(nullptr, screen);
  if (dpi_ <= 0) dpi_ = 96;

  // Small icons serve the tray, the window's small icon and the buttons; only bigIcon_ takes the
  // large size.
  const int small = ::GetSystemMetrics(SM_CXSMICON);
  trayIcons_[0] = LoadIconSized(instance, IDI_TRAY_NORMAL, small);
  trayIcons_[1] = LoadIconSized(instance, IDI_TRAY_ERROR, small);
  bigIcon_ = LoadIconSized(instance, IDI_TRAY_NORMAL, ::GetSystemMetrics(SM_CXICON));
  buttonIcons_[0] = LoadIconSized(instance, IDI_BUTTON_START, small);
  buttonIcons_[1] = LoadIconSized(instance, IDI_BUTTON_STOP, small);
  buttonIcons_[2] = LoadIconSized(instance, IDI_BUTTON_EXIT, small);

  WNDCLASSEXW panel{};
  panel.cbSize = sizeof panel;
  panel.lpfnWndProc = PanelProc;
  panel.hInstance = instance;
  panel.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  panel.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  panel.lpszClassName = kPanelClass;
  ::RegisterClassExW(&panel);
  // The main class starts as a copy of the panel class, so it keeps its cursor, background and
  // instance, and adds double clicks, its own procedure and the icons.
  WNDCLASSEXW wc = panel;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = WindowProc;
  wc.hIcon = bigIcon_;
  wc.hIconSm = trayIcons_[0];
  wc.lpszClassName = kWindowClass;
  ::RegisterClassExW(&wc);

  // A fixed dialog frame around 321 x 110 client pixels (at 96 DPI), centred
  // in the work area.
  // No WS_CLIPCHILDREN: a group box paints only its frame, the window paints inside it.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  // At 144 DPI Px(321) is 482 and Px(110) is 165; AdjustWindowRectEx then grows the rectangle by
  // the caption and frame.
  RECT frame{0, 0, Px(321), Px(110)};
  ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Centring in the work area, not the screen, keeps the window clear of the taskbar; the screen
  // size is only the fallback when the query fails.
  const int x = work.left + ((work.right - work.left) - width) / 2;
  const int y = work.top + ((work.bottom - work.top) - height) / 2;
  // This object is passed as the creation parameter; WindowProc picks it up on WM_NCCREATE.
  hwnd_ = ::CreateWindowExW(exStyle, kWindowClass, W(traytext::kCaption).c_str(), style, x, y, width, height,
                            nullptr, nullptr, instance, this);
  // On failure the constructor leaves no controls, icon or controller; the destructor checks each
  // before use.
  if (!hwnd_) {
    Log("the window could not be created");
    return;
  }
  BuildControls();
  // The shell broadcasts this message when it restarts; Dispatch answers it by adding the icon
  // again.
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  AddTrayIcon();

  // The native handle is passed to the platform layer as an integer-sized WindowHandle.
  const auto handle = static_cast<platform::WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd_));
  platform::MarkInstanceWindow(handle);
  // 1. The shared block with this instance's window.
  sharedMem_ = std::make_unique<TSharedMem>(kUpdAppBlockName, 4);
  sharedMem_->WriteHandle(handle);
  // 3. (before the controller's steps)
  ::ShowWindow(progressPanel, SW_HIDE);
  // The icon index is kept even before the icon exists, so a later AddTrayIcon shows the right
  // one.
  SetTrayIcon(0);
  const auto window = reinterpret_cast<platform::NotifyHandle>(hwnd_);
  platform::OwnerLoop& loop = owner_.Loop();
  // The poster queues the task under the lock and wakes this thread with WM_RUN_POSTED; the worker
  // factory captures the window handle for the engine's notifications and the owner loop for the
  // downloaders.
  controller_ = std::make_unique<TTrayController>(
      static_cast<TTrayView&>(*this),
      [this](platform::FileWatch::Task t) {
        {
          std::lock_guard lock(postedLock_);
          posted_.push_back(std::move(t));
        }
        ::PostMessageW(hwnd_, WM_RUN_POSTED, 0, 0);
      },
      [window, &loop] {
        return std::make_unique<shell::TClassUpdAppThread>(window, platform::TempFolder(), platform::ProgramPath(),
                                                           shell::DownloadersOn(loop));
      },
      [this](const std::function<void()>& step) { owner_.Call(step); });
  // 2., 4. to 7.
  controller_->Begin();
}

// The closing steps run while the window still exists; DestroyWindow then removes the icon and
// calls onDestroyed_ by way of WM_DESTROY and WM_NCDESTROY, and only after that are the
// controller, the shared block and the GDI objects let go.
TfmNXUpdAppMain::~TfmNXUpdAppMain() {
  if (controller_) controller_->ClosingSteps();
  if (hwnd_) ::DestroyWindow(hwnd_);
  controller_.reset();
  sharedMem_.reset();
  for (HICON i : trayIcons_)
    if (i) ::DestroyIcon(i);
  for (HICON i : buttonIcons_)
    if (i) ::DestroyIcon(i);
  if (bigIcon_) ::DestroyIcon(bigIcon_);
  if (trayMenu_) ::DestroyMenu(trayMenu_);
  if (font_) ::DeleteObject(font_);
  if (bannerFont_) ::DeleteObject(bannerFont_);
  if (faceBrush_) ::DeleteObject(faceBrush_);
}

// MulDiv rounds: at 120 DPI, 13 becomes 16.25, hence 16.
int TfmNXUpdAppMain::Px(int pixels96) const { return ::MulDiv(pixels96, dpi_, 96); }

void TfmNXUpdAppMain::BuildControls() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // A negative height asks for the character height: 8 points at 96 DPI gives -11.
  const int pointHeight = -::MulDiv(8, dpi_, 72);
  font_ = ::CreateFontW(pointHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Verdana");
  bannerFont_ = ::CreateFontW(pointHeight, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Verdana");
  faceBrush_ = ::CreateSolidBrush(::GetSysColor(COLOR_BTNFACE));

  auto make = [&](const wchar_t* cls, const std::wstring& text, DWORD style, DWORD exStyle, int x, int y, int w,
                  int h, HWND parent, UINT id) {
    // Positions and sizes are given in 96-DPI units and scaled here; the id travels in the menu
    // parameter, as for any child window.
    HWND c = ::CreateWindowExW(exStyle, cls, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, Px(x), Px(y), Px(w), Px(h),
                               parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), instance, nullptr);
    ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return c;
  };

  // The group box frames the two panels, which occupy the same place; its
  // caption is a label of its own, so that it can be bold and teal.
  groupBox = make(L"BUTTON", L"", BS_GROUPBOX, 0, 4, 2, 313, 64, hwnd_, 0);
  // The caption's width is measured in the bold font it will be drawn with, so the label covers
  // the frame's line just as far as the text needs.
  const std::wstring groupText = W(traytext::kGroup);
  SIZE textSize{};
  if (HDC dc = ::GetDC(hwnd_)) {
    HGDIOBJ old = ::SelectObject(dc, bannerFont_);
    ::GetTextExtentPoint32W(dc, groupText.c_str(), static_cast<int>(groupText.size()), &textSize);
    ::SelectObject(dc, old);
    ::ReleaseDC(hwnd_, dc);
  }
  // Six more pixels than the text leave a gap between caption and frame line.
  groupCaption = ::CreateWindowExW(0, L"STATIC", groupText.c_str(),
                                   WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | SS_LEFT | SS_NOPREFIX,
                                   Px(10), Px(2), textSize.cx + Px(6), textSize.cy, hwnd_, nullptr, instance, nullptr);
  ::SendMessageW(groupCaption, WM_SETFONT, reinterpret_cast<WPARAM>(bannerFont_), FALSE);

  // Its id lets the panel be told apart in WM_CTLCOLORSTATIC and WM_COMMAND like the other
  // controls.
  statusPanel = make(L"STATIC", W(traytext::kIdle), SS_CENTER | SS_NOPREFIX, 0, 10, 33, 301, 14, hwnd_,
                     IDC_STATUS_PANEL);
  // The progress panel lies above the status panel and covers it whole while shown.
  progressPanel = make(kPanelClass, L"", WS_CLIPCHILDREN, 0, 10, 20, 301, 40, hwnd_, IDC_PROGRESS_PANEL);
  // Coordinates of the three children are relative to the progress panel, not to the window.
  lbStatus = make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, 2, 0, 297, 14, progressPanel, IDC_LB_STATUS);
  lbDetail = make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, 2, 13, 297, 14, progressPanel, IDC_LB_DETAIL);
  // The range starts as 0 to 0, an empty bar, until ShowProgress sets BarMax.
  pbUpdProgress = make(PROGRESS_CLASSW, L"", 0, 0, 2, 28, 297, 11, progressPanel, IDC_PROGRESS_BAR);
  ::SendMessageW(pbUpdProgress, PBM_SETRANGE32, 0, 0);
  ::SendMessageW(pbUpdProgress, PBM_SETPOS, 0, 0);

  btnStart = make(L"BUTTON", W(traytext::kStart), BS_PUSHBUTTON | WS_TABSTOP, 0, 4, 72, 88, 32, hwnd_, ID_START);
  btnStop = make(L"BUTTON", W(traytext::kStop), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 96, 72, 88, 32, hwnd_,
                 ID_STOP);
  btnExit = make(L"BUTTON", W(traytext::kExit), BS_PUSHBUTTON | WS_TABSTOP, 0, 188, 72, 129, 32, hwnd_, ID_EXIT);
  // With the common controls of version 6 a button shows its image beside its text.
  HWND buttons[3] = {btnStart, btnStop, btnExit};
  for (int i = 0; i < 3; ++i)
    if (buttonIcons_[i]) ::SendMessageW(buttons[i], BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(buttonIcons_[i]));

  // The menu's enabled states are kept in step with the buttons by ShowBusy and ShowIdle.
  trayMenu_ = ::CreatePopupMenu();
  ::AppendMenuW(trayMenu_, MF_STRING, ID_OPEN, W(traytext::kOpen).c_str());
  ::AppendMenuW(trayMenu_, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(trayMenu_, MF_STRING, ID_START, W(traytext::kStart).c_str());             // miStartDownload
  ::AppendMenuW(trayMenu_, MF_STRING | MF_GRAYED, ID_STOP, W(traytext::kStop).c_str());   // miStopDownload
  ::AppendMenuW(trayMenu_, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(trayMenu_, MF_STRING, ID_EXIT, W(traytext::kExit).c_str());               // miQuit
  ::SetMenuDefaultItem(trayMenu_, ID_OPEN, FALSE);

  // The frame lies beneath everything it frames; the progress panel above the status panel.
  ::SetWindowPos(groupBox, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ::SetWindowPos(progressPanel, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// ----------------------------------------------------------------- tray icon

void TfmNXUpdAppMain::AddTrayIcon() {
  // The structure is rebuilt whole, because after a shell restart nothing of the old icon
  // survives.
  tray_ = NOTIFYICONDATAW{};
  tray_.cbSize = sizeof tray_;
  tray_.hWnd = hwnd_;
  tray_.uID = kTrayIconId;
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_.uCallbackMessage = WM_TRAY_ICON;
  tray_.hIcon = trayIcons_[iconIndex_];
  CopyField(tray_.szTip, W(traytext::kHint));
  // Adding fails while no notification area exists yet; trayAdded_ then stays false and the icon
  // updates are skipped until TaskbarCreated arrives.
  trayAdded_ = ::Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;
  Log(trayAdded_ ? "tray icon added" : "no notification area yet");
}

void TfmNXUpdAppMain::SetTrayIcon(int index) {
  // Only a change of index is logged, so repeated calls with the same state leave no lines.
  if (index != iconIndex_) Log(index == 1 ? "tray icon: error" : "tray icon: normal");
  iconIndex_ = index;
  if (!trayAdded_) return;
  tray_.uFlags = NIF_ICON;
  tray_.hIcon = trayIcons_[index];
  ::Shell_NotifyIconW(NIM_MODIFY, &tray_);
}

void TfmNXUpdAppMain::ShowBalloon() {
  if (!trayAdded_) return;
  // Only the balloon fields are marked, so the icon and tip stay as they are.
  tray_.uFlags = NIF_INFO;
  CopyField(tray_.szInfoTitle, W(traytext::kBalloonTitle));
  CopyField(tray_.szInfo, W(traytext::kBalloonText));
  tray_.uTimeout = kBalloonTimeoutMs;
  tray_.dwInfoFlags = NIIF_INFO;
  const bool shown = ::Shell_NotifyIconW(NIM_MODIFY, &tray_) != FALSE;
  // The text is cleared once the request is made, so the structure holds no balloon text
  // afterwards.
  tray_.szInfo[0] = L'\0';
  Log(shown ? "balloon shown" : "the balloon could not be shown");
}

// The menu opens at the pointer; posting an empty message after it returns makes the window take a
// message once the menu is gone, so the next click on the icon opens it again.
void TfmNXUpdAppMain::ShowTrayMenu() {
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if this window is in front.
  ::SetForegroundWindow(hwnd_);
  ::TrackPopupMenu(trayMenu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
}

// ------------------------------------------------------------------ messages

LRESULT CALLBACK TfmNXUpdAppMain::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE is the first message that carries the creation parameter; hwnd_ is set here so
  // that handlers running inside CreateWindowExW can use it, and messages before it go to
  // DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<TfmNXUpdAppMain*>(cs->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfmNXUpdAppMain*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  // A failing handler is logged with its message number and the message counts as handled with 0.
  try {
    return self->Dispatch(message, wParam, lParam);
  } catch (const std::exception& e) {
    // An exception must not unwind through the system's dispatch code.
    TrayLog(std::string("error: a message failed (") + e.what() + "):", message);
  } catch (...) {
    TrayLog("error: a message failed:", message);
  }
  return 0;
}

// Agent messages lie between WM_USER and WM_APP; one the controller does not take falls through to
// the switch. WM_TRAY_ICON, at WM_APP + 1, never reaches the controller.
LRESULT TfmNXUpdAppMain::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_USER && message < WM_APP && controller_ &&
      controller_->HandleAgentMessage(message, static_cast<std::intptr_t>(lParam)))
    return 0;
  // The zero check keeps a failed registration, which gives 0, from matching WM_NULL.
  if (taskbarCreated_ && message == taskbarCreated_) {
    // The shell was restarted: the icon must be added again.
    AddTrayIcon();
    return 0;
  }
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case ID_START: controller_->StartClick(); return 0;
        case ID_STOP: controller_->StopClick(); return 0;
        case ID_EXIT: controller_->ExitClick(); return 0;
        case ID_OPEN: ShowFromTray(); return 0;
        case IDCANCEL: CloseByFrame(); return 0;  // Escape
        default: break;
      }
      break;
    case WM_TRAY_ICON:
      switch (static_cast<UINT>(lParam)) {
        case WM_LBUTTONDBLCLK: ShowFromTray(); return 0;
        case WM_RBUTTONUP: ShowTrayMenu(); return 0;
        case NIN_BALLOONUSERCLICK: controller_->BalloonClick(); return 0;
        default: return 0;
      }
    // Several posts may wake this handler for one batch; later wakes find an empty queue.
    case WM_RUN_POSTED: RunPostedTasks(); return 0;
    case WM_NEXTDLGCTL: {
      // Tab and Shift+Tab through the dialog manager (IsDialogMessage), which
      // leaves the move to a window that is not one of its own dialogs.
      HWND next = lParam ? reinterpret_cast<HWND>(wParam)
                         : ::GetNextDlgTabItem(hwnd_, ::GetFocus(), wParam != 0 ? TRUE : FALSE);
      if (next) ::SetFocus(next);
      return 0;
    }
    // Static controls of the window and, through PanelProc, of the panel paint on the face colour;
    // the group caption alone is teal.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      const HWND control = reinterpret_cast<HWND>(lParam);
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      ::SetTextColor(dc, control == groupCaption ? RGB(0x00, 0x80, 0x80) : RGB(0, 0, 0));
      return reinterpret_cast<LRESULT>(faceBrush_);
    }
    case WM_SHOWWINDOW:
      if (wParam && !shownOnce_) {
        // The first showing hides the window into the tray again.
        shownOnce_ = true;
        ::PostMessageW(hwnd_, WM_UPD_HIDE, 0, 0);
      }
      break;
    case WM_SIZE:
      // Minimising hides the window into the tray.
      if (wParam == SIZE_MINIMIZED) ::ShowWindow(hwnd_, SW_HIDE);
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_RESTORE) {
        OnSysRestore();
        return 0;
      }
      break;
    case WM_CLOSE:
      // A close the controller does not allow (the frame's close box, for one) only hides the
      // window.
      if (!controller_->CloseAllowed()) {
        CloseByFrame();
        return 0;
      }
      controller_->ClosingSteps();
      Log("closing");
      ::DestroyWindow(hwnd_);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // As "Завершить работу", but before this returns: once it has, the
      // system may end the process at any moment.
      if (wParam && !controller_->ClosedDown()) {
        // AllowClose first, so that the WM_CLOSE sent next passes the CloseAllowed check and runs
        // the closing steps.
        Log("end of session");
        controller_->AllowClose();
        ::SendMessageW(hwnd_, WM_CLOSE, 0, 0);
      }
      return 0;
    case WM_DESTROY:
      // The icon is removed while the window still exists; the instance mark is dropped so a later
      // start no longer finds this window.
      if (trayAdded_) {
        tray_.uFlags = 0;
        ::Shell_NotifyIconW(NIM_DELETE, &tray_);
        trayAdded_ = false;
      }
      platform::UnmarkInstanceWindow(static_cast<platform::WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd_)));
      return 0;
    // The copy keeps the callable alive even if calling it ends this object.
    case WM_NCDESTROY: {
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      auto done = onDestroyed_;
      if (done) done();
      return 0;
    }
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

void TfmNXUpdAppMain::ShowBusy() {
  ::EnableWindow(btnStart, FALSE);
  ::EnableMenuItem(trayMenu_, ID_START, MF_BYCOMMAND | MF_GRAYED);
  ::EnableWindow(btnStop, TRUE);
  ::EnableMenuItem(trayMenu_, ID_STOP, MF_BYCOMMAND | MF_ENABLED);
  ::SetWindowTextW(statusPanel, W(traytext::kBusy).c_str());
}

void TfmNXUpdAppMain::ShowIdle(const char* text) {
  // The focus must not stay on a button that turns grey.
  if (::GetFocus() == btnStop) ::SetFocus(btnStart);
  ::EnableWindow(btnStart, TRUE);
  ::EnableMenuItem(trayMenu_, ID_START, MF_BYCOMMAND | MF_ENABLED);
  ::EnableWindow(btnStop, FALSE);
  ::EnableMenuItem(trayMenu_, ID_STOP, MF_BYCOMMAND | MF_GRAYED);
  ::SetWindowTextW(statusPanel, W(text).c_str());
  ::ShowWindow(progressPanel, SW_HIDE);
}

// Setting the range before the position keeps the position inside the new range.
void TfmNXUpdAppMain::ShowProgress(const TProgressView& v) {
  ::SetWindowTextW(lbStatus, W(v.StatusText).c_str());
  ::SetWindowTextW(lbDetail, W(v.DetailText).c_str());
  ::SendMessageW(pbUpdProgress, PBM_SETRANGE32, 0, v.BarMax);
  ::SendMessageW(pbUpdProgress, PBM_SETPOS, static_cast<WPARAM>(v.BarPos), 0);
  // SWP_SHOWWINDOW with HWND_TOP shows the panel and raises it over the status panel in a single
  // call.
  if (!::IsWindowVisible(progressPanel)) {
    ::SetWindowPos(progressPanel, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  }
}

// Hidden, not minimised: the window leaves the taskbar and lives on in the tray.
void TfmNXUpdAppMain::HideWindow() { ::ShowWindow(hwnd_, SW_HIDE); }

// Posted, so the close passes through WM_CLOSE and its CloseAllowed check after the current
// handler returns.
void TfmNXUpdAppMain::CloseWindow() { ::PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

// The command arrives later as an agent message, in order with the rest of this thread's queue,
// and reaches the controller through Dispatch.
void TfmNXUpdAppMain::PostCommand(std::int32_t command) {
  ::PostMessageW(hwnd_, WM_UPD_COMMAND, 0, static_cast<LPARAM>(command));
}

// A second start of this session: a minimised window comes back and to the
// front; a hidden one stays hidden.
void TfmNXUpdAppMain::OnSysRestore() {
  // Used for WM_SYSCOMMAND with SC_RESTORE; the 0xFFF0 mask in Dispatch drops the low four bits
  // that the system reserves for its own use.
  if (::IsIconic(hwnd_)) {
    ::ShowWindow(hwnd_, SW_RESTORE);
    ::SetForegroundWindow(hwnd_);
  } else if (::IsWindowVisible(hwnd_)) {
    ::SetForegroundWindow(hwnd_);
  }
}

// -------------------------------------------------------------- user actions

void TfmNXUpdAppMain::CloseByFrame() {
  ::ShowWindow(hwnd_, SW_HIDE);
  // Nothing else changes: the icon, the controller and a pass in hand go on as before.
  Log("hidden into the tray");
}

// A minimised window is restored first, so the following show brings it back at its normal size
// and place.
void TfmNXUpdAppMain::ShowFromTray() {
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  ::ShowWindow(hwnd_, SW_SHOWNORMAL);
  ::SetForegroundWindow(hwnd_);
}

// A window that failed to be created is left alone.
void TfmNXUpdAppMain::Show() {
  if (hwnd_) ::ShowWindow(hwnd_, SW_SHOWNORMAL);
}

// ------------------------------------------------------------- posted work

void TfmNXUpdAppMain::RunPostedTasks() {
  // The queue is swapped out under the lock and run outside it, so tasks may post new ones, which
  // wait for the next WM_RUN_POSTED.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(postedLock_);
    batch.swap(posted_);
  }
  for (auto& fn : batch)
    if (fn) fn();
}

}  // namespace nxr::app
