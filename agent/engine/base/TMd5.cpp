/*
 * Computes MD5 through libgcrypt, initialising the library once per process before the first
 * handle is opened. Each TMd5 owns one gcrypt handle from construction to destruction. HexDigest
 * reads the handle and resets it, so the object can hash again. The static helpers build a fresh
 * object for each call.
 */
#include "agent/engine/base/TMd5.h"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

#include "agent/engine/base/FileDigest.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The setup is skipped when the library has already finished initialising elsewhere in the
    // process.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

}  // namespace

TMd5::TMd5() {
  InitGcrypt();
  gcry_md_hd_t h = nullptr;
  // A failed open throws, so a constructed object never holds a null handle.
  if (gcry_md_open(&h, GCRY_MD_MD5, 0) != 0 || h == nullptr) throw std::runtime_error("MD5 unavailable");
  handle_ = h;
}

TMd5::~TMd5() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

void TMd5::Update(const void* data, std::size_t n) {
  gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data, n);
}

std::string TMd5::HexDigest() {
  auto h = static_cast<gcry_md_hd_t>(handle_);
  const unsigned char* d = gcry_md_read(h, GCRY_MD_MD5);
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  // Each of the 16 digest bytes becomes two lower-case hex digits, high nibble first; 0xAB gives
  // "ab".
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  gcry_md_reset(h);
  return out;
}

std::string TMd5::Of(std::string_view bytes) {
  TMd5 md5;
  md5.Update(bytes);
  return md5.HexDigest();
}

std::string TMd5::OfOpenFile(platform::File& f) { return DigestOfOpenFile<TMd5>(f); }

std::optional<std::string> TMd5::OfFile(const std::string& path) {
  try {
    platform::File f(path, platform::File::Mode::ReadRegular);
    return OfOpenFile(f);
  } catch (const platform::FileError&) {
    return std::nullopt;
  }
}

}  // namespace nxr::engine
