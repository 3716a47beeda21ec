// Synchronisation of the mail download tree (account folder / YYYY / MM,
// with ERRORS/<code> beside the month's files) into the period stores,
// month by month, through the batch import in download mode. The mailbox
// sync history of "emails.json" records the months that are done; the
// newest month is never marked, so it is imported on every run.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/path_safety.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

// Statuses that say the system failed, not the document: such a month is
// tried again on the next run.
const std::set<std::string, std::less<>> SYSTEM_FAILURES{"ERROR_BATCH_INSERT", "ERROR_BATCH_OPERATION",
                                                         "ERROR_BATCH_FAILED", "ERROR_PROCESSING_DOCUMENT",
                                                         "ERROR",              "ERROR_DB_CONNECTION",
                                                         "ERROR_HISTORY_UPDATE"};

// Tells whether the month shares at least one day with the closed range from start to end. For
// 2024/02 the month runs from 1 to 29 February, so a range starting on 29 February overlaps it and
// one starting on 1 March does not. A month number outside 1..12 stays in as well, since no date
// can be built from it.
bool overlaps(const std::string& year, const std::string& month, std::chrono::sys_days start, std::chrono::sys_days end) {
    int y = 0, m = 0;
    try {
        y = std::stoi(year);
        m = std::stoi(month);
    } catch (const std::exception&) {
        return true;  // a name that makes no date stays in
    }
    if (m < 1 || m > 12) return true;
    using namespace std::chrono;
    const sys_days first = year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)}, day{1}};
    const sys_days last =
        year_month_day_last{std::chrono::year{y}, month_day_last{std::chrono::month{static_cast<unsigned>(m)}}};
    return first <= end && last >= start;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Sorted by name, so the files of a folder reach the import in the same order on every run,
// whatever order the directory listing gives.
std::vector<fs::path> json_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& name : sorted(UtilsModel::list_valid_files(folder, ".json"))) out.push_back(folder / name);
    return out;
}

}  // namespace

// Returns the month first and the year second, and callers must unpack the pair in that order.
// Years without month folders are passed over: with an empty 2025 and the months 03 and 11 in 2024
// the result is {"11", "2024"}. Both halves are empty when no year has a month. Names are compared
// as text, which gives date order only while they have equal width, as 03 and 11 do.
std::pair<std::optional<std::string>, std::optional<std::string>> JsonReaderUserBusinessModel::get_last_year_month(
    const std::vector<std::string>& years, const std::string& email, const fs::path& download_location) {
    std::vector<std::string> descending = years;
    std::sort(descending.rbegin(), descending.rend());
    for (const auto& year : descending) {
        const auto months = UtilsModel::list_month_dirs(download_location / email / year);
        if (months.empty()) continue;
        return {*std::max_element(months.begin(), months.end()), year};
    }
    return {std::nullopt, std::nullopt};
}

// Turns one file into one entry per parsed document. Two kinds of failure are kept apart: content
// that does not parse gives a single entry without Json and with ERROR_INVALID_DATA, while an
// exception, such as an unreadable file or a failed decryption, gives nullopt and puts the path
// into system_failures_. Only the second kind counts as a reason to try the month again.
std::optional<std::vector<std::pair<std::optional<Json>, ImportResultRecord>>>
JsonReaderUserBusinessModel::_process_downloads_file(const fs::path& file, const ImportResultRecord& record,
                                                     DteCleanerModel& cleaner, const std::string& year,
                                                     const std::string& month) {
    std::vector<std::pair<std::optional<Json>, ImportResultRecord>> out;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot read " + file.string());
        in.seekg(0, std::ios::end);
        Bytes bytes(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
        in.seekg(0, std::ios::beg);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Cut to the bytes really read, so that a short read leaves no trailing zeros for the
        // decryption or the parser.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (!export_decrypted_downloads) {
            auto plain = security_.decrypt_file(file, bytes);
            if (!plain) throw std::runtime_error("The file could not be decrypted");
            bytes = std::move(*plain);
        }
        DecodeOptions options;
        options.source_hint = file.parent_path().string();
        options.fallback_name = file.filename().string();
        options.apply_bom_cleaning = false;
        options.apply_pattern_cleaning = false;
        const auto parsed = cleaner.decode_and_parse(std::span<const std::uint8_t>(bytes.data(), bytes.size()), options);
        if (!parsed || parsed->empty()) {
            ImportResultRecord r = record;
            r.status = "ERROR_INVALID_DATA";
            r.year = year;
            r.month = month;
            r.codigo_generacion = file.filename().string();
            out.emplace_back(std::nullopt, std::move(r));
            return out;
        }
        for (const auto& result : *parsed) {
            // Each entry starts as a copy of the caller's record, so the fields not set below keep
            // the caller's values.
            ImportResultRecord r = record;
            Json dte = result.data;
            cleaner.validate_dte(dte, result.data_keys_list, {}, true);
            r.date = result.fecha_emision;
            r.codigo_generacion = result.codigo_generacion;
            std::string ambiente = "01";
            if (dte.is_object())
                if (const Json* ident = dte.get_object().if_contains("identificacion"); ident && ident->is_object())
                    if (const Json* a = ident->get_object().if_contains("ambiente"); a && a->is_string())
                        ambiente = std::string(a->get_string());
            r.ambiente = ambiente;
            out.emplace_back(std::move(dte), std::move(r));
        }
        return out;
    } catch (const std::exception& e) {
        std::cout << "Error processing " << file.string() << ": " << e.what() << std::endl;
        system_failures_.insert(file.string());
        return std::nullopt;
    }
}

