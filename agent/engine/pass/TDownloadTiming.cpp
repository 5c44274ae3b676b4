#include "agent/engine/pass/TDownloadTiming.h"

#include <algorithm>
#include <limits>

#include "agent/engine/site/UpdXml.h"

namespace nxr::engine {

namespace {

// What a part document may add to the base64 text of its slice: the XML
// around the text. The text itself takes 4/3 of the slice, and line breaks
// in it a little more; twice the slice leaves room for both.
constexpr std::uint64_t kPartDocumentOverhead = 64 * 1024;
static_assert(kMaxXmlDocumentBytes > kPartDocumentOverhead);

// Both HTTP clients take a deadline as 32-bit milliseconds (a long is 32
// bits on Windows); a longer one would wrap into a short one.
constexpr std::int64_t kLongestDeadlineMs = std::numeric_limits<std::int32_t>::max();

}  // namespace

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
  t.TransferFloor = std::max(scale(d.TransferFloor), ms(1000));
  // MinTransferRate stays: it is a rate of the link, and the servers that a
  // quick pass runs against send at rates of their own that no unit changes
  // (a test's deliberately slow server among them).
  return t;
}

TDownloadTiming::ms TDownloadTiming::TransferDeadline(std::uint64_t maxBodyBytes,
                                                      std::int64_t bandwidthLimit) const {
  long double rate = MinTransferRate > 0 ? static_cast<long double>(MinTransferRate) : 1.0L;
  // Under a limit the body can come no faster than the limit, and a reply
  // that arrives in bursts pays for them with waits: count on half of it.
  if (bandwidthLimit > 0) rate = std::min(rate, static_cast<long double>(bandwidthLimit) / 2);
  const long double floorMs = static_cast<long double>(std::max<ms::rep>(TransferFloor.count(), 0));
  const long double total = floorMs + static_cast<long double>(maxBodyBytes) * 1000.0L / rate;
  if (total >= static_cast<long double>(kLongestDeadlineMs)) return ms(kLongestDeadlineMs);
  return ms(std::max<ms::rep>(1, static_cast<ms::rep>(total)));
}

std::uint64_t TDownloadTiming::PartBodyLimit(std::int64_t listedSize) {
  if (listedSize <= 0) return kMaxXmlDocumentBytes;
  const std::uint64_t size = static_cast<std::uint64_t>(listedSize);
  if (size > (kMaxXmlDocumentBytes - kPartDocumentOverhead) / 2) return kMaxXmlDocumentBytes;
  return size * 2 + kPartDocumentOverhead;
}

}  // namespace nxr::engine
