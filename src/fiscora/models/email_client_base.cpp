/*
 * Runs one mail download job for an account around connect, fetch_attachments and disconnect,
 * which do the mail work. The constructor gathers filters, sender rules, sync marks, the
 * first-download mark and the OAuth client; run then connects, passes events to the caller's sink,
 * closes the job and reports the time taken. The year and month folders under the email folder act
 * as memory between jobs: get_periods reads them to choose the date range, and
 * validate_sequence_months fills their gaps at the end. Mailbox repairs are collected during the
 * walk and written to the business when a StreamGuard goes out of scope.
 */
#include "fiscora/models/email_client_base.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QString>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_user_model.h"
#include "fiscora/models/link_extractor_api_model.h"
#include "fiscora/models/oauth2_model.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/file_manager.h"
#include "fiscora/utils/local_time.h"
#include "fiscora/utils/text_utils.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace fiscora {

namespace {

// Reads a setting that may be stored as a boolean or a number: true and any non-zero number count
// as on. A missing key, null, a string, an array or an object counts as off.
bool flag_on(const JsonObject& map, std::string_view key) {
    const Json* value = map.if_contains(key);
    if (value == nullptr) return false;
    if (value->is_bool()) return value->get_bool();
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    if (value->is_double()) return value->get_double() != 0;
    return false;
}

local_seconds first_of_month(int y, unsigned m) { return local_days{year(y) / month(m) / 1}; }

// December has to roll into the next year: (2024, 12) gives 2025-01-01, while (2024, 3) gives
// 2024-04-01. The result serves as the exclusive end of a month.
local_seconds first_of_next_month(int y, unsigned m) {
    return m == 12 ? first_of_month(y + 1, 1) : first_of_month(y, m + 1);
}

std::string day_text(local_seconds when) {
    const year_month_day ymd{floor<days>(when)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Lists the names of the direct subfolders that pass the filter. A folder that is missing or can't
// be opened gives an empty list, and an entry whose type can't be read is skipped. The order is
// whatever the file system returns, so callers must sort or take the minimum and maximum.
std::vector<std::string> sub_dirs(const fs::path& folder, bool (*accept)(std::string_view)) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        std::error_code type_ec;
        if (!entry.is_directory(type_ec)) continue;
        const std::string name = entry.path().filename().string();
        if (accept(name)) out.push_back(name);
    }
    return out;
}

bool is_month_name(std::string_view name) {
    return std::find(std::begin(mail::MONTHS), std::end(mail::MONTHS), name) != std::end(mail::MONTHS);
}

bool is_year_name(std::string_view name) { return mail::is_year_folder_name(name); }

// Sets each type to 1 whatever its default in the table, unlike default_dte_type_selection, which
// copies the table's own value.
JsonObject every_type_selected() {
    JsonObject out;
    for (const auto& entry : DTE_TYPES_DEFAULT_SELECTION) out[entry.code] = 1;
    return out;
}

// The fallback is used both without a translations model and when the translation comes back
// empty, so the result is empty only if the fallback is.
std::string translated(TranslationsModel* texts, std::string_view key, std::string_view fallback) {
    if (texts == nullptr) return std::string(fallback);
    std::string out = texts->get_translation(key, {}, fallback);
    return out.empty() ? std::string(fallback) : out;
}

}  // namespace

