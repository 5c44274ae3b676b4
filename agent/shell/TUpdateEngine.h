#pragma once
// The worker's view of the two downloaders it owns: the XML downloader
// (TXmlDownloader) and the HTTP downloader (TSocketDownloader). The worker
// creates them through a factory on its owner's thread, so that the HTTP
// downloader's transfer lives on the owner's loop; tests hand in a recorder.
//
// Threads: Busy may be called from any thread (the timer service's tick reads
// it); everything else only from the worker's thread.
#include <cstdint>
#include <string>
#include <functional>
#include <memory>

#include "agent/engine/TLocationInfo.h"
#include "agent/engine/pass/TProxyParams.h"
#include "platform/NotifyTarget.h"

namespace nxr::shell {

class TUpdateEngine {
 public:
  enum Downloader : std::uint8_t { Xml = 0, Http = 1 };  // the numbers of Mode 0 and 1

  virtual ~TUpdateEngine() = default;

  // Copies the paths into both downloaders.
  virtual void SetLocations(const engine::TLocationInfo& locations) = 0;
  // Copies the proxy record and the bandwidth limit (bytes/s, 0 none) into the HTTP downloader.
  virtual void SetHttpConnection(const engine::TProxyParams& proxy, std::int32_t bandwidthLimit) = 0;
  virtual bool Busy(Downloader which) const = 0;
  // The XML downloader's probe: the manifest loads.
  virtual bool ManifestReachable() = 0;
  // The HTTP downloader's probe: a connection to the manifest address within 30 s.
  virtual bool CanConnect() = 0;
  // After both probes failed: true when one of them met a refused https
  // certificate, in which case the pass has ended with its own state.
  virtual bool EndProbesOnCertificate() { return false; }
  // After both probes failed: why, in a line (address, route, cause); empty
  // when not known.
  virtual std::string ProbeCause() const { return {}; }
  // Sets IgnoreState on the downloader and starts its pass. The XML
  // downloader's pass runs to its end before this returns; the HTTP
  // downloader's goes on through its owner's loop.
  virtual void Start(Downloader which, bool ignoreState) = 0;
  // Stops the XML downloader's pass.
  virtual void StopXml() = 0;
  // Aborts the HTTP downloader's pass with reporting on (cancelled message, state 3).
  virtual void AbortHttp() = 0;
};

using TUpdateEngineFactory = std::function<std::unique_ptr<TUpdateEngine>(platform::NotifyHandle window)>;

}  // namespace nxr::shell
