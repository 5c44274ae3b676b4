// Digest of a whole file as the engine's checks compute it; prints:
//   <md5> <bytes> <seconds> <peak RSS KiB>
#include <cstdio>
#include <string>

#include "agent/engine/base/TMd5.h"
#include "bench/engine/BenchUtil.h"
#include "platform/FileSystem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_md5_bench <file>\n");
    return 2;
  }
  const double t0 = nxr::bench::Seconds();
  auto digest = nxr::engine::TMd5::OfFile(argv[1]);
  const double t1 = nxr::bench::Seconds();
  if (!digest) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  nxr::platform::File f(argv[1], nxr::platform::File::Mode::ReadShared);
  std::printf("%s %llu %.6f %ld\n", digest->c_str(), static_cast<unsigned long long>(f.Size()), t1 - t0,
              nxr::bench::PeakRssKiB());
  return 0;
}
