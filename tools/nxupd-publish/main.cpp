// nxupd-publish: writes an update's manifest entry, parts list and part
// documents into a tree that a static HTTP server can serve as it is.
#include <cstdio>
#include <iostream>
#include <string>


#include <CLI/CLI.hpp>

#include "platform/Console.h"

#include "tools/nxupd-publish/UpdatePublisher.h"

namespace {


}  // namespace

int main(int argc, char** argv) {
  nxr::tools::PublishOptions o;
  CLI::App app{
      "Publishes an update for the update agent: writes the manifest\n"
      "<out>/upload/update/xml/cvupd_2025.xml (adding to an existing one), the parts list\n"
      "and the part documents, with absolute addresses under --base-url. Serve <out> with\n"
      "any static HTTP server, e.g.  python3 -m http.server 8000 -d <out>",
      "nxupd-publish"};
  app.add_option("--out", o.OutDir, "root folder of the served tree")->required();
  app.add_option("--base-url", o.BaseUrl, "address the tree is served at, e.g. http://127.0.0.1:8000")
      ->required();
  app.add_option("--file", o.InputFile, "the update file")->required();
  app.add_option("--id", o.Id, "number of the update")->required();
  app.add_option("--name", o.Name, "published file name (default: the file's own name)");
  app.add_option("--date", o.Date, "publication date dd.mm.yyyy (default: today)");
  app.add_option("--descr", o.Descr, "description (UTF-8)");
  app.add_option("--access", o.Access, "access text, kept by the agent");
  app.add_option("--updver", o.UpdVer,
                 "assembly mode: 1 = one base64 text over all parts, 2 = a text per part")
      ->capture_default_str();
  app.add_option("--part-size", o.PartSize, "bytes of the update per part")->capture_default_str();
  app.add_option("--state", o.State, "0 offers the update; any other value withholds it")
      ->capture_default_str();
  app.add_option("--parts-dir", o.PartsDir, "folder of parts lists and parts, relative to --out")
      ->capture_default_str();
  app.add_option("--files-dir", o.FilesDir, "address folder of the update's `file` attribute")
      ->capture_default_str();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "no progress and no summary");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "nxupd-publish: " << e.what() << " (see --help)\n";
    return 2;
  }

  const bool showProgress = !quiet && nxr::platform::StderrIsTerminal();
  if (showProgress) {
    o.Progress = [](std::int64_t done, std::int64_t total) {
      const int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
      std::fprintf(stderr, "\r%3d%%  %lld of %lld bytes", pct, static_cast<long long>(done),
                   static_cast<long long>(total));
      std::fflush(stderr);
    };
  }
  try {
    const auto r = nxr::tools::PublishUpdate(o);
    if (showProgress) std::fputc('\n', stderr);
    if (!quiet)
      std::cerr << "published update " << o.Id << ": " << r.Size << " bytes, md5 " << r.Md5 << ", "
                << r.PartCount << " parts\n  manifest   " << r.ManifestPath << "\n  parts list "
                << r.PartsListPath << "\n";
    return 0;
  } catch (const nxr::tools::PublishError& e) {
    if (showProgress) std::fputc('\n', stderr);
    std::cerr << "nxupd-publish: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "nxupd-publish: " << e.what() << "\n";
    return 1;
  }
}
