#pragma once
// Resource numbers of the Windows tray (NXUpdApp.rc). The first icon is the
// program's own icon in the shell.
#define IDI_TRAY_NORMAL 100
#define IDI_TRAY_ERROR 101
#define IDI_BUTTON_START 110
#define IDI_BUTTON_STOP 111
#define IDI_BUTTON_EXIT 112
