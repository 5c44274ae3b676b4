# Third-party libraries, all from Debian packages (see scripts/setup.sh).
find_package(Threads REQUIRED)

# asio and CLI11 are header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(nxr_asio INTERFACE)
target_include_directories(nxr_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(nxr_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(nxr_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(nxr_asio INTERFACE ws2_32 mswsock)
  target_compile_definitions(nxr_asio INTERFACE _WIN32_WINNT=0x0601)
endif()

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(nxr_cli11 INTERFACE)
target_include_directories(nxr_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})

find_package(pugixml REQUIRED)

# libgcrypt: MD5 and the reference ciphers of the benchmarks and tests.
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
if(WIN32)
  # The static archives of libgcrypt-mingw-w64-dev, so that programs need no extra DLL.
  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPGERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
else()
  find_library(GCRYPT_LIBRARY NAMES gcrypt REQUIRED)
  find_library(GPGERROR_LIBRARY NAMES gpg-error REQUIRED)
endif()
add_library(nxr_gcrypt INTERFACE)
target_include_directories(nxr_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(nxr_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPGERROR_LIBRARY})
if(WIN32)
  target_link_libraries(nxr_gcrypt INTERFACE ws2_32)
endif()

# libsodium: Ed25519 signatures and BLAKE2b hashes.
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
if(WIN32)
  # The static archive scripts/setup-windows.sh builds, so that programs need no extra DLL.
  find_library(SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
else()
  find_library(SODIUM_LIBRARY NAMES sodium REQUIRED)
endif()
add_library(nxr_sodium INTERFACE)
target_include_directories(nxr_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(nxr_sodium INTERFACE ${SODIUM_LIBRARY})
if(WIN32)
  # SODIUM_STATIC: the headers declare the functions of a static library, not of
  # a DLL. The random numbers come from RtlGenRandom, in advapi32.
  target_compile_definitions(nxr_sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(nxr_sodium INTERFACE advapi32)
endif()

if(NXR_BUILD_TESTS AND NOT NXR_PORTABLE_ONLY)
  find_package(GTest REQUIRED)
endif()
if(NXR_BUILD_BENCH AND NOT NXR_PORTABLE_ONLY)
  find_package(benchmark REQUIRED)
endif()

