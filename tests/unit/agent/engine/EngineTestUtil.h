#pragma once
// Temporary folders and stored part documents for the engine's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <pugixml.hpp>

#include "agent/engine/store/LocalNames.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/site/UpdXml.h"

namespace nxr::engine::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("nxr_engine_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The folder with a trailing delimiter.
  std::string Folder(const std::string& sub = {}) const {
    auto p = sub.empty() ? path_ : path_ / sub;
    std::filesystem::create_directories(p);
    return p.string() + "/";
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A part document holding text, as the engine stores it after a fetch.
inline std::string CanonicalPart(const std::string& text) {
  pugi::xml_document doc;
  ParseXml(doc, "<updatePart><data>" + text + "</data></updatePart>");
  return WriteCanonical(doc);
}

// Stores a part (document and checksum file) in the downloader's parts
// folder and adds it to the list.
inline void StorePart(TDownloader& d, TSpecObjectList<TUpdatePart>& parts, int id,
                      const std::string& text) {
  auto* p = new TUpdatePart;
  p->Id = id;
  p->FileUrl = "http://h/parts/p_" + std::to_string(id) + ".xml";
  const std::string doc = CanonicalPart(text);
  p->SetMd5(TMd5::Of(doc));
  p->Size = static_cast<std::int64_t>(text.size());
  WriteAll(*d.PartLocalPath(*p), doc);
  WriteAll(*d.PartChecksumPath(*p), p->Md5());
  parts.Add(p);
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace nxr::engine::test
