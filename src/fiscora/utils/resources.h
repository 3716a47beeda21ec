#pragma once
// Data files compiled into the program (everything in src/fiscora/resources/).
#include <optional>
#include <string_view>

namespace fiscora::resources {

// The bytes of the embedded file `name` ("catalogue.json"), or nothing.
std::optional<std::string_view> get(std::string_view name);

}  // namespace fiscora::resources
