# Cross build for 32-bit Windows (the installations' platform) with mingw-w64
# (posix thread model, for std::thread). See mingw-common.cmake.
set(NXR_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
