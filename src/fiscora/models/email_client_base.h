#pragma once
// One download job of one mail account. The mail clients derive from it and
// provide the connection, the mailbox walk and the listing; the base owns the
// job's lifecycle, the cancel rule, the date ranges of a mailbox, the month
// folder completion, the retry rule, mailbox repairs and the message pipeline.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fiscora/models/download_events.h"
#include "fiscora/models/email_account_config.h"
#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/mail_content_steps.h"
#include "fiscora/models/mail_logger.h"
#include "fiscora/models/mail_vocabulary.h"
#include "fiscora/models/mailbox_normalizer_model.h"
#include "fiscora/models/mime_message.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class Session;
class TranslationsModel;
class DteCleanerModel;
class JsonReaderUserModel;
class JsonReaderBusinessModel;
class SecurityModel;
class OAuth2Model;
class PdfTextReader;
class LinkExtractorAPIModel;

// What each client constructor gets from the factory.
struct ClientServices {
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Sleeper = std::function<void(std::chrono::duration<double>)>;
    using FolderHider = std::function<void(const std::filesystem::path&)>;
    // The community whitelist entries (tests); empty: the link-extractor client's.
    using WhitelistSource = std::function<JsonArray()>;

    std::filesystem::path download_root;
    Session* session = nullptr;
    TranslationsModel* translation_model = nullptr;
    DteCleanerModel* dte_cleaner = nullptr;
    JsonObject dte_filters;
    JsonReaderUserModel* json_reader_user_model = nullptr;
    SecurityModel* security = nullptr;
    Logger* logger = nullptr;
    std::size_t max_workers = 4;
    std::optional<std::set<std::string>> business_documents_set;
    std::optional<JsonObject> dte_types_purchases_selected;
    std::optional<JsonObject> dte_types_sales_selected;
    const mail::MailSettings* settings = nullptr;
    PdfTextReader* pdf_reader = nullptr;

    Clock clock;                // empty: the system clock
    Sleeper sleeper;            // empty: std::this_thread::sleep_for
    FolderHider hider;          // empty: platform::hide_email_folder
    WhitelistSource whitelist;  // empty: LinkExtractorAPIModel::instance().sync_whitelist()
    // Link reports of senders (tests); empty: the link-extractor client's, when it can be made.
    std::function<void(const std::string& domain, const std::string& sender, bool forwarded, bool success)>
        link_reporter;
};

struct ConnectOutcome {
    bool ok = false;
    std::string message;
};

// Local date-times; end excluded.
struct DateRange {
    std::chrono::local_seconds start;
    std::chrono::local_seconds end;
    bool operator==(const DateRange&) const = default;
};

// One message handed to the pipeline by a client.
struct PipelineMessage {
    std::string sender;      // address
    std::string date;        // "%Y-%m-%d %H:%M:%S"
    std::string message_id;
    std::string mailbox;
    std::vector<mail::NamedBytes> documents;
    std::vector<mail::NamedBytes> archives;
    std::vector<mail::BodyPart> body_parts;
    long long position = 0;
    std::string subject;     // masked
};

// A file in the pipeline, with where it came from.
struct PipelineFile {
    std::string name;
    std::string bytes;
    std::string origin = "email_attachment";
    JsonObject context;  // compressed_filename, external_link
};

// What the pipeline stores with each accepted DTE.
struct MessageData {
    std::string email_date;
    std::string email_sender;
    std::string subject;
};

// The records of one JSON or TXT file and the accepted DTE files to write.
struct JsonFileOutcome {
    std::vector<ImportResultRecord> records;
    std::vector<mail::NamedBytes> accepted;
};

struct ServerMailbox {
    std::string server_id;
    std::string name;
};

class EmailClientBase {
public:
    static constexpr int MAX_RETRIES = 3;
    static constexpr int RETRY_BASE_DELAY = 2;
    static constexpr int MAX_CONSECUTIVE_ERRORS = 10;
    static constexpr const char* FIRST_DOWNLOADS_TABLE = "_first_downloads";

    // std::invalid_argument for an OAuth2 account whose provider has no OAuth client.
    EmailClientBase(EmailAccountConfig account, const ClientServices& services);
    virtual ~EmailClientBase();
    EmailClientBase(const EmailClientBase&) = delete;
    EmailClientBase& operator=(const EmailClientBase&) = delete;

    // The job; call once. Events go to `sink` while `modal_open` is set and
    // the sink accepts them.
    void run(CancelFlag& modal_open, const DownloadSink& sink);

    // --- what each client provides ---
    virtual ConnectOutcome connect() = 0;
    // Returns when done or when `sink` refuses an event. Holds a StreamGuard.
    virtual void fetch_attachments(const DownloadSink& sink) = 0;
    virtual void disconnect() = 0;
    // Server id and display name, in the server's order.
    virtual std::vector<ServerMailbox> list_mailboxes() = 0;
    virtual bool _is_retryable_error(const std::exception& error) const = 0;

