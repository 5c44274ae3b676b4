/*
 * Creates a uniquely named folder under the system temporary path on construction and removes its
 * whole tree on destruction; Path and operator/ name files inside it, and the static Write and
 * Read move raw bytes to and from a file.
 */
#pragma once
// A temporary folder that is removed with everything in it at the end of a test.
#include <filesystem>
#include <fstream>
#include <string>

namespace nxr::test {

class TestFolder {
 public:
  TestFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nxr-test-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl's own buffer, so tmpl then holds the name it made; on
    // failure path_ stays empty and the destructor removes nothing.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TestFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

}  // namespace nxr::test
