/*
 * Reads one line from a terminal stdin with the typed characters hidden, then restores the
 * terminal settings that were there before.
 */
#include "platform/TerminalInput.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace nxr::platform {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

std::optional<std::string> ReadLineWithoutEcho(const std::string& prompt) {
  if (!StdinIsTerminal()) return std::nullopt;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  // With ECHO off the keys are not shown, while ECHONL still echoes Enter, so the output moves on
  // to a new line.
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  // TCSAFLUSH discards anything typed before the prompt appeared.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  std::string line;
  // The saved settings are put back before ok is checked, so echo returns even when the read
  // fails.
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!ok) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace nxr::platform
