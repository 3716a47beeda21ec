#pragma once
// Recognises a server's INBOX and SENT folders across providers and languages.
// Every other folder keeps the name its server gives it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class TranslationsModel;

struct ProviderMailboxPatterns {
    std::string_view provider;
    std::vector<std::string_view> inbox;
    std::vector<std::string_view> sent;
};

// One folder of a LIST answer: its path on the server and the name it is known by.
struct MailboxPath {
    std::string path;
    std::string name;
    bool operator==(const MailboxPath&) const = default;
};

class MailboxNormalizerModel {
public:
    static constexpr std::string_view INBOX = "INBOX";
    static constexpr std::string_view SENT = "SENT";
    static constexpr std::string_view DEFAULT_MAILBOXES[] = {INBOX, SENT};
    static constexpr CodeEntry MAPPING_LANGUAGES_DEFAULT_MAILBOXES_EN_ES[] = {
        {"Bandeja de entrada", INBOX}, {"Bandeja de salida", SENT}, {"Sent", SENT}, {"Inbox", INBOX}};
    static const std::vector<ProviderMailboxPatterns>& PROVIDER_MAILBOX_PATTERNS();
    static constexpr CodeEntry IMAP_FLAGS_MAPPING[] = {{"\\Sent", SENT}, {"\\Inbox", INBOX}};
    static constexpr std::string_view EXCLUDED_FLAGS[] = {"\\Noselect", "\\All"};

    // The translation model is kept for the callers' sake and not used here.
    explicit MailboxNormalizerModel(std::string provider = "Other", const TranslationsModel* translation_model = nullptr);

    const std::string& provider() const { return provider_; }

    // "INBOX", "SENT", the name itself (with `return_original`) or nothing.
    std::optional<std::string> normalize_mailbox_name(std::string_view name, bool return_original = false) const;
    std::optional<std::string> get_normalized_mailbox_name(std::string_view name) const;

    // One line per LIST response, a literal folder name already rewritten as a
    // quoted string. Folders in LIST order, each mapped to its fixed name or its
    // path; \Noselect and \All folders are left out, a line that is not UTF-8 is
    // skipped with a note on standard output.
    std::vector<MailboxPath> find_mailbox_by_flags(const std::vector<std::string>& lines) const;

    // Server id -> display name gives display name -> {"server_id", "active": 0}.
    JsonObject process_server_mailboxes(const JsonObject& server_mailboxes) const;

    static bool is_default_mailbox(std::string_view name);

private:
    std::string provider_;
    [[maybe_unused]] const TranslationsModel* translation_model_;
};

}  // namespace fiscora