// Works in three steps: choose the months, import them one at a time, and mark each finished month
// in the history. A missing account folder or an empty list of years ends the run with ok set to
// false before anything is imported.
ImportOutcome JsonReaderUserBusinessModel::synchronize_dtes_from_downloads(
    const std::string& email, const std::string& transaction_category, std::optional<Uint128> business_id_arg,
    const std::optional<std::string>& target, const std::vector<std::string>& email_selected,
    const fs::path& download_location, const SyncSink& sink, bool use_email_date_as_reference, std::size_t batch_size,
    std::optional<std::chrono::sys_days> start_date, std::optional<std::chrono::sys_days> end_date,
    const std::vector<std::string>& active_mailboxes) {
    ImportOutcome outcome;
    const auto account = path_safety::child(download_location, email);
    if (!account || !fs::is_directory(*account)) {
        outcome.ok = false;
        outcome.message = fmt::format("Email folder {} does not exist", email);
        return outcome;
    }
    // A pick needs the year at index 1, and index 2 can narrow it to one month. With a shorter
    // list the target "selected" goes through every year folder, still ignoring the history
    // because of all_months.
    const bool selected = target == std::optional<std::string>("selected") && email_selected.size() > 1;
    std::vector<std::string> years;
    if (selected) {
        if (auto y = path_safety::year_component(std::string_view(email_selected[1]))) years.push_back(*y);
    } else {
        years = sorted(UtilsModel::list_year_dirs(*account));
    }
    if (years.empty()) {
        outcome.ok = false;
        outcome.message = "No years to synchronize";
        return outcome;
    }
    // Worked out from the years gathered above, so with a picked year this is the newest month of
    // that year and not of the whole account.
    const auto [newest_month, newest_year] = get_last_year_month(years, email, download_location);
    const bool dated = start_date && end_date;
    const bool all_months = target == std::optional<std::string>("resync") ||
                            target == std::optional<std::string>("selected") || dated;

    const std::string key = UtilsModel::string_to_uuid_int(email).to_string();
    JsonObject entry;
    {
        const JsonObject tables = user_model().get_decrypted_email_tables();
        if (const Json* e = tables.if_contains(key); e && e->is_object()) entry = e->get_object();
    }

    // Decides from the history flag whether a month is still to be imported. An absent or false
    // flag means yes. A plain true does not say which mailboxes it covers, so it counts as done
    // only with at most one active mailbox. A map must hold true for each active mailbox:
    // {"INBOX": true} with INBOX and SENT active means the month is imported again.
    auto needs = [&](const Json* flag) {
        if (flag == nullptr || (flag->is_bool() && !flag->get_bool())) return true;
        if (flag->is_bool()) return active_mailboxes.size() > 1;
        if (flag->is_object()) {
            if (active_mailboxes.empty()) return true;
            for (const auto& box : active_mailboxes) {
                const Json* v = flag->get_object().if_contains(box);
                if (v == nullptr || !(v->is_bool() && v->get_bool())) return true;
            }
            return false;
        }
        return false;
    };

    std::vector<Period> chosen;
    for (const auto& year : years) {
        std::vector<std::string> months;
        if (selected && email_selected.size() > 2) {
            if (auto m = path_safety::month_component(std::string_view(email_selected[2]))) months.push_back(*m);
        } else {
            months = sorted(UtilsModel::list_month_dirs(*account / year));
        }
        if (dated)
            months.erase(std::remove_if(months.begin(), months.end(),
                                        [&](const std::string& m) { return !overlaps(year, m, *start_date, *end_date); }),
                         months.end());
        const Json* year_entry = entry.if_contains(year);
        // A year with no history, or an empty one, takes all its months without looking at single
        // flags.
        const bool whole_year = all_months || year_entry == nullptr || year_entry->is_null() ||
                                (year_entry->is_object() && year_entry->get_object().empty());
        for (const auto& m : months) {
            const Json* flag = year_entry && year_entry->is_object() ? year_entry->get_object().if_contains(m) : nullptr;
            if (whole_year || needs(flag)) chosen.push_back({year, m});
        }
    }
    // Brings the newest month in when its year contributed nothing, so mail that arrived since the
    // last run is still picked up. A dated run skips this, because the added month could lie
    // outside the requested range.
    if (newest_month && newest_year && !dated) {
        const bool has_newest_year = std::any_of(chosen.begin(), chosen.end(),
                                                 [&, newest_year = newest_year](const Period& p) { return p.first == *newest_year; });
        if (!has_newest_year) chosen.push_back({*newest_year, *newest_month});
    }

    // Lives outside the loop: the last count reported for one month is handed to the import of the
    // next.
    std::size_t count = 0;
    for (const auto& [year, month] : chosen) {
        const bool newest = newest_year == year && newest_month == month;
        const fs::path folder = *account / year / month;
        std::vector<fs::path> files = json_files(folder);
        std::set<fs::path> pdf_folders{folder};
        // Only the error folders switched on in error_cases join the month. Their folders are
        // passed on as PDF folders too, next to the month's own folder.
        for (const auto& [include, name] : error_cases) {
            if (!include) continue;
            const fs::path errors = folder / "ERRORS" / name;
            if (!fs::is_directory(errors)) continue;
            for (auto& f : json_files(errors)) files.push_back(std::move(f));
            pdf_folders.insert(errors);
        }
        if (files.empty()) continue;

        // Emptied for each month; _process_downloads_file adds paths to this set and the callback
        // below looks them up.
        system_failures_.clear();
        bool system_failed = false;
        bool stopped = false;
        const ImportOutcome month_outcome = load_dtes_from_local_files(
            files, transaction_category, pdf_folders, business_id_arg,
            [&, year = year, month = month](const ImportEvent& event) {
                if (const auto* c = std::get_if<ImportCount>(&event))
                    return sink(SyncMonthEvent{c->files, year + "-" + month});
                const auto& rec = std::get<ImportRecordEvent>(event);
                count = rec.count;
                // One such record is enough to leave the whole month unmarked. A fault of the
                // document itself, such as ERROR_INVALID_DATA, does not hold the mark back, or a
                // single bad file would bring the month back on every run.
                if (SYSTEM_FAILURES.contains(rec.record.status) || system_failures_.contains(rec.record.file_path))
                    system_failed = true;
                const bool go_on = sink(rec);
                stopped = !go_on;
                return go_on;
            },
            batch_size, use_email_date_as_reference, EmailContext{email, download_location, year, month}, true, count);
        // Leaves before the marking below, so the interrupted month is taken up again later, while
        // months finished earlier in this run keep their marks.
        if (month_outcome.cancelled || stopped) {
            outcome.cancelled = true;
            return outcome;
        }
        if (newest || system_failed) continue;
        // Marked after its last record; the history is read again right
        // before it is written, so other jobs' marks are kept.
        JsonObject tables = user_model().get_decrypted_email_tables();
        // Starts from the stored entry, so its other years and members survive when the entry is
        // put back.
        JsonObject fresh;
        if (const Json* e = tables.if_contains(key); e && e->is_object()) fresh = e->get_object();
        Json& year_entry = fresh[year];
        if (!year_entry.is_object()) year_entry = JsonObject{};
        Json& flag = year_entry.get_object()[month];
        // With active mailboxes the mark is a map, and an older plain flag is replaced by one.
        // Mailboxes already marked in an existing map stay marked, even if they are not active
        // now.
        if (!active_mailboxes.empty()) {
            if (!flag.is_object()) flag = JsonObject{};
            for (const auto& box : active_mailboxes) flag.get_object()[box] = true;
        } else {
            flag = true;
        }
        tables[key] = fresh;
        user_model().encrypt_email_tables(tables);
    }
    return outcome;
}

}  // namespace fiscora
