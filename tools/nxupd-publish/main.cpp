// nxupd-publish: writes an update's manifest entry, parts list and part
// documents into a tree that a static HTTP server can serve as it is; makes
// signing keys and checks a published site.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "agent/engine/Common.h"
#include "agent/engine/TTrustKeys.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/SiteVerifier.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

namespace {

// A public key given on the command line: the key itself, or a file that
// holds it (as keygen prints it).
bool AddKey(const std::string& text, nxr::engine::TTrustKeys& keys, std::string& why) {
  if (auto key = nxr::engine::TTrustKey::Decode(text)) {
    keys.Add(*key);
    return true;
  }
  const auto file = nxr::platform::ReadRegularFile(text, 4096);
  if (!file) {
    why = "--key \"" + text + "\" is neither a public key nor a readable file";
    return false;
  }
  nxr::engine::TTrustKeys fromFile;
  if (!fromFile.Parse(*file, why) || fromFile.Empty()) {
    why = text + ": " + (why.empty() ? "holds no public key" : why);
    return false;
  }
  for (const auto& k : fromFile.Keys()) keys.Add(k);
  return true;
}

int Keygen(const std::string& out) {
  try {
    const auto key = nxr::tools::TSigningKey::Generate();
    key.Save(out);
    std::cerr << "nxupd-publish: signing key written to " << out << " (keep it secret; key id "
              << key.Public().Id << ")\n"
              << "public key (for the agents' UpdateKeys setting and for verify --key):\n";
    std::cout << key.Public().Base64() << "\n";
    return 0;
  } catch (const nxr::tools::KeyError& e) {
    std::cerr << "nxupd-publish: " << e.what() << "\n";
    return 1;
  }
}

int Verify(const std::vector<std::string>& keyTexts, const std::string& site, std::string url) {
  nxr::engine::TTrustKeys keys;
  std::string why;
  for (const auto& k : keyTexts)
    if (!AddKey(k, keys, why)) {
      std::cerr << "nxupd-publish: " << why << "\n";
      return 2;
    }
  if (site.empty() == url.empty()) {
    std::cerr << "nxupd-publish: verify needs exactly one of --site and --url (see --help)\n";
    return 2;
  }
  nxr::tools::SiteReport report;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (!site.empty()) {
    report = nxr::tools::VerifySite(keys, "site:" + std::string(nxr::engine::kManifestPath),
                                    nxr::tools::FolderFetch(site), now);
  } else {
    while (!url.empty() && url.back() == '/') url.pop_back();
    report = nxr::tools::VerifySite(keys, url + std::string(nxr::engine::kManifestPath), nxr::tools::HttpFetch(),
                                    now);
  }
  for (const auto& p : report.Problems) std::cout << "refused: " << p << "\n";
  if (report.Sequence != 0)
    std::cout << "signature: sequence " << report.Sequence << ", expires " << report.Expires << "\n";
  std::cout << report.Updates << " updates, " << report.Parts << " parts, " << report.Bytes << " bytes checked: "
            << (report.Trusted ? "the site is trusted" : "the site is NOT trusted") << "\n";
  return report.Trusted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  nxr::tools::PublishOptions o;
  CLI::App app{
      "Publishes an update for the update agent: writes the manifest\n"
      "<out>/upload/update/xml/cvupd_2025.xml (adding to an existing one), the parts list\n"
      "and the part documents, with absolute addresses under --base-url; with --sign also\n"
      "the signature document cvupd_2025.xml.sig. Serve <out> with any static HTTP server,\n"
      "e.g.  python3 -m http.server 8000 -d <out>\n"
      "\n"
      "  nxupd-publish keygen --out KEY            makes a signing key\n"
      "  nxupd-publish verify --key PUB --site DIR checks a published site as an agent would",
      "nxupd-publish"};
  app.add_option("--out", o.OutDir, "root folder of the served tree");
  app.add_option("--base-url", o.BaseUrl, "address the tree is served at, e.g. http://127.0.0.1:8000");
  app.add_option("--file", o.InputFile, "the update file");
  app.add_option("--id", o.Id, "number of the update");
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
  app.add_option("--sign", o.SignKeyFile,
                 "signing key file (from keygen): sign the site, its sequence number increased by one");
  app.add_option("--expires", o.ExpiresDays, "days the signature stays valid (with --sign)")->capture_default_str();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "no progress and no summary");

  std::string keyOut;
  auto* keygen = app.add_subcommand("keygen", "make a signing key: the private key file (its owner's alone) "
                                              "and the public key, printed");
  keygen->add_option("--out", keyOut, "key file to create (never overwritten)")->required();

  std::vector<std::string> verifyKeys;
  std::string verifySite, verifyUrl;
  auto* verify = app.add_subcommand("verify", "check a published site as an agent with these keys would");
  verify->add_option("--key", verifyKeys, "public key, or a file holding public keys (repeatable)")->required();
  verify->add_option("--site", verifySite, "the site's folder (the --out of the publications)");
  verify->add_option("--url", verifyUrl, "the site's address (the agents' UpdateServer)");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "nxupd-publish: " << e.what() << " (see --help)\n";
    return 2;
  }
  if (keygen->parsed()) return Keygen(keyOut);
  if (verify->parsed()) return Verify(verifyKeys, verifySite, verifyUrl);

  for (const auto& [given, name] : {std::pair{!o.OutDir.empty(), "--out"}, std::pair{!o.BaseUrl.empty(), "--base-url"},
                                    std::pair{!o.InputFile.empty(), "--file"}, std::pair{o.Id >= 0, "--id"}}) {
    if (!given) {
      std::cerr << "nxupd-publish: " << name << " is required (see --help)\n";
      return 2;
    }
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
    if (!quiet) {
      std::cerr << "published update " << o.Id << ": " << r.Size << " bytes, md5 " << r.Md5 << ", "
                << r.PartCount << " parts\n  manifest   " << r.ManifestPath << "\n  parts list "
                << r.PartsListPath << "\n";
      if (!r.SignaturePath.empty())
        std::cerr << "  signature  " << r.SignaturePath << " (sequence " << r.Sequence << ", expires " << r.Expires
                  << ")\n";
    }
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
