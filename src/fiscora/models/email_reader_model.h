#pragma once
// The factory of mail clients: one set of services (mail log, DTE cleaner,
// user model with the mail tables, security) shared by every client it builds.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fiscora/models/download_events.h"
#include "fiscora/models/email_account_config.h"
#include "fiscora/models/email_client_base.h"
#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class Session;
class TranslationsModel;
class DteCleanerModel;
class JsonReaderUserModel;
class SecurityModel;
class PdfTextReader;
class Logger;

class EmailReaderModel {
public:
    // Client key -> constructor. The mail client modules fill "imap",
    // "gmail_api" and "graph_api"; an empty constructor resolves to no client.
    static std::map<std::string, ClientConstructor>& CLIENT_MAP();

    static JsonObject default_dte_filters();

    // `logger` null: the factory's own SimpleLogger ("email_reader.log").
    EmailReaderModel(std::filesystem::path download_root, Session& session, TranslationsModel* translation_model,
                     JsonObject dte_filters = default_dte_filters(), std::vector<EmailAccountConfig> accounts = {},
                     JsonObject business_documents = {}, mail::MailSettings settings = {},
                     PdfTextReader* pdf_reader = nullptr, Logger* logger = nullptr);
    ~EmailReaderModel();
    EmailReaderModel(const EmailReaderModel&) = delete;
    EmailReaderModel& operator=(const EmailReaderModel&) = delete;

    std::vector<EmailAccountConfig>& accounts() { return accounts_; }

    // Empty (and "Cliente desconocido: <key>" on standard output) when the
    // configuration names no client. Construction errors reach the caller.
    std::unique_ptr<EmailClientBase> get_individual_email_client(const EmailAccountConfig& config);

    // Every account's job in turn; an error escaping one is logged and the next follows.
    void run_all(CancelFlag& modal_open, const DownloadSink& sink);

    // What each constructor gets; tests set the clock, sleeper, hider and whitelist here.
    ClientServices& services() { return services_; }

private:
    std::vector<EmailAccountConfig> accounts_;
    mail::MailSettings settings_;
    std::unique_ptr<Logger> own_logger_;
    std::unique_ptr<DteCleanerModel> cleaner_;
    std::unique_ptr<JsonReaderUserModel> users_;
    std::unique_ptr<SecurityModel> security_;
    ClientServices services_;
};

}  // namespace fiscora
