#pragma once
// Members of a mail service's JSON answer, read without throwing: a missing
// member or one of another kind reads as nothing.
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/json_text.h"

namespace fiscora::mail_json {

inline const JsonObject* object_member(const JsonObject& object, std::string_view key) {
    const Json* value = object.if_contains(key);
    return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
}

inline std::optional<std::string> text_member(const JsonObject& object, std::string_view key) {
    const Json* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

inline const JsonArray* array_member(const JsonObject& object, std::string_view key) {
    const Json* value = object.if_contains(key);
    return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

}  // namespace fiscora::mail_json
