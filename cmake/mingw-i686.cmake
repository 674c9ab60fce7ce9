# Cross-compiles for 32-bit Windows with Debian's mingw-w64 i686 compiler;
# the resulting programs run under Wine, which ctest uses as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VELMOR_MINGW_PREFIX i686-w64-mingw32)
# The posix threads variant: GoogleTest needs std::mutex, which the win32
# variant of this compiler lacks. winpthread is linked in statically, so no
# program needs its DLL.
set(VELMOR_MINGW_THREADS posix CACHE STRING "mingw threads variant (posix or win32)")

find_program(CMAKE_C_COMPILER NAMES ${VELMOR_MINGW_PREFIX}-gcc-${VELMOR_MINGW_THREADS}
             ${VELMOR_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VELMOR_MINGW_PREFIX}-g++-${VELMOR_MINGW_THREADS}
             ${VELMOR_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VELMOR_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VELMOR_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELMOR_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VELMOR_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMOR_WINE})