// Can throw: an OAuth2 account whose provider has no usable client entry ends the construction
// with std::invalid_argument. Problems with the whitelist, the sync marks or the first-download
// mark are only logged, and the job goes on with defaults. mailbox_normalizer is built from
// account_, so account_ has to be declared before it in the class.
EmailClientBase::EmailClientBase(EmailAccountConfig account, const ClientServices& services)
    : account_(std::move(account)),
      services_(services),
      logger(services.logger),
      mailbox_normalizer(account_.provider.empty() ? "Other" : account_.provider, services.translation_model) {
    // 1. services, "now"
    started_ = services_.clock ? services_.clock() : system_clock::now();
    // The job's "today" is fixed here once. Periods and month folders are all worked out from this
    // value, so a job that runs past midnight keeps one consistent date.
    current_datetime_ = to_local_seconds(floor<seconds>(started_));

    // 2. filters, selections, extractors, sender rules
    const JsonObject& filters = services_.dte_filters;
    export_decrypted_downloads = flag_on(filters, "export_decrypted_downloads");
    include_test_environment = flag_on(filters, "include_test_environment");
    include_unsigned = flag_on(filters, "include_unsigned");
    include_without_reception_stamp = flag_on(filters, "include_without_reception_stamp");
    enable_detailed_email_logs = flag_on(filters, "enable_detailed_email_logs");
    // A selection that is absent or empty means every type, not none. To switch types off, the map
    // has to hold at least one entry.
    const auto selection = [](const std::optional<JsonObject>& given) {
        return given && !given->empty() ? *given : every_type_selected();
    };
    dte_types_purchases_selected = selection(services_.dte_types_purchases_selected);
    dte_types_sales_selected = selection(services_.dte_types_sales_selected);
    if (services_.business_documents_set) business_documents_set = *services_.business_documents_set;
    max_workers = services_.max_workers;
    // Without settings from the caller the object owns a default set, and services_.settings
    // points into it. This has to happen before the steps and the OAuth options below, which both
    // dereference the pointer.
    if (services_.settings == nullptr) {
        own_settings_ = std::make_unique<mail::MailSettings>();
        services_.settings = own_settings_.get();
    }
    // steps_ stays null when there is no logger, because MailContentSteps needs a reference to
    // one.
    if (logger != nullptr) {
        steps_ = std::make_unique<MailContentSteps>(*logger, *services_.settings);
        steps_->detailed_logs = enable_detailed_email_logs;
    }
    // The account's own rules go in first; merge_whitelist only adds addresses that are not there
    // yet, so the order decides who wins.
    _advanced_extraction_senders = account_.advanced_extraction_senders;

    // 3. community whitelist; the job goes on with its own rules on any failure
    merge_whitelist();

    // 4.
    _has_any_advanced_extraction = !_advanced_extraction_senders.empty();
    // Both sets hold lower-case addresses, so a lookup has to lower-case its address as well.
    for (const auto& s : account_.disabled_suggestions) _disabled_suggestions.insert(text_utils::ascii_lower(s));
    for (const auto& s : account_.inactive_senders) _inactive_senders.insert(text_utils::ascii_lower(s));

    // 5. Snapshot only: marking here would leave a failed job's unread
    // mailboxes marked; the clients mark each mailbox after walking it.
    if (services_.json_reader_user_model != nullptr) {
        try {
            mailboxes_syncronized_ = services_.json_reader_user_model->update_mailbox_sync_status({}, account_.email_address);
        } catch (const std::exception& e) {
            if (logger) logger->error(std::string("Error reading mailbox sync status: ") + e.what());
        }
    }

    // 7. first-download mark
    first_download_ = true;
    // The mark is looked up by business and address. If the table can't be read, first_download_
    // stays true, so the job treats itself as a first download and also scans links.
    if (services_.json_reader_user_model != nullptr) {
        try {
            const JsonObject table = services_.json_reader_user_model->get_decrypted_email_tables(FIRST_DOWNLOADS_TABLE);
            first_download_ = !table.contains(first_download_key());
        } catch (const std::exception& e) {
            if (logger) logger->error(std::string("Error reading first download marks: ") + e.what());
        }
    }

    // 8. OAuth client of the provider
    if (account_.auth_type == "OAuth2" && services_.session != nullptr) {
        // The provider's entry must be an object with a client_id, or the constructor throws. The
        // secret is optional: when it is missing or not a string, the OAuth client is built
        // without one.
        const Json& clients = services_.session->OAUTH2_CLIENTS;
        const Json* entry = clients.is_object() ? clients.as_object().if_contains(account_.provider) : nullptr;
        if (entry == nullptr || !entry->is_object() || !entry->as_object().contains("client_id"))
            throw std::invalid_argument("No OAuth client configured for provider " + account_.provider);
        const JsonObject& client = entry->as_object();
        std::optional<std::string> secret;
        if (const Json* s = client.if_contains("client_secret"); s != nullptr && s->is_string())
            secret = std::string(s->get_string());
        oauth2_ = std::make_unique<OAuth2Model>(*services_.session, std::string(client.at("client_id").as_string()),
                                                secret, services_.translation_model,
                                                OAuth2Model::Options::from(*services_.settings));
    }

    // 9. texts
    TranslationsModel* texts = services_.translation_model;
    // These texts are looked up once per job instead of once per message. The names in braces are
    // left in place here, to be filled in later.
    text_not_belong_ = translated(texts, "dte_not_belong_to_contributor_description",
                                  "El DTE {codigo_generacion} fue omitido porque los documentos de identidad de la "
                                  "empresa no coinciden con los registrados en el DTE.");
    text_type_inactive_ = translated(texts, "dte_type_inactive_skip",
                                     "Se omitió el DTE {codigo_generacion} porque el tipo {dte_type} está "
                                     "desactivado para {document_direction}");
    text_sales_ = text_utils::ascii_upper(translated(texts, "sales", "Ventas"));
    text_purchases_ = text_utils::ascii_upper(translated(texts, "purchases", "Compras"));
    text_event_unsupported_ =
        translated(texts, "dte_event_unsupported_msg", "Tipo de evento {tipo_evento} no soportado actualmente");
}

