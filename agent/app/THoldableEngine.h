#pragma once
// The worker's downloaders behind a gate that the service closes while it is
// paused. A pass taken from the worker's queue waits at the gate before it
// touches a downloader, so nothing new starts while the service is paused, and
// whatever was queued meanwhile (starts from timer ticks included) runs once
// the gate opens. Opening the gate for good (Cancel, when the worker is being
// ended) makes the waiting pass end at once, as a pass that raises an error
// ends: silently.
//
// Threads: Hold, Release and Cancel from any thread (the service's); the
// wait runs on the worker's thread, which holds no lock while it waits.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/shell/TUpdateEngine.h"

namespace nxr::app {

class THoldGate {
 public:
  void Hold();
  void Release();
  // Releases a waiting pass so that it ends without running.
  void Cancel();
  bool Held() const;
  // Waits while the gate is held; throws when it was cancelled meanwhile.
  void WaitWhileHeld();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::uint64_t generation_ = 0;
};

class THoldableEngine : public shell::TUpdateEngine {
 public:
  THoldableEngine(std::unique_ptr<shell::TUpdateEngine> inner, std::shared_ptr<THoldGate> gate);

  void SetLocations(const engine::TLocationInfo& locations) override;  // waits at the gate first
  void SetHttpConnection(const engine::TProxyParams& proxy, std::int32_t bandwidthLimit) override;
  bool Busy(Downloader which) const override;
  bool ManifestReachable() override;
  bool CanConnect() override;
  std::string ProbeCause() const override;
  bool EndProbesOnCertificate() override;
  void Start(Downloader which, bool ignoreState) override;
  void StopXml() override;
  void AbortHttp() override;

 private:
  std::unique_ptr<shell::TUpdateEngine> inner_;
  std::shared_ptr<THoldGate> gate_;
};

// The factory with every engine behind the gate.
shell::TUpdateEngineFactory BehindGate(shell::TUpdateEngineFactory inner, std::shared_ptr<THoldGate> gate);

}  // namespace nxr::app
