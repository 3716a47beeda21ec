#pragma once
// Null-safe reading of DTE and record trees: a missing member, a value of
// another kind or a null all read as "nothing" instead of throwing.
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora::json_access {

inline const Json* member(const Json& value, std::string_view key) {
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// Strings as they are, other values in their compact JSON form, nothing as "".
inline std::string text_of(const Json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return std::string(value->as_string());
    return json_text::compact(*value);
}

inline std::string path_text(const Json& value, std::string_view first, std::string_view second) {
    const Json* block = member(value, first);
    return block ? text_of(member(*block, second)) : std::string();
}

// A list member, or a lone object standing for a list of one.
inline std::vector<const Json*> as_list(const Json* value) {
    std::vector<const Json*> out;
    if (!value) return out;
    if (value->is_array())
        for (const auto& entry : value->as_array()) out.push_back(&entry);
    else if (value->is_object())
        out.push_back(value);
    return out;
}

}  // namespace fiscora::json_access
