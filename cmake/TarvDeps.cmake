# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)  # the S3 chunk store speaks HTTP through libcurl
if(TARV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)  # extension packages are zip files

# BLAKE3: built from the official C sources that librust-blake3-dev installs, with the
# x86-64 assembly back ends; nothing of it is copied into this repository.
file(GLOB TARV_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT TARV_BLAKE3_DIRS)
list(POP_BACK TARV_BLAKE3_DIRS TARV_BLAKE3_DIR)
if(NOT EXISTS "${TARV_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (librust-blake3-dev)")
endif()
add_library(tarv_blake3 STATIC
  ${TARV_BLAKE3_DIR}/blake3.c
  ${TARV_BLAKE3_DIR}/blake3_dispatch.c
  ${TARV_BLAKE3_DIR}/blake3_portable.c
  ${TARV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TARV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TARV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TARV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tarv_blake3 SYSTEM PUBLIC ${TARV_BLAKE3_DIR})
set_target_properties(tarv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Hashing is pure computation that every test of files runs over all their bytes: -O2
# even in the debug build (the sanitizers stay on), so it is not what the suite waits for.
target_compile_options(tarv_blake3 PRIVATE -w -O2)

# Standalone Asio with coroutines, behind one precompiled header.
add_library(tarv_asio INTERFACE)
# ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio decides between aligned_alloc and operator new by a
# libstdc++ macro that is only set once some standard header came first, so two files
# could disagree and free with the wrong call. One choice everywhere.
target_compile_definitions(tarv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(tarv_asio INTERFACE Threads::Threads)

# wabt's interpreter (Debian `wabt`), for WebAssembly extensions; its headers need C++17,
# so only src/platform/wasm includes them.
find_package(wabt CONFIG REQUIRED)
find_program(TARV_WAT2WASM wat2wasm REQUIRED)
