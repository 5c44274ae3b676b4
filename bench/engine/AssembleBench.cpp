// Assembles one published update from its part documents, as the engine
// does after a fetch, and prints:  <bytes> <seconds> <peak RSS KiB>
//
// usage: engine_assemble_bench <served tree> <update id> <upgrades folder>
// The part documents are read where the publisher wrote them: they are
// already in the form the engine stores.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/engine/store/LocalNames.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/site/UpdXml.h"
#include "bench/engine/BenchUtil.h"
#include "platform/FileSystem.h"

using namespace nxr::engine;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_assemble_bench <served tree> <update id> <upgrades folder>\n");
    return 2;
  }
  const std::string www = std::string(argv[1]) + "/";
  const int id = std::atoi(argv[2]);
  TDownloader d(0);
  d.Locations.UpgradesFolder = std::string(argv[3]) + "/";
  auto manifest = nxr::platform::ReadWholeFile(www + "upload/update/xml/cvupd_2025.xml");
  if (!manifest) {
    std::fprintf(stderr, "no manifest under %s\n", www.c_str());
    return 1;
  }
  d.IgnoreState = true;
  d.ReadManifestStream(*manifest, false);
  const TUpdateItem* u = nullptr;
  for (const TUpdateItem* x : d.Updates)
    if (x->Id == id) u = x;
  if (!u) {
    std::fprintf(stderr, "no update %d in the manifest\n", id);
    return 1;
  }
  // The served parts folder: the part of the address after the host.
  const std::string& listUrl = u->PartsUrl;
  const std::size_t pathStart = listUrl.find('/', listUrl.find("://") + 3);
  const std::string listFile = www + listUrl.substr(pathStart + 1);
  d.Locations.PartsFolder = listFile.substr(0, listFile.find_last_of('/') + 1);
  pugi::xml_document listDoc;
  LoadXmlFile(listDoc, listFile);
  TSpecObjectList<TUpdatePart> parts(true);
  TDownloader::ReadPartsList(listDoc, parts, nullptr);
  const std::string name = *LocalNameFromUrl(u->FileUrl);
  nxr::platform::RemoveFile(d.Locations.UpgradesFolder + name);

  const double t0 = nxr::bench::Seconds();
  const bool ok = d.AssembleUpdate(name, u->Md5(), parts, u->UpdVer);
  const double t1 = nxr::bench::Seconds();
  if (!ok) {
    std::fprintf(stderr, "assembly failed\n");
    return 1;
  }
  std::string out = d.Locations.UpgradesFolder + name;
  std::uint64_t bytes = 0;
  {
    nxr::platform::File f(out, nxr::platform::File::Mode::ReadShared);
    bytes = f.Size();
  }
  std::printf("%llu %.6f %ld\n", static_cast<unsigned long long>(bytes), t1 - t0, nxr::bench::PeakRssKiB());
  return 0;
}
