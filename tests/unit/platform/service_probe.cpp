// Test helper. "auto" / "manual": runs RunService and prints one line per
// service event, then "exit <code>". "stuck": as "auto", but its stop cannot
// finish and ends the process (exit code 3). "send-as-nobody <handle>": becomes the
// user nobody and tries to reach the window with that handle.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/InstanceWindow.h"
#include "platform/ServiceHost.h"

using namespace nxr::platform;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Talks to the window's socket directly, skipping the sender's own check of
// the peer, to see what the owner does with a stranger: 1 when it answered.
int RawExchange(WindowHandle h, unsigned ownerUid) {
  const char* session = std::getenv("NXR_SESSION_ID");
  char name[108];
  int n = std::snprintf(name, sizeof name, "nexarel.window.%u.%s.%08x", ownerUid, session ? session : "",
                        static_cast<unsigned>(h));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name, static_cast<std::size_t>(n));
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0)
    return -1;
  unsigned char msg[12] = {1};
  unsigned char reply[4];
  ::send(fd, msg, sizeof msg, MSG_NOSIGNAL);
  int answered = ::recv(fd, reply, sizeof reply, 0) == 4 ? 1 : 0;
  ::close(fd);
  return answered;
}

int SendAsNobody(WindowHandle h) {
  unsigned owner = ::geteuid();
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  std::int32_t result = SendInstanceMessage(h, 1, 0, 0, 2000);
  bool window = IsInstanceWindow(h);
  std::printf("result %d window %d raw %d\n", static_cast<int>(result), window ? 1 : 0,
              RawExchange(h, owner));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "send-as-nobody") == 0)
    return SendAsNobody(static_cast<WindowHandle>(std::strtoul(argv[2], nullptr, 10)));
  const bool pausing = argc == 2 && std::strcmp(argv[1], "pausing") == 0;
  const bool stuck = argc == 2 && std::strcmp(argv[1], "stuck") == 0;
  if (argc != 2 ||
      (std::strcmp(argv[1], "auto") != 0 && std::strcmp(argv[1], "manual") != 0 && !pausing && !stuck)) {
    std::fprintf(stderr, "usage: service_probe auto|manual|pausing|stuck | send-as-nobody <handle>\n");
    return 2;
  }
  // Control signals are blocked before anything else, as a daemon's main does
  // before it creates threads; only then may the test send them.
  PrepareServiceProcess();
  Say("ready");

  ServiceDefinition def{"NxProbeSvc", "Probe", true, true, 5000};
  def.shutdownEnds = !pausing;  // "pausing": a system shutdown pauses
  ServiceEvents events;
  events.start = [] { Say("start"); };
  events.stop = [stuck] {
    Say("stop");
    if (stuck) EndServiceProcess(3, "NxProbeSvc: the stop could not finish");
  };
  events.pause = [] { Say("pause"); };
  events.resume = [] { Say("resume"); };
  events.shutdown = [] { Say("shutdown"); };
  events.custom = [](std::uint32_t code) { Say("custom " + std::to_string(code)); };
  ServiceRunOptions options;
  options.autoStart = std::strcmp(argv[1], "manual") != 0;
  int rc = RunService(def, events, options);
  Say("exit " + std::to_string(rc));
  return 0;
}
