/*
 * Holds the build's constants in one place; the preprocessor picks the architecture from the
 * compiler's target macros, so one definition of kArch is compiled, "unknown" for other targets.
 */
#pragma once
// Facts of this build.
#include <string_view>

namespace mvk::app {

inline constexpr std::string_view kProductName = "Maravelkin";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kAppIdentifier = "io.maravelkin.desktop";
inline constexpr int kSchemaVersion = 3;
inline constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace mvk::app
