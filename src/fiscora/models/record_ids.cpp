/*
 * Turns 128-bit ids into JSON numbers and back, with a plain 64-bit number where the id fits and
 * its exact decimal digits beyond that.
 */
#include "fiscora/models/record_ids.h"


namespace fiscora::record_ids {

Json to_json(const Uint128& id) {
    if (id.high() == 0) return Json(id.low());
    return *json_text::big_integer(id.to_string());
}

std::optional<Uint128> from_json(const Json& value) {
    if (value.is_uint64()) return Uint128::from_u64(value.get_uint64());
    if (value.is_int64()) {
        // Without this check the cast below would turn -1 into the id 18446744073709551615.
        if (value.get_int64() < 0) return std::nullopt;
        return Uint128::from_u64(static_cast<std::uint64_t>(value.get_int64()));
    }
    if (auto digits = json_text::big_integer_digits(value)) return Uint128::from_string(*digits);
    // Digits as text, as rows written by hand may hold them.
    if (value.is_string()) return Uint128::from_string(std::string_view(value.get_string()));
    return std::nullopt;
}

std::string joined_key(const Uint128& first, const Uint128& second) {
    // No padding or separator: 12 and 345 give "12345", 345 and 12 give "34512".
    return first.to_string() + second.to_string();
}

}  // namespace fiscora::record_ids
