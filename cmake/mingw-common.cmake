# Shared part of the mingw-w64 toolchain files; NXR_MINGW_TRIPLET is set by the includer.
set(CMAKE_SYSTEM_NAME Windows)
if(NXR_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${NXR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NXR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NXR_MINGW_TRIPLET}-windres)

# The prefix scripts/setup-windows.sh builds into (pugixml, GoogleTest, the
# header-only libraries). NXR_CROSS_ROOT moves it.
if(DEFINED ENV{NXR_CROSS_ROOT})
  set(NXR_CROSS_PREFIX $ENV{NXR_CROSS_ROOT}/${NXR_MINGW_TRIPLET})
else()
  set(NXR_CROSS_PREFIX /opt/nxr-cross/${NXR_MINGW_TRIPLET})
endif()

# Look for libraries and headers only in the cross sysroots, never in the Linux /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${NXR_MINGW_TRIPLET} ${NXR_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 reports a false -Wrestrict inside libstdc++ for `"text" + std::string`
# when it inlines aggressively (more often with the 32-bit size_t of i686).
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# Programs need only the DLLs every Windows has: the C and C++ runtimes, winpthreads
# and libgcrypt are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# 64-bit test programs run here under wine64 (CTest and test discovery use this).
# A 32-bit build cannot run on this machine; its programs are only inspected.
if(NXR_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
endif()
