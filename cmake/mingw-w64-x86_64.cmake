# Cross-building for 64-bit Windows with Debian's MinGW-w64, posix thread model (std::thread and
# std::mutex over winpthreads, which -static links in).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORBIKA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORBIKA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORBIKA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORBIKA_MINGW_TRIPLET}-windres)
set(CMAKE_ASM_COMPILER ${ORBIKA_MINGW_TRIPLET}-gcc-posix)

# The pinned libraries that scripts/build-windows.sh builds (deps/windows.md).
set(ORBIKA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix"
    CACHE PATH "Where the Windows build's own libraries are installed")

set(CMAKE_FIND_ROOT_PATH /usr/${ORBIKA_MINGW_TRIPLET} ${ORBIKA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the pinned libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${ORBIKA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every program is one file that imports system DLLs only: no libstdc++, libgcc or winpthread DLL
# to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
