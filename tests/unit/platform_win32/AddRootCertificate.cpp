// Test tool: puts a CA certificate (DER file) into the current user's root
// store, so that WinHTTP trusts a test server's certificate chain. The agent's
// https tests run it in their wine prefix; never meant for a real machine.
//   nxr-add-root-certificate.exe CA.der
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nxr-add-root-certificate CA.der\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(64 * 1024);
  const std::size_t n = std::fread(der.data(), 1, der.size(), f);
  std::fclose(f);
  if (n == 0 || n == der.size() ||
      !::CertAddEncodedCertificateToSystemStoreA("Root", der.data(), static_cast<DWORD>(n))) {
    std::fprintf(stderr, "cannot add %s to the root store (error %lu)\n", argv[1], ::GetLastError());
    return 1;
  }
  return 0;
}
