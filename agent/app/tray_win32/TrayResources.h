#pragma once
// Resource numbers of the Windows tray (NXUpdApp.rc). The first icon is the
// program's own icon in the shell.
#define IDI_TRAY_NORMAL 100
#define IDI_TRAY_ERROR 101
#define IDI_BUTTON_START 110
#define IDI_BUTTON_STOP 111
#define IDI_BUTTON_EXIT 112

// Controls and commands of the tray window (buttons and tray menu share theirs).
#define IDC_START 1001
#define IDC_STOP 1002
#define IDC_EXIT 1003
#define IDC_OPEN 1004
#define IDC_STATUS_PANEL 1010
#define IDC_PROGRESS_PANEL 1011
#define IDC_LB_STATUS 1012
#define IDC_LB_DETAIL 1013
#define IDC_PROGRESS_BAR 1014

// The window class, and the message by which the shell reports the tray
// icon's mouse and balloon events (WM_APP + 1), as lParam.
#define NXUPD_WINDOW_CLASS L"NXUpdAppMainWindow"
#define WM_NXUPD_TRAY_ICON (0x8000 + 1)
