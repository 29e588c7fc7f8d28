// The separator at which the library splits a path into its directory and its base name.
// Windows paths use the backslash; the POSIX build uses its native '/' in the same role, and a
// backslash there is an ordinary character of a file name.
#pragma once

namespace pelto::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr wchar_t kWidePathSeparator = L'\\';
#else
inline constexpr char kPathSeparator = '/';
inline constexpr wchar_t kWidePathSeparator = L'/';
#endif

}  // namespace pelto::platform
