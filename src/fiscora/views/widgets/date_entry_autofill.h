#pragma once
// The typing aid of date entries: completion while typing (slashes, leading
// zeros, the next part selected), the check when the field is left or a date
// is picked (an invalid text becomes the default date), and the day, month or
// year part selected on a click. The rules are date_entry_utils'.
#include <optional>

#include "fiscora/utils/date_entry_utils.h"

namespace fiscora {

class EnhancedDateEntry;

// Installs the aid on `entry` (replacing an earlier one) and checks its text
// once. The default is today when none is given. Returns the default date.
date_entry_utils::Date setup_date_entry_autofill(EnhancedDateEntry& entry,
                                                 std::optional<date_entry_utils::Date> default_date = std::nullopt);

// The entry's date when its text is a valid date, else the default (today
// when none is given); written back into the entry and returned.
date_entry_utils::Date coerce_date_entry_or_default(EnhancedDateEntry& entry,
                                                    std::optional<date_entry_utils::Date> default_date = std::nullopt);

}  // namespace fiscora
