// lexora-client: command-line client of the exchange protocol. An
// administrator's tool, a test peer and a load generator.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "common/Cp1251.h"
#include "server/core/ExchangeSettings.h"
#include "tools/lexora-client/ClientCommands.h"
#include "tools/lexora-client/ExchangeClient.h"

using namespace nxr;
using namespace nxr::client;

int main(int argc, char** argv) {
  CLI::App app{"Client of the network server's exchange protocol."};
  // One subcommand must be given; otherwise parsing throws a ParseError, which exits 2 below.
  app.require_subcommand(1);
  ClientOptions options;
  std::string keyHex, sessionUtf8 = "lexora-client";
  int timeoutMs = 30000;
  app.add_option("-H,--host", options.host, "server host")->capture_default_str();
  app.add_option("-p,--port", options.port, "server port")->capture_default_str();
  app.add_option("-k,--key", keyHex, "fixed key, 32 hexadecimal digits (default: built-in)");
  app.add_option("-s,--session", sessionUtf8, "session string")->capture_default_str();
  app.add_option("-t,--timeout-ms", timeoutMs, "time-out of one exchange")->capture_default_str();

  // Subcommands must be added before parse. Their callbacks run during parsing and only store an
  // action, which is run later with the finished options.
  CommandSet commands;
  commands.Add(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "lexora-client: %s (try --help)\n", e.what());
    return 2;
  }
  std::string keyProblem;
  // Without --key, options.fixedKey keeps its built-in value. A key that fails to parse exits 2
  // with the reason ParseHexKey gives.
  if (!keyHex.empty() && !server::ParseHexKey(keyHex, options.fixedKey, keyProblem)) {
    std::fprintf(stderr, "lexora-client: --key %s\n", keyProblem.c_str());
    return 2;
  }
  // The session and timeout are set after parsing, because the stored actions read the options
  // only when Run calls them.
  options.session = Utf8ToCp1251(sessionUtf8);
  options.timeout = std::chrono::milliseconds(timeoutMs);
  try {
    return commands.Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lexora-client: %s\n", e.what());
    return 1;
  }
}
