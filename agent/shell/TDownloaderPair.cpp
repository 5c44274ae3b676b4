/*
 * Adapts the two downloaders to TUpdateEngine by forwarding each call to Xml, to Http, or to both,
 * and builds the factory that makes such pairs.
 */
#include "agent/shell/TDownloaderPair.h"

namespace nxr::shell {

TDownloaderPair::TDownloaderPair(platform::NotifyHandle window, platform::OwnerLoop& ownerLoop,
                                 const engine::TDownloadTiming& timing)
    : Xml(window, ownerLoop, timing), Http(window, ownerLoop, timing) {}

void TDownloaderPair::SetLocations(const engine::TLocationInfo& locations) {
  Xml.Locations = locations;
  Http.Locations = locations;
}

void TDownloaderPair::SetHttpConnection(const engine::TProxyParams& proxy, std::int32_t bandwidthLimit) {
  // Only the HTTP downloader takes proxy and bandwidth settings; the XML downloader's are left as
  // they were.
  Http.ProxyParams.Assign(&proxy);
  Http.BandwidthLimit = bandwidthLimit;
}

bool TDownloaderPair::Busy(Downloader which) const {
  return which == TUpdateEngine::Xml ? Xml.Busy.load() : Http.Busy.load();
}

bool TDownloaderPair::ManifestReachable() { return Xml.ManifestReachable(); }

bool TDownloaderPair::CanConnect() { return Http.CanConnect(); }

std::string TDownloaderPair::ProbeCause() const {
  const std::string xml = Xml.PassCause();
  // The XML downloader's cause wins; Http's is read only when Xml's is empty.
  return xml.empty() ? Http.PassCause() : xml;
}

bool TDownloaderPair::EndProbesOnCertificate() {
  // Short-circuit: when Xml returns true, Http's EndProbesOnCertificate is not called at all.
  return Xml.EndProbesOnCertificate() || Http.EndProbesOnCertificate();
}

void TDownloaderPair::Start(Downloader which, bool ignoreState) {
  if (which == TUpdateEngine::Xml) {
    Xml.IgnoreState = ignoreState;
    Xml.Start();
  } else {
    Http.IgnoreState = ignoreState;
    Http.Start();
  }
}

void TDownloaderPair::StopXml() { Xml.Stop(); }

void TDownloaderPair::AbortHttp() { Http.Abort(true); }

TUpdateEngineFactory DownloadersOn(platform::OwnerLoop& ownerLoop, const engine::TDownloadTiming& timing,
                                   std::vector<std::string> manifestUrls) {
  // ownerLoop is held by reference, so it must outlive the factory and every pair it makes; timing
  // and urls are copied into the lambda and again into each pair, so the factory can be called
  // many times.
  return [&ownerLoop, timing, urls = std::move(manifestUrls)](platform::NotifyHandle window) {
    auto pair = std::make_unique<TDownloaderPair>(window, ownerLoop, timing);
    pair->Xml.ManifestUrls = urls;
    pair->Http.ManifestUrls = urls;
    return std::unique_ptr<TUpdateEngine>(std::move(pair));
  };
}

}  // namespace nxr::shell