EmailClientBase::~EmailClientBase() = default;

// Adds the community's senders to the account's rules. The list comes from the services' own
// source if one is set, else from the link extractor. An empty list changes nothing, and whatever
// is thrown ends in a warning, so the constructor carries on with the rules gathered so far.
void EmailClientBase::merge_whitelist() {
    try {
        const JsonArray entries =
            services_.whitelist ? services_.whitelist() : LinkExtractorAPIModel::instance().sync_whitelist(false);
        if (entries.empty()) return;
        if (services_.json_reader_user_model != nullptr && services_.session != nullptr &&
            services_.session->user_id)
            services_.json_reader_user_model->sync_email_accounts_with_whitelist(*services_.session->user_id, entries);
        for (const Json& entry : entries) {
            if (!entry.is_object()) continue;
            const Json* sender = entry.as_object().if_contains("sender_email");
            if (sender == nullptr || !sender->is_string()) continue;
            const std::string address = text_utils::ascii_lower(std::string_view(sender->get_string()));
            // An address that already has a rule keeps it, even if that rule forbids links. Only
            // new addresses get the community rule, which allows external links but not
            // attachments.
            if (address.empty() || _advanced_extraction_senders.contains(address)) continue;
            _advanced_extraction_senders[address] = JsonObject{
                {"active", true}, {"external_links", true}, {"attachments", false}, {"source", "community_whitelist"}};
        }
    } catch (const std::exception& e) {
        if (logger) logger->warning(std::string("Failed to sync Link Extractor Whitelist: ") + e.what());
    } catch (...) {
        if (logger) logger->warning("Failed to sync Link Extractor Whitelist: unknown error");
    }
}

// Joins business and lower-cased address and turns the text into a number. One address used by two
// businesses therefore has two marks, and a different spelling in capitals still finds the same
// one. Without a business the text starts with the colon.
std::string EmailClientBase::first_download_key() const {
    const std::string business = account_.business_id ? account_.business_id->to_string() : std::string();
    return UtilsModel::string_to_uuid_int(business + ":" + text_utils::ascii_lower(account_.email_address)).to_string();
}

// Reads the whole table, adds one entry and writes it back, so the marks of other accounts are
// kept. first_download_ is cleared only after the write went through; after a failure the mark is
// missing and the next job counts as a first download again.
void EmailClientBase::mark_first_download_completed() {
    if (services_.json_reader_user_model == nullptr) return;
    try {
        JsonObject table = services_.json_reader_user_model->get_decrypted_email_tables(FIRST_DOWNLOADS_TABLE);
        table[first_download_key()] = JsonObject{{"completed", true}};
        services_.json_reader_user_model->encrypt_email_tables(table, FIRST_DOWNLOADS_TABLE);
        first_download_ = false;
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error marking first download: ") + e.what());
    }
}

// Only Google and Microsoft with OAuth2 have their own client. Any other combination falls back to
// IMAP, including OAuth2 with another provider and Google with an app password.
std::string EmailClientBase::get_email_client(std::string_view provider, std::string_view auth_type) {
    if (auth_type == "OAuth2" && provider == "Google") return "gmail_api";
    if (auth_type == "OAuth2" && provider == "Microsoft") return "graph_api";
    return "imap";
}

// Links are scanned on the first download, on a resync, or when the account's extra map forces it.
// first_download_ keeps its value during the fetch, since close_job changes it only afterwards.
bool EmailClientBase::should_scan_links() const {
    return first_download_ || account_.target == "resync" || flag_on(account_.extra, "force_link_scan");
}

// The flag works the opposite way to a usual cancel flag: set means the job may go on, cleared
// means stop. Without a flag the job counts as finished.
bool EmailClientBase::is_finished() const { return cancel_ == nullptr || !cancel_->is_set(); }

