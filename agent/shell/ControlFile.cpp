/*
 * Reads and writes the agent's control file: ReadControlFile loads at most kControlFileMaxBytes of
 * a regular file and hands the bytes to ParseControlFile, while ControlFileBytes builds the same
 * layout for the writers.
 */
#include "agent/shell/ControlFile.h"

#include "agent/engine/store/SaveStream.h"
#include "agent/engine/WindowMessages.h"
#include "common/ByteStream.h"
#include "platform/FileSystem.h"

namespace nxr::shell {

std::optional<TControlCommand> ParseControlFile(std::string_view bytes) {
  try {
    ByteStream s(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (s.ReadU16() != kControlFileMagic) return std::nullopt;
    TControlCommand cmd;
    cmd.Command = s.ReadI32();
    // A command outside RELOAD..START is refused before any name is read, and bytes after the user
    // name are not checked.
    if (cmd.Command < engine::UPD_CMD_RELOAD || cmd.Command > engine::UPD_CMD_START) return std::nullopt;
    if (cmd.Command != engine::UPD_CMD_EXIT) cmd.UserName = engine::ReadStreamString(s);
    return cmd;
  } catch (const StreamError&) {
    // A stream shorter than its fields throws StreamError, which becomes nullopt.
    return std::nullopt;
  }
}

std::optional<TControlCommand> ReadControlFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto bytes = platform::ReadRegularFile(path, kControlFileMaxBytes);
  if (!bytes) return std::nullopt;
  return ParseControlFile(*bytes);
}

std::string ControlFileBytes(std::int32_t command, std::string_view userName) {
  ByteStream s;
  s.WriteU16(kControlFileMagic);
  s.WriteI32(command);
  if (command != engine::UPD_CMD_EXIT) {
    s.WriteI32(static_cast<std::int32_t>(userName.size()));
    s.Write(userName);
  }
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

}  // namespace nxr::shell
