# The engine's dependencies when building for Windows. Debian ships mingw
# builds of libgcrypt and zlib only, so crypto goes through libgcrypt and the
# tokenizer through generated Unicode tables; everything links statically, so
# the programs run without DLLs beside them.
add_link_options(-static)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
add_library(ml_gcrypt INTERFACE)
target_include_directories(ml_gcrypt INTERFACE ${GCRYPT_INCLUDE_DIR})
# libgpg-error's socket streams need Winsock.
target_link_libraries(ml_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32)
add_library(ML::gcrypt ALIAS ml_gcrypt)

# nlohmann/json is headers only and the same for every target: take the build
# host's copy, exposing that one folder rather than the host's whole include tree.
find_path(ML_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(nlohmann_include ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${nlohmann_include})
file(CREATE_LINK ${ML_NLOHMANN_DIR}/nlohmann ${nlohmann_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${nlohmann_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest built for the target from Debian's sources.
if(NOT ML_FUZZ)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The licence notices of everything marrowlark-cli.exe links statically, as
# Debian ships them with the packages used (NAME=FILE); they go into the zip's
# licenses folder beside the program.
set(ML_WINDOWS_LICENSES
    gcc-runtime=/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright  # libstdc++, libgcc
    mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright                  # C runtime, winpthreads
    libgcrypt=/usr/share/doc/libgcrypt-mingw-w64-dev/copyright
    libgpg-error=/usr/share/doc/libgpg-error-mingw-w64-dev/copyright
    zlib=/usr/share/doc/libz-mingw-w64-dev/copyright
    nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright)
foreach(entry ${ML_WINDOWS_LICENSES})
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "licence notice ${file} is missing: its package is not installed")
  endif()
endforeach()