// Drives the whole job. If connect reports a failure, the sink gets one ErrorEvent and nothing
// else runs, not even close_job. Otherwise the order is fetch, close, month folders,
// FinishedEvent, and the last two are left out when the sink refused an event or the job was
// stopped.
void EmailClientBase::run(CancelFlag& modal_open, const DownloadSink& sink) {
    // A connect that throws is the caller's to report (the factory logs it).
    const ConnectOutcome outcome = connect();
    if (!outcome.ok) {
        sink(ErrorEvent{outcome.message, std::nullopt, true});
        return;
    }
    // is_finished answers true while cancel_ is null, and pass_on would then drop every event, so
    // the flag has to be in place before the fetch starts.
    set_cancellation_event(&modal_open);
    connected = true;
    connect_ok_ = true;
    if (services_.json_reader_user_model != nullptr && services_.session != nullptr && services_.session->user_id) {
        try {
            services_.json_reader_user_model->make_match_user_email(account_.email_address, *services_.session->user_id);
        } catch (const std::exception& e) {
            if (logger) logger->error(std::string("Error linking user and address: ") + e.what());
        }
    }

    bool refused = false;
    // Wraps the caller's sink and remembers a refusal: once it has answered false, no further
    // event reaches it, even if the fetching code keeps sending. A stopped job also gets false,
    // but without setting refused.
    const DownloadSink pass_on = [&](const DownloadEvent& event) {
        if (refused || is_finished()) return false;
        if (!sink(event)) {
            refused = true;
            return false;
        }
        return true;
    };
    // Nothing thrown by the fetch leaves run, so close_job is reached on every path from here. An
    // error that ends the fetch early is logged, and the job may still end with a FinishedEvent.
    try {
        fetch_attachments(pass_on);
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error during email processing: ") + e.what(), true);
    } catch (...) {
        if (logger) logger->error("Error during email processing: unknown error", true);
    }
    close_job(refused);
    if (refused || is_finished()) return;
    validate_sequence_months(account_.email_folder);
    const double elapsed =
        duration<double>((services_.clock ? services_.clock() : system_clock::now()) - started_).count();
    // Splits the seconds into whole minutes and a rest: 125.5 s gives 2 minutes and 5.5, shown as
    // "2m 5.50s".
    const long long whole_minutes = static_cast<long long>(elapsed / 60.0);
    const double rest = elapsed - static_cast<double>(whole_minutes) * 60.0;
    sink(FinishedEvent{fmt::format("{}: {}m {:.2f}s",
                                   translated(services_.translation_model, "execution_time", "Tiempo de Ejecución"),
                                   whole_minutes, rest)});
}

// Cleans up after each job that connected. A failing disconnect is only logged, because the
// first-download mark and the hiding of the folder still have to follow.
void EmailClientBase::close_job(bool /*refused*/) {
    try {
        disconnect();
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error disconnecting: ") + e.what());
    }
    // The mark needs at least one newly written JSON file. A first job that found nothing leaves
    // it unset, so the next job scans links again.
    if (connect_ok_ && first_download_ && written_json_count_ > 0) mark_first_download_completed();
    connected = false;
    // The folder is hidden only when the files in it are encrypted; with decrypted export on, the
    // user is meant to find them.
    if (!export_decrypted_downloads && !account_.email_folder.empty()) {
        try {
            if (services_.hider)
                services_.hider(account_.email_folder);
            else
                platform::hide_email_folder(account_.email_folder);
        } catch (const std::exception& e) {
            if (logger) logger->warning(std::string("Error hiding email folder: ") + e.what());
        }
    }
}

// Runs on every way out of the guarded scope, exceptions included, so ids repaired and mailboxes
// found missing before a walk broke off are still saved.
EmailClientBase::StreamGuard::~StreamGuard() {
    if (!client_._repaired_mailboxes.empty()) client_._persist_repaired_mailboxes();
    if (!client_._deleted_mailboxes.empty()) client_._persist_deleted_mailboxes();
}

// Takes a function instead of a text, so the message is not even built while detailed logs are
// off.
void EmailClientBase::_log_detailed_email_info(const std::function<std::string()>& message) {
    if (enable_detailed_email_logs && logger) logger->info(message());
}

void EmailClientBase::_log_detailed_email_error(const std::function<std::string()>& message, bool with_trace) {
    if (enable_detailed_email_logs && logger) logger->error(message(), with_trace);
}

// The lambda dereferences business_id without a check of its own; write_business_mailboxes calls
// it only after making sure the id is there.
void EmailClientBase::_persist_repaired_mailboxes() {
    if (_repaired_mailboxes.empty()) return;
    write_business_mailboxes(
        [this](JsonReaderBusinessModel& businesses, const std::string& masked) {
            businesses.update_email_mailbox_server_ids(*account_.business_id, account_.email_address,
                                                       _repaired_mailboxes);
            return fmt::format("[Mailbox Auto-Repair] Updated {} mailbox id(s) for {}: {}", _repaired_mailboxes.size(),
                               masked, json_text::compact(_repaired_mailboxes));
        },
        "Error updating mailbox ids");
}

void EmailClientBase::_persist_deleted_mailboxes() {
    if (_deleted_mailboxes.empty()) return;
    write_business_mailboxes(
        [this](JsonReaderBusinessModel& businesses, const std::string& masked) {
            businesses.delete_email_mailboxes(*account_.business_id, account_.email_address, _deleted_mailboxes);
            return fmt::format("[Mailbox Auto-Repair] Removed {} vanished mailbox(es) for {}: {}",
                               _deleted_mailboxes.size(), masked, fmt::join(_deleted_mailboxes, ", "));
        },
        "Error removing mailboxes");
}

