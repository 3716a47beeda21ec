#pragma once
// Record ids inside stored rows (match rows, mailbox table rows) and the
// joined keys made of two ids' digits.
#include <optional>
#include <string>
#include <string_view>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora::record_ids {

// The id as a JSON value for a stored row: a whole number, beyond 64 bits
// kept digit for digit (json_text::big_integer).
Json to_json(const Uint128& id);
// The id of a stored value: a whole number (of any length) or its decimal
// digits as text; nothing otherwise.
std::optional<Uint128> from_json(const Json& value);
// The decimal digits of `first` followed by those of `second`: the key of a match row.
std::string joined_key(const Uint128& first, const Uint128& second);

}  // namespace fiscora::record_ids
