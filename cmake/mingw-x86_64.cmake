# Cross build for 64-bit Windows with mingw-w64 (posix thread model, for std::thread).
# Third-party libraries come from the Debian mingw packages (/usr/<triplet>) and from
# the prefix that scripts/setup-windows.sh fills (/opt/nxr-cross/<triplet>).
set(NXR_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