// Shared frame for both mailbox updates: it checks business and session, opens the business store,
// runs the given write and logs the text it returns. The write must return its success message and
// report trouble by throwing. An unknown business or account is only a warning, other exceptions
// are errors, and neither stops the job. The prefix of each log line uses the masked address.
void EmailClientBase::write_business_mailboxes(
    const std::function<std::string(JsonReaderBusinessModel&, const std::string& masked)>& write,
    std::string_view failure) {
    const std::string masked = UtilsModel::obfuscate_email(account_.email_address);
    try {
        if (!account_.business_id || services_.session == nullptr) {
            if (logger) logger->warning(fmt::format("[Mailbox Auto-Repair] Business not found for {}", masked));
            return;
        }
        JsonReaderBusinessModel businesses(*services_.session, services_.translation_model);
        const std::string done = write(businesses, masked);
        if (logger) logger->info(done);
    } catch (const BusinessNotFoundError& e) {
        if (logger) logger->warning(fmt::format("[Mailbox Auto-Repair] Business or account not found for {}: {}", masked, e.what()));
    } catch (const std::exception& e) {
        if (logger) logger->error(fmt::format("[Mailbox Auto-Repair] {} for {}: {}", failure, masked, e.what()));
    }
}

std::vector<std::string> EmailClientBase::list_year_dirs(const fs::path& folder) {
    return sub_dirs(folder, &is_year_name);
}

std::vector<std::string> EmailClientBase::list_month_dirs(const fs::path& folder) {
    return sub_dirs(folder, &is_month_name);
}

// A sleeper from the services replaces the real pause, so waits can be shortened or observed
// without blocking the thread.
void EmailClientBase::sleep_for(duration<double> wait) const {
    if (services_.sleeper)
        services_.sleeper(wait);
    else
        std::this_thread::sleep_for(wait);
}

std::string EmailClientBase::translated_text(std::string_view key, std::string_view fallback) const {
    return translated(services_.translation_model, key, fallback);
}

// Returns the local time at which the job was created, not the current time; now_seconds reads the
// clock anew.
local_seconds EmailClientBase::local_now() const { return current_datetime_; }

// Writes a document once: a path that already exists is left as it is and not counted. The content
// is encrypted unless decrypted export is on or there is no security service. A failed encryption
// or write throws, so the caller must be ready for exceptions.
void EmailClientBase::write_file(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::exists(path, ec)) return;
    std::string out;
    if (export_decrypted_downloads || services_.security == nullptr) {
        out = content;
    } else {
        const auto blob = services_.security->encrypt_file(path, Bytes(content.begin(), content.end()));
        if (!blob) throw std::runtime_error("Could not encrypt " + path.filename().string());
        out.assign(blob->begin(), blob->end());
    }
    // The data goes to a ".part" file first and gets its final name only when complete. Otherwise
    // a broken write would leave a partial file that the existence check above takes for finished
    // on the next run.
    fs::path temporary = path;
    temporary += ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        // Closing flushes the buffer, so an error such as a full disk may show only now. That is
        // why the stream is tested after the close.
        file.close();
        if (!file) {
            fs::remove(temporary, ec);
            throw std::runtime_error("Could not write " + path.filename().string());
        }
    }
    fs::rename(temporary, path);
    count_written(path);
}

// Counts JSON files only; close_job uses the number to decide whether the first download is done.
void EmailClientBase::count_written(const fs::path& path) {
    if (path.extension() == ".json") ++written_json_count_;
}

// Covers one year back up to and including today, with tomorrow's midnight as the exclusive end.
// The day may not exist a year earlier: 2024-02-29 would give 2023-02-29, which becomes
// 2023-02-28, and the range ends at 2024-03-01.
DateRange EmailClientBase::period_one_year_ago_date() const {
    const local_days today = floor<days>(current_datetime_);
    const year_month_day ymd{today};
    year_month_day back{ymd.year() - years(1), ymd.month(), ymd.day()};
    if (!back.ok()) back = year_month_day{back.year() / back.month() / last};
    return {local_days{back}, today + days(1)};
}

