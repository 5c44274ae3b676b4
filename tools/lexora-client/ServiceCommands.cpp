// service start|stop|pause|continue|code N [--name NAME]: control of the
// installed server service through the system's service manager (the service
// control manager on Windows, systemctl on Linux). Needs the rights of an
// administrator there; it talks to no server over the network.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/ServiceHost.h"
#include "tools/lexora-client/ClientCommands.h"

namespace nxr::client {
namespace {

constexpr const char* kDefaultServiceName = "NXLexoraServiceUA";

struct ServiceRequest {
  std::string action;
  int code = -1;
  std::string name = kDefaultServiceName;
};

int RunServiceRequest(const ServiceRequest& r) {
  std::string message;
  bool ok;
  if (r.action == "start") {
    ok = platform::StartServiceByName(r.name, message);
  } else {
    std::uint32_t control;
    if (r.action == "stop") {
      control = platform::kServiceControlStop;
    } else if (r.action == "pause") {
      control = platform::kServiceControlPause;
    } else if (r.action == "continue") {
      control = platform::kServiceControlContinue;
    } else {  // code
      if (r.code < 128 || r.code > 255) {
        std::fprintf(stderr, "lexora-client: service code needs a control code of 128 to 255\n");
        return 2;
      }
      control = static_cast<std::uint32_t>(r.code);
    }
    ok = platform::ControlService(r.name, control, message);
  }
  std::fprintf(ok ? stdout : stderr, "%s%s\n", ok ? "" : "lexora-client: ", message.c_str());
  return ok ? 0 : 1;
}

}  // namespace

void CommandSet::AddServiceCommands(CLI::App& app) {
  auto request = std::make_shared<ServiceRequest>();
  auto* service = app.add_subcommand(
      "service", "start, stop, pause or continue the installed service, or send it a control code");
  service->add_option("action", request->action, "start, stop, pause, continue or code")
      ->required()
      ->check(CLI::IsMember({"start", "stop", "pause", "continue", "code"}));
  service->add_option("code", request->code, "with code: the control code, 128 to 255");
  service->add_option("--name", request->name, "the service's name")->capture_default_str();
  service->callback([this, request] {
    action_ = [request](const ClientOptions&) { return RunServiceRequest(*request); };
  });
}

}  // namespace nxr::client
