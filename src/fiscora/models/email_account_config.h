#pragma once
// The download configuration of one mail account, built by the import window
// and the business settings window and handed to the client made from it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class EmailClientBase;
struct ClientServices;
struct EmailAccountConfig;

// Builds a mail client for a configuration from the factory's services.
using ClientConstructor =
    std::function<std::unique_ptr<EmailClientBase>(const EmailAccountConfig&, const ClientServices&)>;

// A fresh copy of the default DTE type selection (every type at 1).
JsonObject default_dte_type_selection();

struct EmailAccountConfig {
    std::string email_address;
    std::string email_folder;
    std::string provider;
    // A client key ("imap", "gmail_api", "graph_api") or the constructor itself.
    std::variant<std::string, ClientConstructor> client;
    std::string server;
    int port = 993;
    std::string security_type = "SSL";
    std::string target;
    std::optional<std::vector<std::string>> item_treeview_email_selected;
    std::optional<std::chrono::local_seconds> start_date;
    std::optional<std::chrono::local_seconds> end_date;
    std::string auth_type = "App Password";
    std::optional<std::string> app_password;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;
    std::optional<Uint128> business_id;
    JsonObject mailboxes_selected;
    JsonObject extra;
    JsonObject dte_types_purchases_selected = default_dte_type_selection();
    JsonObject dte_types_sales_selected = default_dte_type_selection();
    JsonObject advanced_extraction_senders;
    std::vector<std::string> suggested_senders;
    std::vector<std::string> disabled_suggestions;
    std::vector<std::string> inactive_senders;

    // The key of `client` when it is a key, else empty.
    std::string client_key() const;
};

}  // namespace fiscora
