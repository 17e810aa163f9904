#pragma once

namespace orbika::platform {

// The operating system and processor architecture as the service knows them.
#if defined(_WIN32)
inline constexpr const char* kOsName = "windows";
#else
inline constexpr const char* kOsName = "linux";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArchName = "arm64";
#else
inline constexpr const char* kArchName = "amd64";
#endif

}  // namespace orbika::platform
