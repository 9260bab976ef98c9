# Every dependency is a Debian package (scripts/deps.sh installs them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Threads REQUIRED)
if(QUINTAROS_TESTS AND NOT QUINTAROS_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(QUINTAROS_BENCH AND NOT QUINTAROS_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# The official BLAKE3 C sources as shipped by librust-blake3-dev, built with their
# SIMD assembly; the dispatcher picks the widest path the processor has at run time.
file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_DIR)
if(NOT BLAKE3_DIR OR NOT EXISTS ${BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run make deps (librust-blake3-dev)")
endif()
set(BLAKE3_SOURCES ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND BLAKE3_SOURCES
    ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(BLAKE3_PORTABLE_ONLY ON)
endif()
add_library(quintaros_blake3 STATIC ${BLAKE3_SOURCES})
target_include_directories(quintaros_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(quintaros_blake3 PROPERTIES C_STANDARD 99)
target_compile_options(quintaros_blake3 PRIVATE -w)
if(BLAKE3_PORTABLE_ONLY)
  target_compile_definitions(quintaros_blake3 PUBLIC BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
