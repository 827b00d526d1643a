# The Windows build (MinGW-w64 cross build, see cmake/MinGW-w64-x86_64.cmake):
# the libraries, the window quarnel.exe on the system's controls, quarnel-cli.exe, the binary-protocol library as
# quarnel_binprotocol.dll, the PC-card library as rpzdrv32.dll, and the tests that
# make sense on Windows, run under Wine by ctest (the cross-compiling emulator).
# scripts/windows builds it and runs the checks.

# The POSIX names that the shared code uses for plain files come from the C runtime.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include$<SEMICOLON>${PROJECT_SOURCE_DIR}/src/platform/win32/RuntimeCompat.h>)

# Programs and DLLs side by side, as Windows finds a program's DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

include_directories(SYSTEM ${PROJECT_SOURCE_DIR}/src/platform/win32/compat)

enable_language(RC)
enable_testing()
# GoogleTest from Debian's source package, built for Windows with the program.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -w)
target_compile_options(gmock PRIVATE -w)
include(GoogleTest)

foreach(dir platform errors diskfs binprotocol driver rpzdrv32 protocol config app)
    add_subdirectory(src/${dir})
endforeach()
# Header-only libraries from Debian's packages: their headers alone, not the rest of
# the Linux system's include folder.
set(quarnel_header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${quarnel_header_only})
foreach(h nlohmann CLI)
    if(NOT EXISTS ${quarnel_header_only}/${h})
        file(CREATE_LINK /usr/include/${h} ${quarnel_header_only}/${h} SYMBOLIC)
    endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${quarnel_header_only})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${quarnel_header_only})

# The simulator runs as the Linux program (the checks use it on a pseudo-terminal).
add_subdirectory(src/line)
foreach(dir tools/launcher tools/cli tools/quarnel data)
    add_subdirectory(${dir})
endforeach()

# The Linux build whose simulator and command line the whole-workflow checks use.
set(QUARNEL_LINUX_BUILD "" CACHE PATH "Linux build folder with quarnel-modemsim and quarnel-cli")
add_subdirectory(tests/windows)

# The installer, last: it takes in every program the build has (the window only when
# its target exists).
include(${PROJECT_SOURCE_DIR}/cmake/QuarnelWindowsInstaller.cmake)
