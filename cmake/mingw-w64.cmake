# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread).
#   HAKOWAKE_MINGW_SHARED_RUNTIME  ON: programs use the runtime DLLs (libstdc++, libgcc, winpthread)
#                                  that a release ships beside Qt's DLLs; OFF (default): linked in
#   HAKOWAKE_MINGW_PREFIXES        more installed trees (Qt, OpenBLAS) to find packages in
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HAKOWAKE_MINGW_SHARED_RUNTIME HAKOWAKE_MINGW_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${HAKOWAKE_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT HAKOWAKE_MINGW_SHARED_RUNTIME)
  # Programs run under Wine without any mingw DLL beside them.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endif()
