/*
 * Turns the table of default DTE type selections into a JSON map, and gives a configuration's
 * client key, empty for a constructor.
 */
#include "fiscora/models/email_account_config.h"

#include "fiscora/models/dte_catalog_model.h"

namespace fiscora {

JsonObject default_dte_type_selection() {
    JsonObject out;
    for (const auto& entry : DTE_TYPES_DEFAULT_SELECTION) out[entry.code] = entry.selected;
    return out;
}

std::string EmailAccountConfig::client_key() const {
    if (const auto* key = std::get_if<std::string>(&client)) return *key;
    return {};
}

}  // namespace fiscora
