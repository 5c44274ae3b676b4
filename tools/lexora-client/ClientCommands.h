#pragma once
// The subcommands of lexora-client. Each prints what it learned in plain text
// (UTF-8) and returns the process exit code: 0 on success, 1 when the server
// answers with an error or a holding status, or cannot be reached.
#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tools/lexora-client/ExchangeClient.h"

namespace nxr::client {

using Action = std::function<int(const ClientOptions&)>;

class CommandSet {
 public:
  // Registers every subcommand on app; the parsed one sets the action.
  void Add(CLI::App& app);
  int Run(const ClientOptions& options) const;

 private:
  void AddServerCommands(CLI::App& app);  // info, open, set-db, raw, bench, local-port
  void AddStoreCommands(CLI::App& app);   // data folder, profiles, locks
  void AddServiceCommands(CLI::App& app);  // control of the installed service
  Action action_;

  // Options of the subcommands, filled by CLI11.
  std::string openText_, dbLocation_, rawPayloadHex_;
  int rawCommand_ = 0;
  bool rawNoSession_ = false;
  int benchClients_ = 1;
  double benchSeconds_ = 5;
  std::string outFile_, batchFile_;
  std::vector<std::string> batchUpdate_, batchDelete_, batchCreate_;
  std::string storeName_, storeFile_;  // fetch, store, profile, put-profile
  std::string lockProject_, lockHolder_, lockInfo_;
  std::int32_t lockValue_ = 0;
};

// Fails with ClientError when the reply's status is not the success status of
// `expected` (its code); the message names the error reply or the holding
// state code.
void ExpectStatus(const Reply& reply, server::Command expected);

// A subcommand's description, followed by the code of the command it sends.
std::string WithCode(const std::string& description, server::Command command);

std::string Show(const std::string& wireText);  // Windows-1251 -> UTF-8

}  // namespace nxr::client
