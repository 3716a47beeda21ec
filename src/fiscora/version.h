#pragma once
#include <array>
#include <string_view>

namespace fiscora {

// The program version, compared with releases and written into the text and version files.
inline constexpr std::string_view APP_VERSION = "1.1.0.0";
inline constexpr std::array<int, 4> APP_VERSION_INFO{1, 1, 0, 0};

}  // namespace fiscora