// Chooses the date range for one mailbox, with the first match winning: the account's custom
// range, the full year for a resync or a mailbox not yet synced, the range of the selected
// folders, else from the newest month on. It also has side effects: it creates the email folder
// and may reset the sync marks.
DateRange EmailClientBase::get_periods(const std::string& mailbox_key, const fs::path& email_folder,
                                       const std::string& target,
                                       const std::optional<std::vector<std::string>>& tree_item) {
    std::error_code ec;
    if (!email_folder.empty()) fs::create_directories(email_folder, ec);

    // Both days of a custom range are included, so the end moves one day on: 1 to 31 March becomes
    // 1 March to 1 April. This range is not limited to the last year. If the start lies after the
    // end, the dates are ignored.
    if (account_.start_date && account_.end_date && *account_.start_date <= *account_.end_date) {
        const local_days start = floor<days>(*account_.start_date);
        const local_days end = floor<days>(*account_.end_date) + days(1);
        if (logger)
            logger->debug(fmt::format("[PERIOD] custom range {} - {} for {}", day_text(start), day_text(end), mailbox_key));
        return {start, end};
    }

    const DateRange one_year = period_one_year_ago_date();
    const auto years_found = list_year_dirs(email_folder);
    // Marks without a single year folder mean the downloaded files are gone, so the mailboxes have
    // to be read in full again. The marks are reset in the store and in this job's snapshot; the
    // snapshot is reset even if the store fails, so the mailboxes that follow get the full year
    // too.
    if (years_found.empty() && !mailboxes_syncronized_.empty() && services_.json_reader_user_model != nullptr) {
        std::vector<std::string> keys;
        for (const auto& item : mailboxes_syncronized_) keys.emplace_back(item.key());
        try {
            services_.json_reader_user_model->update_mailbox_sync_status(keys, account_.email_address, false);
        } catch (const std::exception& e) {
            if (logger) logger->error(std::string("Error updating mailbox sync status: ") + e.what());
        }
        for (auto& item : mailboxes_syncronized_) item.value() = false;
    }
    // The snapshot is searched by the upper-case mailbox key. Only a stored boolean true counts as
    // synced; a missing entry or another kind of value leads to the full year.
    const Json* synced = mailboxes_syncronized_.if_contains(text_utils::ascii_upper(mailbox_key));
    if (years_found.empty() || target == "resync" || synced == nullptr || !synced->is_bool() || !synced->get_bool())
        return one_year;

    const auto clamp = [&](local_seconds start, local_seconds end) {
        return DateRange{std::max(start, one_year.start), std::min(end, one_year.end)};
    };
    const auto month_number = [](const std::string& m) { return static_cast<unsigned>(std::stoi(m)); };

    // In a selected tree row the second element is the year and the third, if there is one, the
    // month. A year that isn't a valid name or has no folder on disk falls back to the full year.
    if (target == "selected" && tree_item && (tree_item->size() == 2 || tree_item->size() == 3)) {
        const std::string& year_name = (*tree_item)[1];
        if (!is_year_name(year_name) || !fs::is_directory(email_folder / year_name, ec)) return one_year;
        std::vector<std::string> months;
        // A third element that is not a month name is treated like a year row: all months of that
        // year are taken.
        if (tree_item->size() == 3 && is_month_name((*tree_item)[2]))
            months = {(*tree_item)[2]};
        else
            months = list_month_dirs(email_folder / year_name);
        if (months.empty()) return one_year;
        const int y = std::stoi(year_name);
        // Names are compared as text, which matches the order of the months as long as they have
        // two digits, as validate_sequence_months creates them. Months 03 and 05 of 2024 give
        // 2024-03-01 to 2024-06-01 before clamp is applied.
        const auto [lo, hi] = std::minmax_element(months.begin(), months.end());
        return clamp(first_of_month(y, month_number(*lo)), first_of_next_month(y, month_number(*hi)));
    }
    // Reached when the selection names no year: the range spans all downloaded months. Years
    // without month folders are left out, since they have no first or last month. With 11 and 12
    // in 2023 and 01 and 02 in 2024, it runs from 2023-11-01 to 2024-03-01 before clamp.
    if (target == "selected") {
        std::vector<std::pair<int, std::vector<std::string>>> filled;
        for (const auto& y : years_found) {
            auto months = list_month_dirs(email_folder / y);
            if (!months.empty()) filled.emplace_back(std::stoi(y), std::move(months));
        }
        if (filled.empty()) return one_year;
        std::sort(filled.begin(), filled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto& first = filled.front();
        const auto& lastf = filled.back();
        const std::string lo = *std::min_element(first.second.begin(), first.second.end());
        const std::string hi = *std::max_element(lastf.second.begin(), lastf.second.end());
        return clamp(first_of_month(first.first, month_number(lo)), first_of_next_month(lastf.first, month_number(hi)));
    }

    // The automatic range starts at the first day of the newest month on disk, so that month is
    // read again in full. Documents met a second time are not rewritten, because write_file leaves
    // existing files alone. A year without month folders starts in January.
    const std::string latest_year = *std::max_element(years_found.begin(), years_found.end());
    const auto months = list_month_dirs(email_folder / latest_year);
    const int y = std::stoi(latest_year);
    std::string latest_month;
    local_seconds start = first_of_month(y, 1);
    if (!months.empty()) {
        latest_month = *std::max_element(months.begin(), months.end());
        start = first_of_month(y, month_number(latest_month));
    }
    const DateRange range{std::max(start, one_year.start), one_year.end};
    if (logger)
        logger->debug(fmt::format("[PERIOD] auto range {} - {} for {} (latest {}/{})", day_text(range.start),
                                  day_text(range.end), mailbox_key, latest_year, latest_month));
    return range;
}

// Converts local times to epoch counts, so the bounds follow local midnight. The lower bound is
// one less than the start, which puts the start itself strictly after it. The leading space
// separates the bounds from the filter text in front of them.
std::string EmailClientBase::_google_date_bounds(local_seconds start, local_seconds end) {
    return fmt::format(" after:{} before:{}", local_to_sys(start).time_since_epoch().count() - 1,
                       local_to_sys(end).time_since_epoch().count());
}

std::string EmailClientBase::_set_google_query(local_seconds start, local_seconds end) {
    return std::string(mail::GMAIL_FILTER_JSON) + _google_date_bounds(start, end);
}

// Tells whether an address can stand in a search query as one plain term. Blanks, control
// characters, quotes, backslashes and parentheses would split the term or change the query's
// structure, so they are refused, as are an empty address and malformed UTF-8.
bool EmailClientBase::_is_query_safe_address(std::string_view address) {
    if (address.empty()) return false;
    for (std::size_t i = 0; i < address.size();) {
        const auto u = static_cast<unsigned char>(address[i]);
        if (u < 0x80) {
            if (u <= 0x20 || u == 0x7F || u == '"' || u == '\\' || u == '(' || u == ')') return false;
            ++i;
            continue;
        }
        // Non-ASCII: C1 controls and the Unicode blanks are refused as well.
        const int length = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 0;
        // Refuses a continuation byte in leading position and a character cut off by the end of
        // the text, so the loop below can't read past the address.
        if (length == 0 || i + length > address.size()) return false;
        // The mask keeps the payload bits of the lead byte, and each following byte adds six more.
        // For the bytes C3 B1, C3 & 1F is 3, and (3 << 6) | 31 hex gives F1 hex, the letter ñ.
        char32_t cp = u & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(address[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if ((cp >= 0x80 && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 ||
            cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
            return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// Creates missing month folders and never removes any. This affects the next job: once the current
// year's folders reach the current month, the automatic range in get_periods starts there. An
// error while creating a folder is ignored.
void EmailClientBase::validate_sequence_months(const fs::path& email_folder) {
    if (email_folder.empty()) return;
    const year_month_day today{floor<days>(current_datetime_)};
    const int current_year = static_cast<int>(today.year());
    const unsigned current_month = static_cast<unsigned>(today.month());
    std::error_code ec;
    for (const auto& y : list_year_dirs(email_folder)) {
        const auto months = list_month_dirs(email_folder / y);
        const auto make = [&](unsigned m) { fs::create_directories(email_folder / y / fmt::format("{:02}", m), ec); };
        // Any year other than the current one is filled up to all twelve months, even if it has no
        // month folder yet.
        if (std::stoi(y) != current_year) {
            if (months.size() < 12)
                for (unsigned m = 1; m <= 12; ++m) make(m);
            continue;
        }
        // A current year without month folders is left alone, since there is no first month to
        // start from.
        if (months.empty() || months.size() >= current_month) continue;
        unsigned lo = 12, hi = 1;
        for (const auto& m : months) {
            lo = std::min(lo, static_cast<unsigned>(std::stoi(m)));
            hi = std::max(hi, static_cast<unsigned>(std::stoi(m)));
        }
        // Folders are made from the earliest month found up to the current one and no further.
        // With 02 and 04 present in June, lo is 2 and top is 6, so 03, 05 and 06 are added.
        const unsigned top = std::min(std::max(hi, current_month), current_month);
        for (unsigned m = lo; m <= top; ++m) make(m);
    }
}

// Links need an explicit yes: a sender without a rule, or with external_links missing or not a
// boolean true, is refused. The lookup uses the lower-case address, as merge_whitelist stores it.
bool EmailClientBase::_sender_allows_links(std::string_view sender) const {
    const Json* rule = _advanced_extraction_senders.if_contains(text_utils::ascii_lower(sender));
    if (rule == nullptr || !rule->is_object()) return false;
    const Json* links = rule->as_object().if_contains("external_links");
    return links != nullptr && links->is_bool() && links->get_bool();
}

// The types "einv" and "er" pass without a look at the selections. For the rest the direction
// picks the map, and any direction other than sales or purchases is refused.
bool EmailClientBase::_is_dte_type_downloadable(std::string_view type_tag, std::string_view direction) const {
    if (type_tag == "einv" || type_tag == "er") return true;
    const JsonObject* selection = direction == "sales"       ? &dte_types_sales_selected
                                  : direction == "purchases" ? &dte_types_purchases_selected
                                                             : nullptr;
    if (selection == nullptr) return false;
    // flag_on runs first and makes sure the key exists, so at() can't throw. The value must then
    // be exactly 1 or true: a 2 passes flag_on but is still refused.
    return flag_on(*selection, type_tag) && [&] {
        const Json& v = selection->at(type_tag);
        return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1) ||
               (v.is_bool() && v.get_bool()) || (v.is_double() && v.get_double() == 1);
    }();
}

// Keeps one bad message from ending the walk: its error is logged and sent to the sink, and
// accepted stays true. SinkRefused is thrown outside the try block, so the handler here can't
// swallow it and the refusal reaches the code walking the mailboxes.
void EmailClientBase::_pipeline_or_report(const PipelineMessage& message, const DownloadSink& sink) {
    bool accepted = true;
    try {
        accepted = _process_message_advanced(message, sink);
    } catch (const std::exception& e) {
        if (logger)
            logger->error(fmt::format("Error processing DTE for email ID {}: {}", message.message_id, e.what()), true);
        emit(sink, ErrorEvent{fmt::format("Error processing DTE for email ID {}: {}", message.message_id, e.what()),
                              message.mailbox});
    }
    if (!accepted) throw SinkRefused{};
}

std::int64_t EmailClientBase::now_seconds() const {
    const auto now = services_.clock ? services_.clock() : system_clock::now();
    return duration_cast<seconds>(now.time_since_epoch()).count();
}

// Goes through QString because the text may hold accented letters, which ascii_upper would not
// change: " envíos " becomes "ENVÍOS".
std::string EmailClientBase::trimmed_upper(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toUpper().toStdString();
}

// Names are compared in normalized, trimmed upper case, so differences in case or outer blanks
// don't matter. A name the normalizer gives no result for is used as it is.
std::string EmailClientBase::mailbox_match_key(const std::string& name) const {
    return trimmed_upper(mailbox_normalizer.normalize_mailbox_name(name, true).value_or(name));
}

// Keeps each name once. The list is only collected here; StreamGuard writes it to the business at
// the end.
void EmailClientBase::_note_deleted_mailbox(const std::string& name) {
    if (std::find(_deleted_mailboxes.begin(), _deleted_mailboxes.end(), name) == _deleted_mailboxes.end())
        _deleted_mailboxes.push_back(name);
}

void EmailClientBase::_mailbox_not_on_server(const std::string& name) {
    if (logger)
        logger->warning(fmt::format(
            "[Mailbox Auto-Repair] Mailbox '{}' not found on the server; removed from the selected mailboxes", name));
    _note_deleted_mailbox(name);
}

// Asks the server for its mailboxes at most once while the cache is filled. A failed listing is
// stored as an empty list, so later lookups don't repeat the request. An empty list answers false,
// which keeps "nothing to compare with" apart from a mailbox that is missing from a real list.
bool EmailClientBase::_server_mailboxes_listed(const std::function<std::vector<ServerMailbox>()>& lister,
                                               std::string_view what, const std::string& name) {
    if (!_server_mailboxes_cache) {
        try {
            _server_mailboxes_cache = lister();
        } catch (const std::exception& e) {
            if (logger) logger->error(fmt::format("[Mailbox Auto-Repair] Error listing {}: {}", what, e.what()));
            _server_mailboxes_cache.emplace();
        }
    }
    if (!_server_mailboxes_cache->empty()) return true;
    if (logger) logger->error(fmt::format("[Mailbox Auto-Repair] No {} to look up mailbox '{}'", what, name));
    return false;
}

// A failed update is logged and does not interrupt the job. The snapshot in mailboxes_syncronized_
// is left unchanged, so get_periods goes on seeing the state from the start of the job.
void EmailClientBase::_update_mailbox_sync_status(const std::string& name) {
    if (services_.json_reader_user_model == nullptr) return;
    try {
        services_.json_reader_user_model->update_mailbox_sync_status({name}, account_.email_address);
    } catch (const std::exception& e) {
        if (logger) logger->error(std::string("Error updating mailbox sync status: ") + e.what());
    }
}

}  // namespace fiscora
