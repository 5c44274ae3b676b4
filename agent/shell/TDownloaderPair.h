#pragma once
// The worker's two downloaders: TXmlDownloader and TSocketDownloader, created
// with the owner's notify target on the owner's loop. Thread rules are the
// downloaders' own: create and destroy on the owner thread (the worker does
// both there); the rest of TUpdateEngine from the worker's thread, Busy from
// any thread. SetLocations and SetHttpConnection only while neither
// downloader is busy: the HTTP downloader's pass reads its settings on the
// owner's loop until it clears its Busy flag.
#include <memory>
#include <string>
#include <vector>

#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/pass/TSocketDownloader.h"
#include "agent/engine/pass/TXmlDownloader.h"
#include "agent/shell/TUpdateEngine.h"
#include "platform/OwnerLoop.h"

namespace nxr::shell {

class TDownloaderPair : public TUpdateEngine {
 public:
  TDownloaderPair(platform::NotifyHandle window, platform::OwnerLoop& ownerLoop,
                  const engine::TDownloadTiming& timing = {});

  void SetLocations(const engine::TLocationInfo& locations) override;
  void SetHttpConnection(const engine::TProxyParams& proxy, std::int32_t bandwidthLimit) override;
  bool Busy(Downloader which) const override;
  bool ManifestReachable() override;
  bool CanConnect() override;
  std::string ProbeCause() const override;
  bool EndProbesOnCertificate() override;
  void Start(Downloader which, bool ignoreState) override;
  void StopXml() override;
  void AbortHttp() override;

  engine::TXmlDownloader Xml;
  engine::TSocketDownloader Http;
};

// The factory the owners hand to the worker: downloaders on their loop. The
// manifest addresses come from the registry unless given (tests, tools).
TUpdateEngineFactory DownloadersOn(platform::OwnerLoop& ownerLoop, const engine::TDownloadTiming& timing = {},
                                   std::vector<std::string> manifestUrls = {});

}  // namespace nxr::shell