    // The client key of an account: "gmail_api", "graph_api" or "imap".
    static std::string get_email_client(std::string_view provider, std::string_view auth_type);

    // --- offered to the clients ---
    bool should_scan_links() const;
    bool is_finished() const;
    void set_cancellation_event(CancelFlag* flag) { cancel_ = flag; }

    // Runs `op` up to MAX_RETRIES times while its failures are transient.
    template <class Op>
    auto _retry_on_transient_error(Op&& op, std::string_view description) -> decltype(op());

    void _log_detailed_email_info(const std::function<std::string()>& message);
    void _log_detailed_email_error(const std::function<std::string()>& message, bool with_trace = false);
    void _persist_repaired_mailboxes();
    void _persist_deleted_mailboxes();

    static std::vector<std::string> list_year_dirs(const std::filesystem::path& folder);
    static std::vector<std::string> list_month_dirs(const std::filesystem::path& folder);
    static std::string decode_mime_header(std::string_view raw);
    // Document and archive attachments and text bodies of a MIME message, in walk order.
    static MessageParts _parse_imap_message(const MimeMessage& message) { return message.split(); }

    DateRange get_periods(const std::string& mailbox_key, const std::filesystem::path& email_folder,
                          const std::string& target,
                          const std::optional<std::vector<std::string>>& tree_item);
    DateRange period_one_year_ago_date() const;
    static std::string _set_google_query(std::chrono::local_seconds start, std::chrono::local_seconds end);
    // " after:<unix> before:<unix>" of a Gmail search, the same for its web and IMAP searches.
    static std::string _google_date_bounds(std::chrono::local_seconds start, std::chrono::local_seconds end);
    // Whether a sender address may go into a mail search: one with white
    // space, a control character, '"', '\\' or a parenthesis could change the query.
    static bool _is_query_safe_address(std::string_view address);
    void validate_sequence_months(const std::filesystem::path& email_folder);

    // Nothing when the path exists; else the content passes the job's file
    // writer and lands whole (temporary file renamed into place).
    void write_file(const std::filesystem::path& path, const std::string& content);

    void dte_file_writer(const std::vector<mail::NamedBytes>& files, const std::filesystem::path& month_folder);
    void error_file_writer(const std::filesystem::path& month_folder, const std::string& status,
                           const PipelineFile& file, const std::optional<std::string>& name = std::nullopt);

    // --- the message pipeline; each returns false when the sink refused an event ---
    bool _process_message_advanced(const PipelineMessage& message, const DownloadSink& sink);
    bool process_dtes(std::vector<PipelineFile> files, const MessageData& data, const std::string& year,
                      const std::string& month, const std::string& message_id, const std::string& mailbox,
                      long long position, const DownloadSink& sink);
    JsonFileOutcome _process_json_email(const PipelineFile& file, const MessageData& data,
                                        const std::filesystem::path& month_folder, const std::string& year,
                                        const std::string& month);
    std::optional<std::string> _search_dte_json_names_in_pdf(std::string_view pdf,
                                                             const std::vector<std::string>& names,
                                                             const std::string& file_name,
                                                             const std::string& message_id,
                                                             const std::string& mailbox);
    // The account folder; std::invalid_argument when the name is not one path component.
    static std::filesystem::path set_email_folder(const std::string& address, const std::string& email_encrypted,
                                                  const std::filesystem::path& download_folder,
                                                  const JsonObject& emails_dict, const SecurityModel& security);

    bool _sender_allows_links(std::string_view sender) const;
    bool _is_dte_type_downloadable(std::string_view type_tag, std::string_view direction) const;

    // Mail steps shared with the pipeline (archives, links); virtual so that a
    // test client can hand in links to a local peer, which extraction drops.
    virtual CompressedOutcome _extract_dtes_from_compressed(const std::string& filename, std::string_view bytes) {
        return steps_->_extract_dtes_from_compressed(filename, bytes);
    }
    virtual std::vector<std::string> _extract_links_from_email_body(const std::vector<mail::BodyPart>& parts) {
        return steps_->_extract_links_from_email_body(parts);
    }
    virtual LinkDownload _download_file_from_url(const std::string& link) { return steps_->_download_file_from_url(link); }

    const EmailAccountConfig& account() const { return account_; }
    std::chrono::local_seconds current_datetime() const { return current_datetime_; }
    bool first_download() const { return first_download_; }
    const JsonObject& mailboxes_syncronized() const { return mailboxes_syncronized_; }
    const JsonObject& advanced_extraction_senders() const { return _advanced_extraction_senders; }
    std::size_t written_json_count() const { return written_json_count_; }
    OAuth2Model* oauth2() const { return oauth2_.get(); }

protected:
    // Runs the persistence of repairs however a client's stream ends.
    class StreamGuard {
    public:
        explicit StreamGuard(EmailClientBase& client) : client_(client) {}
        ~StreamGuard();
        StreamGuard(const StreamGuard&) = delete;
        StreamGuard& operator=(const StreamGuard&) = delete;

