#include "agent/engine/TDownloadTiming.h"

#include <algorithm>

namespace nxr::engine {

TDownloadTiming TDownloadTiming::Scaled(ms unit) {
  if (unit < ms(1)) unit = ms(1);
  const TDownloadTiming d;
  auto scale = [unit](ms value) {
    // value / kDefaultUnit * unit without losing the fraction or overflowing.
    const long double f = static_cast<long double>(value.count()) / kDefaultUnit.count();
    const long double r = f * static_cast<long double>(unit.count());
    return ms(r < 1 ? 1 : static_cast<ms::rep>(r));
  };
  TDownloadTiming t;
  t.Pause = scale(d.Pause);
  t.ManifestWatchdog = scale(d.ManifestWatchdog);
  t.ManifestRetryPause = scale(d.ManifestRetryPause);
  // Network time-outs scale too, but never below a second: a loaded machine
  // must not turn a slow answer into a dead server.
  t.ConnectTimeout = std::max(scale(d.ConnectTimeout), ms(1000));
  t.StallTimeout = std::max(scale(d.StallTimeout), ms(1000));
  return t;
}

}  // namespace nxr::engine
