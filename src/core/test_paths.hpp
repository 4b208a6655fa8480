#pragma once
// Test support: where the tests find this checkout's sources and its build tree. The two paths are
// compiled into one generated object of the build tree (mvk_test_paths), not into every test
// source, so that test sources compile the same in every checkout and share compiler-cache
// entries. ctest puts the same paths into the environment of each test.
namespace mvk::core::testing {
const char* source_dir();
const char* binary_dir();
}  // namespace mvk::core::testing

#define MVK_SOURCE_DIR (::mvk::core::testing::source_dir())
#define MVK_BINARY_DIR (::mvk::core::testing::binary_dir())
