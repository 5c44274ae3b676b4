#pragma once
// The control file "downloadcomm.log" in the upgrades folder, by which other
// programs of the installation command a running agent. Layout, little-endian:
// magic 0x55AC (16 bits), command (signed 32 bits), and for every command but
// UPD_CMD_EXIT the user name as a length-prefixed ANSI string in the form
// domain\user. The agent only reads it; nxupd-config writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nxr::shell {

inline constexpr std::uint16_t kControlFileMagic = 0x55AC;
inline constexpr std::string_view kControlFileName = "downloadcomm.log";
// The most bytes a control file is read with. The longest valid file holds
// 2 + 4 + 4 bytes and a user name of a few hundred bytes at most; the file
// lies in a folder the machine's users can write, so anything longer is no
// command of ours and is not read at all.
inline constexpr std::uint64_t kControlFileMaxBytes = 4096;

struct TControlCommand {
  std::int32_t Command = 0;
  std::string UserName;  // ANSI bytes as stored; empty for UPD_CMD_EXIT
};

// The command of the file's bytes; nullopt for a foreign magic, a command
// outside 252..255, or bytes shorter than their fields.
std::optional<TControlCommand> ParseControlFile(std::string_view bytes);
// Reads the file and parses it; nullopt when it is missing, unreadable, no
// regular file (a symbolic link, FIFO, socket, device or folder is refused at
// once, without blocking) or longer than kControlFileMaxBytes. Any thread.
std::optional<TControlCommand> ReadControlFile(const std::string& path);
// The bytes of a command (the user name is left out for UPD_CMD_EXIT).
std::string ControlFileBytes(std::int32_t command, std::string_view userName);

}  // namespace nxr::shell