    private:
        EmailClientBase& client_;
    };

    // An event the sink refused; a client's walk unwinds on it.
    struct SinkRefused {};
    static void emit(const DownloadSink& sink, const DownloadEvent& event) {
        if (!sink(event)) throw SinkRefused{};
    }
    // Counts one more failed message in a row; at the limit the mailbox's
    // abort is reported and true answered (the walk leaves the mailbox).
    static bool too_many_errors(int& consecutive, const DownloadSink& sink, const std::string& mailbox) {
        if (++consecutive < MAX_CONSECUTIVE_ERRORS) return false;
        emit(sink, ErrorEvent{"Too many consecutive errors, aborting mailbox", mailbox});
        return true;
    }
    // The pipeline for one message; its failure is logged and reported to the
    // sink. SinkRefused when the sink refused an event.
    void _pipeline_or_report(const PipelineMessage& message, const DownloadSink& sink);
    // The job's clock, in whole seconds since the epoch.
    std::int64_t now_seconds() const;
    // What a stored mailbox name and a server's are compared by.
    static std::string trimmed_upper(std::string_view text);
    std::string mailbox_match_key(const std::string& name) const;
    // The mailbox is gone from the server: it leaves the selection when the job ends.
    void _note_deleted_mailbox(const std::string& name);
    void _mailbox_not_on_server(const std::string& name);
    void _update_mailbox_sync_status(const std::string& name);
    // The server's mailboxes, listed once per job for the repairs (`what`
    // names them in the log); false, logged, when there are none.
    bool _server_mailboxes_listed(const std::function<std::vector<ServerMailbox>()>& lister, std::string_view what,
                                  const std::string& name);

    void sleep_for(std::chrono::duration<double> wait) const;
    std::string translated_text(std::string_view key, std::string_view fallback) const;
    std::chrono::local_seconds local_now() const;
    // Counts a written ".json" (the pipeline's writers).
    void count_written(const std::filesystem::path& path);

    EmailAccountConfig account_;
    ClientServices services_;
    Logger* logger = nullptr;
    MailboxNormalizerModel mailbox_normalizer;

    bool export_decrypted_downloads = false;
    bool include_test_environment = false;
    bool include_unsigned = false;
    bool include_without_reception_stamp = false;
    bool enable_detailed_email_logs = false;
    JsonObject dte_types_purchases_selected;
    JsonObject dte_types_sales_selected;
    std::set<std::string> business_documents_set;
    std::size_t max_workers = 4;

    JsonObject _advanced_extraction_senders;
    bool _has_any_advanced_extraction = false;
    std::set<std::string> _disabled_suggestions;
    std::set<std::string> _inactive_senders;
    JsonObject mailboxes_syncronized_;

    bool connected = false;
    bool connect_ok_ = false;
    std::size_t written_json_count_ = 0;
    // Normalised mailbox name -> server id found in this job.
    JsonObject _repaired_mailboxes;
    std::vector<std::string> _deleted_mailboxes;
    std::optional<std::vector<ServerMailbox>> _server_mailboxes_cache;
    bool first_download_ = false;

    std::string text_not_belong_;
    std::string text_type_inactive_;
    std::string text_sales_;
    std::string text_purchases_;
    std::string text_event_unsupported_;

private:
    std::string first_download_key() const;
    void mark_first_download_completed();
    void merge_whitelist();
    void close_job(bool refused);
    // A change to the account's stored mailboxes; `write` gives the line to log.
    void write_business_mailboxes(
        const std::function<std::string(JsonReaderBusinessModel&, const std::string& masked)>& write,
        std::string_view failure);

    std::unique_ptr<MailContentSteps> steps_;
    std::unique_ptr<mail::MailSettings> own_settings_;
    std::unique_ptr<OAuth2Model> oauth2_;
    CancelFlag* cancel_ = nullptr;
    std::chrono::system_clock::time_point started_;
    std::chrono::local_seconds current_datetime_{};
};

template <class Op>
auto EmailClientBase::_retry_on_transient_error(Op&& op, std::string_view description) -> decltype(op()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return op();
        } catch (const std::exception& error) {
            if (attempt >= MAX_RETRIES || !_is_retryable_error(error)) throw;
            const double wait = RETRY_BASE_DELAY * std::pow(2.0, attempt - 1);
            if (logger)
                logger->warning("[Retry] " + std::string(description) + " failed (attempt " + std::to_string(attempt) +
                                "/" + std::to_string(MAX_RETRIES) + "): " + error.what() + ". Waiting " +
                                std::to_string(static_cast<int>(wait)) + "s");
            sleep_for(std::chrono::duration<double>(wait));
        }
    }
}

}  // namespace fiscora
