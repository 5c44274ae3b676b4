#pragma once
// A served tree of sample updates, published with the real nxupd-publish
// (manifest, parts lists, part documents), and the installation's local state
// file "dbstate.xml" that says which updates are installed.
//
// Each update's bytes are made from its id, so a test can compare the
// assembled file with what was published.
#include <cstdint>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace nxr::test {

inline constexpr const char* kManifestPath = "/upload/update/xml/cvupd_2025.xml";

struct SampleUpdate {
  int id = 1;
  std::int64_t size = 10000;
  int updver = 2;
  std::int64_t partSize = 4096;
  int state = 0;  // not 0: withheld
};

struct PublishedUpdate {
  int id = 0;
  int updver = 0;
  std::int64_t size = 0;
  std::string md5;        // of the update file, as the manifest gives it
  std::string fileName;   // local name of the assembled file
  std::string data;       // the update's bytes
  std::string partsListPath;           // address path of the parts list
  std::vector<std::string> partPaths;  // address paths of the parts, in document order
  std::vector<std::string> partNames;  // their local names
  std::vector<std::int64_t> partSizes;
};

inline std::string SampleBytes(std::int64_t n, int id) {
  std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 17u);
  std::string s(static_cast<std::size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

class UpdateTree {
 public:
  // Publishes under `www` with addresses under `baseUrl`; `scratch` holds the
  // update files given to the publisher.
  UpdateTree(std::string publisher, std::string www, std::string baseUrl, std::string scratch)
      : publisher_(std::move(publisher)), www_(std::move(www)), base_(std::move(baseUrl)),
        scratch_(std::move(scratch)) {}

  // Every publication from now on is signed with this key file
  // (nxupd-publish keygen); empty: unsigned.
  void SignWith(std::string keyFile) { signKey_ = std::move(keyFile); }

  const PublishedUpdate& Publish(const SampleUpdate& u) {
    PublishedUpdate p;
    p.id = u.id;
    p.updver = u.updver;
    p.size = u.size;
    p.fileName = "base_" + std::to_string(u.id) + ".dat";
    p.data = SampleBytes(u.size, u.id);
    const std::string input = scratch_ + "/" + p.fileName;
    {
      std::ofstream out(input, std::ios::binary | std::ios::trunc);
      out.write(p.data.data(), static_cast<std::streamsize>(p.data.size()));
    }
    const std::string log = scratch_ + "/publish-" + std::to_string(u.id) + ".log";
    std::vector<std::string> args{"-q", "--out", www_, "--base-url", base_, "--file", input, "--id",
                                  std::to_string(u.id), "--updver", std::to_string(u.updver), "--part-size",
                                  std::to_string(u.partSize), "--state", std::to_string(u.state), "--date",
                                  "01.12.2026"};
    if (!signKey_.empty()) args.insert(args.end(), {"--sign", signKey_, "--state-dir", scratch_ + "/publisher-state"});
    Process pub(publisher_, args, {}, log);
    if (pub.Wait(std::chrono::milliseconds(60000)) != 0)
      throw std::runtime_error("nxupd-publish failed: " + ReadFileText(log));

    // The manifest entry of this id gives the digest and the parts list.
    const std::string manifest = ReadFileText(www_ + kManifestPath);
    std::smatch m;
    const std::regex entry("<[A-Za-z]+ [^>]*\\bid=\"" + std::to_string(u.id) + "\"[^>]*>");
    if (!std::regex_search(manifest, m, entry)) throw std::runtime_error("no manifest entry for the update");
    const std::string e = m.str();
    p.md5 = Attr(e, "md5");
    p.partsListPath = PathOf(Attr(e, "inparts"));
    const std::string list = ReadFileText(www_ + p.partsListPath);
    const std::regex part("<part [^>]*>");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), part); it != std::sregex_iterator(); ++it) {
      const std::string pe = it->str();
      p.partPaths.push_back(PathOf(Attr(pe, "file")));
      p.partNames.push_back(p.partPaths.back().substr(p.partPaths.back().rfind('/') + 1));
      p.partSizes.push_back(std::stoll(Attr(pe, "size")));
    }
    published_[u.id] = p;
    return published_[u.id];
  }

  const PublishedUpdate& Get(int id) const { return published_.at(id); }
  const std::string& Www() const { return www_; }

 private:
  static std::string Attr(const std::string& element, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(element, m, std::regex("\\b" + name + "=\"([^\"]*)\"")))
      throw std::runtime_error("attribute " + name + " missing in " + element);
    return m[1];
  }
  std::string PathOf(const std::string& url) const {
    if (url.rfind(base_, 0) != 0) throw std::runtime_error("address outside the served tree: " + url);
    return url.substr(base_.size());
  }

  std::string publisher_, www_, base_, scratch_, signKey_;
  std::map<int, PublishedUpdate> published_;
};

// "dbstate.xml": one row per installed update (the engine needs at least one).
inline void WriteDbState(const std::string& path, const std::vector<int>& installedIds) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><updateInfo>";
  for (int id : installedIds) s += "<row id=\"" + std::to_string(id) + "\"/>";
  s += "</updateInfo></root>\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << s;
}

}  // namespace nxr::test
