# Every third-party dependency is a Debian package (scripts/debian-packages.txt).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url json)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
find_package(RapidJSON QUIET)
if(TAVRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # YARA's own compiler, used by tests only: the rule files that validation
  # accepts must also compile.
  pkg_check_modules(YARA REQUIRED IMPORTED_TARGET yara)
endif()
if(TAVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio/Beast are header-only; this target carries their defines so every
# user compiles them the same way.
add_library(tavrin_asio INTERFACE)
target_link_libraries(tavrin_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(tavrin_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
