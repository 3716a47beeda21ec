/*
 * Builds one mail client per configured account and runs the accounts one after another, passing
 * every client the same sink and cancel flag. The constructor gathers the shared helpers into one
 * services bundle, which is copied and adjusted for each account before its client is made. A
 * client comes either from a constructor given in the account's configuration or from a table
 * looked up by name. An account that fails is logged and does not stop those after it.
 */
#include "fiscora/models/email_reader_model.h"

#include <iostream>

#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/generic_imap_client.h"
#include "fiscora/models/gmail_api_client.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/microsoft_graph_client.h"
#include "fiscora/models/mail_logger.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"

namespace fiscora {

// The table is a function-local static, built on first use and returned by mutable reference, so
// an entry added or replaced by a caller affects all later lookups in the process.
std::map<std::string, ClientConstructor>& EmailReaderModel::CLIENT_MAP() {
    static std::map<std::string, ClientConstructor> map{
        {"imap",
         [](const EmailAccountConfig& config, const ClientServices& services) -> std::unique_ptr<EmailClientBase> {
             return std::make_unique<GenericIMAPClient>(config, services);
         }},
        {"gmail_api",
         [](const EmailAccountConfig& config, const ClientServices& services) -> std::unique_ptr<EmailClientBase> {
             return std::make_unique<GmailAPIClient>(config, services);
         }},
        {"graph_api",
         [](const EmailAccountConfig& config, const ClientServices& services) -> std::unique_ptr<EmailClientBase> {
             return std::make_unique<MicrosoftGraphClient>(config, services);
         }},
    };
    return map;
}

JsonObject EmailReaderModel::default_dte_filters() {
    return JsonObject{{"include_test_environment", 0},
                      {"include_unsigned", 0},
                      {"include_without_reception_stamp", 0},
                      {"export_decrypted_downloads", 0},
                      {"enable_detailed_email_logs", 0}};
}

// The services bundle holds raw pointers. The cleaner, user reader, security model and settings
// belong to this object, so clients must not outlive it; the session, translations, PDF reader and
// any logger passed in must outlive it.
EmailReaderModel::EmailReaderModel(std::filesystem::path download_root, Session& session,
                                   TranslationsModel* translation_model, JsonObject dte_filters,
                                   std::vector<EmailAccountConfig> accounts, JsonObject business_documents,
                                   mail::MailSettings settings, PdfTextReader* pdf_reader, Logger* logger)
    : accounts_(std::move(accounts)), settings_(std::move(settings)) {
    // A fallback logger is owned here, so the logger pointer is non-null for run_all.
    if (logger == nullptr) {
        own_logger_ = std::make_unique<SimpleLogger>();
        logger = own_logger_.get();
    }
    cleaner_ = std::make_unique<DteCleanerModel>();
    users_ = std::make_unique<JsonReaderUserModel>(session, translation_model, true);
    security_ = std::make_unique<SecurityModel>();
    services_.download_root = std::move(download_root);
    services_.session = &session;
    services_.translation_model = translation_model;
    services_.dte_cleaner = cleaner_.get();
    services_.dte_filters = std::move(dte_filters);
    services_.json_reader_user_model = users_.get();
    services_.security = security_.get();
    services_.logger = logger;
    std::set<std::string> numbers;
    // Only the keys, the business numbers, are kept; the values are not used.
    for (const auto& item : business_documents) numbers.emplace(item.key());
    services_.business_documents_set = std::move(numbers);
    services_.settings = &settings_;
    services_.pdf_reader = pdf_reader;
}

EmailReaderModel::~EmailReaderModel() = default;

std::unique_ptr<EmailClientBase> EmailReaderModel::get_individual_email_client(const EmailAccountConfig& config) {
    ClientConstructor constructor;
    std::string key;
    // A constructor given directly bypasses the table. In that case key stays empty.
    if (const auto* given = std::get_if<ClientConstructor>(&config.client)) {
        constructor = *given;
    } else {
        key = std::get<std::string>(config.client);
        if (const auto it = CLIENT_MAP().find(key); it != CLIENT_MAP().end()) constructor = it->second;
    }
    // Reached for an unknown name or an empty constructor; the null result tells run_all to skip
    // the account.
    if (!constructor) {
        std::cout << "Cliente desconocido: " << key << std::endl;
        return nullptr;
    }
    // Working on a copy keeps one account's selected DTE types from carrying over to the next.
    ClientServices services = services_;
    services.dte_types_purchases_selected = config.dte_types_purchases_selected;
    services.dte_types_sales_selected = config.dte_types_sales_selected;
    return constructor(config, services);
}

void EmailReaderModel::run_all(CancelFlag& modal_open, const DownloadSink& sink) {
    for (const auto& config : accounts_) {
        // The try sits inside the loop and also covers building the client, so an exception ends
        // only the current account.
        try {
            auto client = get_individual_email_client(config);
            if (!client) continue;
            client->run(modal_open, sink);
        } catch (const std::exception& e) {
            services_.logger->error("Error processing " + UtilsModel::obfuscate_email(config.email_address) + ": " +
                                    e.what());
        }
    }
}

}  // namespace fiscora
