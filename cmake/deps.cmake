# Third-party dependencies, all from Debian 12 packages (see scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
if(MVK_WITH_WINDOW)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
endif()
find_library(QRCODEGEN_LIB NAMES qrcodegencpp REQUIRED)
find_path(QRCODEGEN_INCLUDE NAMES qrcodegen.hpp PATH_SUFFIXES qrcodegen REQUIRED)

# Asio is used with C++20 coroutines; keep its headers out of most translation units.
# The non-template code of Asio and Beast is compiled once, into mvk_asio_impl, instead of inline
# in every unit that includes their headers: that took a fifth to nearly half of each such unit's
# compile time (the bridge 110 -> 87 s, a test of the core binary 89 -> 49 s). The definitions
# hold for every unit of the tree, so no unit has an inline copy of its own.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
set(_mvk_asio_definitions BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
add_library(mvk_asio_impl STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
set_target_properties(mvk_asio_impl PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(mvk_asio_impl PRIVATE ${_mvk_asio_definitions})
target_link_libraries(mvk_asio_impl PUBLIC Boost::boost Threads::Threads)
add_library(mvk_asio INTERFACE)
target_link_libraries(mvk_asio INTERFACE mvk_asio_impl)
target_compile_definitions(mvk_asio INTERFACE ${_mvk_asio_definitions})
