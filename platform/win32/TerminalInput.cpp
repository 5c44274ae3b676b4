/*
 * Reads one console line with echo off, prompting on stderr; nullopt when stdin is no console or
 * the console calls or read fail.
 */
#include "platform/TerminalInput.h"

#include <cstdio>
#include <io.h>
#include <iostream>

#include "platform/win32/Win32.h"

namespace nxr::platform {

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

std::optional<std::string> ReadLineWithoutEcho(const std::string& prompt) {
  if (!StdinIsTerminal()) return std::nullopt;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &saved)) return std::nullopt;
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  if (!::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return std::nullopt;
  std::string line;
  // Echo stays off only for this read: the saved mode is restored before the read's outcome is
  // checked.
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  ::SetConsoleMode(in, saved);
  std::fputc('\n', stderr);
  if (!ok) return std::nullopt;
  // Strips a trailing carriage return that getline can leave.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace nxr::platform
