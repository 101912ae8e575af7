# Builds boardflash.exe for 64-bit Windows with Debian's mingw-w64, posix
# threads flavour (std::thread and friends need it).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BOARDFLASH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BOARDFLASH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BOARDFLASH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BOARDFLASH_MINGW_TRIPLE}-windres)

# Headers, libraries and packages come from the mingw-w64 tree only, never
# from the build host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${BOARDFLASH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the .exe needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CLI11 is header-only; this package hands the compiler a copy of the host's
# CLI/ folder alone (see mingw-w64-x86_64/CLI11Config.cmake).
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64 CACHE PATH "CLI11 package for the mingw-w64 build")
# nlohmann-json likewise (header-only): only its nlohmann/ folder is copied.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64 CACHE PATH "nlohmann-json package for the mingw-w64 build")

# Lets CMake run the built programs (e.g. from ctest) on Linux.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
