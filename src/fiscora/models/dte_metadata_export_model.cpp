/*
 * Turns a business's stored documents into one indented JSON file for a year, a month or a chosen
 * set of months. Each export method checks its year and months, starts a header with _header, has
 * _collect read and decrypt the documents, adds the resulting total to the header and hands both
 * to _write. Problems inside these steps travel as exceptions up to the export method, which turns
 * them into an outcome with ok false. The target file is touched last, after all documents have
 * been read, so a bad document leaves an earlier export as it was.
 */
#include "fiscora/models/dte_metadata_export_model.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include <QSaveFile>
#include <QString>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/json_reader_dte_model_detail.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/path_safety.h"
#include "fiscora/utils/text_format.h"

namespace fiscora {

namespace fs = std::filesystem;

namespace {

// Fills the {metadata_key} placeholder of the year description. _collect spells the same name as a
// literal, so a change must be made in both places.
constexpr std::string_view METADATA_KEY = "_fiscora";
constexpr std::string_view MONTHS_DESCRIPTION =
    "Flat structure optimized for AI processing. Each category contains DTEs indexed by codigo_generacion with "
    "period embedded.";
constexpr std::string_view ERROR_PREFIX = "Error al exportar metadata: ";

// Accepts ASCII digits alone, whatever the locale. An empty text is refused explicitly because
// std::all_of holds for an empty range.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "dte-YYYY-MM.json" and nothing else: the month, when the year is `year`.
std::optional<std::string> period_file_month(std::string_view name, std::string_view year) {
    // The length test comes first because the fixed positions below depend on it:
    // "dte-2024-03.json" has 4 + 4 + 1 + 2 + 5 = 16 characters, with the year at 4, the second
    // hyphen at 8 and the month at 9.
    if (name.size() != 16 || !name.starts_with("dte-") || name[8] != '-' || !name.ends_with(".json")) return std::nullopt;
    const auto y = name.substr(4, 4), m = name.substr(9, 2);
    if (!all_digits(y) || !all_digits(m) || y != year) return std::nullopt;
    // Two digits are not enough: the month must also pass month_component and come back unchanged,
    // so the result can be used to rebuild the same file name.
    const auto month = path_safety::month_component(m);
    if (!month || *month != m) return std::nullopt;
    return month;
}

// Refuses a year that year_component would accept but spell differently, instead of correcting it.
// The exception becomes a failed outcome in the export methods.
std::string checked_year(const std::string& year) {
    const auto y = path_safety::year_component(std::string_view(year));
    if (!y || *y != year) throw std::invalid_argument("Invalid year: " + year);
    return *y;
}

// Looser than checked_year: it returns month_component's form of the month without comparing it to
// the input, so callers must go on with the result and not with what they passed in.
std::string checked_month(const std::string& month) {
    const auto m = path_safety::month_component(std::string_view(month));
    if (!m) throw std::invalid_argument("Invalid month: " + month);
    return *m;
}

// An id whose upper 64 bits are zero fits a plain JSON integer. A larger one, from 2^64 on, goes
// through its decimal text so that no digits are lost.
Json business_id_json(const Uint128& id) {
    if (id.high() == 0) return Json(id.low());
    return *json_text::big_integer(id.to_string());
}

// No list means the default tables, while an empty list means no tables at all. One unknown name
// fails the whole export. Names that lead to the same table are kept once, in the order first met,
// because a repeated table would be read again and counted twice in the total of _collect.
std::vector<std::string> category_tables(const std::optional<std::vector<std::string>>& categories) {
    if (!categories) return DteMetadataExportModel::DEFAULT_CATEGORIES();
    std::vector<std::string> tables;
    for (const auto& c : *categories) {
        const auto table = category_table(c);
        if (!table) throw std::invalid_argument("Unknown category: " + c);
        if (std::find(tables.begin(), tables.end(), *table) == tables.end()) tables.emplace_back(*table);
    }
    return tables;
}

// Absent, null and "" count as lacking; a value of another type, such as a number, counts as
// present and is left alone by _collect.
bool lacks_text(const Json* value) {
    return value == nullptr || value->is_null() || (value->is_string() && value->get_string().empty());
}

}  // namespace

// The session is kept as a pointer and must outlive this object, since _collect uses it on each
// export. The translations are needed only during construction.
DteMetadataExportModel::DteMetadataExportModel(Session& session_, const TranslationsModel& translations,
                                               Uint128 business_id_)
    : session(&session_), business_id(business_id_) {
    categories_definitions["_purchases"] = translations.get_translation("category_purchases_definition");
    categories_definitions["_other_purchases"] = translations.get_translation("category_other_purchases_definition");
    categories_definitions["_consumer_sales"] = translations.get_translation("category_consumer_sales_definition");
    categories_definitions["_sales_contributor"] = translations.get_translation("category_sales_contributor_definition");
    year_description = text_format::fill(translations.get_translation("ai_json_schema_description"),
                                         text_format::NamedValues{{"metadata_key", std::string(METADATA_KEY)}});
}

// Built once, at the first call, and returned by reference, so the list stays valid for the rest
// of the program. Its order is the order in which _collect creates and reads the categories.
const std::vector<std::string>& DteMetadataExportModel::DEFAULT_CATEGORIES() {
    static const std::vector<std::string> categories{
        "_purchases",
        "_other_purchases",
        "_sales_contributor",
        "_consumer_sales",
        "_invalidated_purchases",
        "_invalidated_other_purchases",
        "_invalidated_sales_contributor",
        "_invalidated_consumer_sales",
    };
    return categories;
}

std::vector<std::string> DteMetadataExportModel::get_available_years() const {
    const fs::path base = JsonReaderDteModel::business_dtes_path(business_id);
    std::vector<std::string> years;
    for (const auto& year : UtilsModel::list_year_dirs(base))
        if (!get_year_months(year).empty()) years.push_back(year);
    // Sorting as text gives newest first because the year names have equal length: "2024" comes
    // before "2023".
    std::sort(years.begin(), years.end(), std::greater<>());
    return years;
}

// An unacceptable year gives an empty list here, not an exception, and is refused before it
// becomes part of a path. The set both orders the months and drops duplicates.
std::vector<std::string> DteMetadataExportModel::get_year_months(std::string_view year) const {
    const auto y = path_safety::year_component(year);
    if (!y || *y != year) return {};
    const fs::path folder = JsonReaderDteModel::business_dtes_path(business_id) / *y;
    std::set<std::string> months;
    for (const auto& name : UtilsModel::list_valid_files(folder, ".json"))
        if (auto month = period_file_month(name, *y)) months.insert(*month);
    return {months.begin(), months.end()};
}

// Holds the members common to all three exports; each export method then adds its own. The export
// date is the local time at which the header is made, before the documents are read.
JsonObject DteMetadataExportModel::_header(const std::string& year) const {
    JsonObject header;
    header["business_id"] = business_id_json(business_id);
    header["export_date"] = dte_model_detail::local_iso_now();
    header["year"] = year;
    return header;
}

// Walks the months in the order given and, within each, the requested tables, storing each
// document under its generation code. That order decides which entry stays when a code occurs in
// the same table in two months: the one read last. The first unusable document throws, so there is
// no partial result.
DteMetadataExportModel::Collected DteMetadataExportModel::_collect(
    const std::string& year, const std::vector<std::string>& months, bool full_entries,
    const std::optional<std::vector<std::string>>& categories) const {
    Collected out;
    const std::vector<std::string> tables = category_tables(categories);
    // Creating all categories up front makes an empty one appear in the file as {} and lets the
    // loop below take each as an object.
    for (const auto& table : tables) out.categories[table] = JsonObject{};

    for (const auto& month : months) {
        const std::string period = year + "-" + month;
        const fs::path file = JsonReaderDteModel::business_dtes_path(business_id) / year / ("dte-" + period + ".json");
        // With the error code overload, a path that cannot be examined is skipped like a missing
        // file instead of throwing.
        std::error_code ec;
        // A month without a period file has nothing to export; reading it must not create one.
        if (!fs::is_regular_file(file, ec)) continue;
        JsonReaderDteModel model(*session, year, month, business_id);
        for (const auto& table : tables) {
            // This reference stays valid through the loop because the table was inserted above and
            // nothing is added to out.categories here.
            JsonObject& target = out.categories[table].as_object();
            // A row with a "data" member is handed to decrypt_document; one without it is taken as
            // the document itself and moved, not copied.
            for (auto& row : model.store()->table(table).all()) {
                // A row that does not decrypt fails the export rather than go missing from it.
                Json document = row.members.contains("data") ? model.security().decrypt_document(Json(row.members))
                                                             : Json(std::move(row.members));
                // get_object below does not check the type, so anything but a map has to be
                // stopped here.
                if (!document.is_object()) throw std::runtime_error("A stored document of " + period + " is not a map");
                const Json* identification = document.get_object().if_contains("identificacion");
                const Json* code = identification != nullptr && identification->is_object()
                                       ? identification->get_object().if_contains("codigoGeneracion")
                                       : nullptr;
                // The generation code is the key of the entry, so a document without one as text
                // cannot be filed and ends the export.
                if (code == nullptr || !code->is_string())
                    throw std::runtime_error("A stored document of " + period + " has no generation code");
                // Copied now because code points into the document, whose members may shift or be
                // moved out in the steps below.
                const std::string key(code->get_string());

                JsonObject& meta = JsonReaderDteModel::_ensure_internal(document);
                // Only a missing period is filled in, from the month file being read; a stored one
                // is kept even if it differs. This has to precede the moves below, which empty the
                // document.
                if (lacks_text(meta.if_contains("current_period"))) meta["current_period"] = period;

                JsonObject entry;
                entry["period"] = period;
                if (full_entries) {
                    for (auto& member : document.get_object()) entry[member.key()] = std::move(member.value());
                } else {
                    entry["identificacion"] = std::move(document.get_object()["identificacion"]);
                    entry["_fiscora"] = std::move(document.get_object()["_fiscora"]);
                }
                // Assigning by key replaces an entry already there, so a code is present at most
                // once per category.
                target[key] = std::move(entry);
            }
        }
        // Each month's database is closed before the next one is opened.
        model.close_db();
    }
    // Counts the finished maps, not the rows read: 10 documents in one month and 5 in the next,
    // with 2 codes shared within the same table, give 13. A code present in two tables counts in
    // both.
    for (const auto& table : tables) out.total += out.categories[table].as_object().size();
    return out;
}

// Puts the header first, under "_default", and the category maps beside it at the top level. The
// whole text is built in memory before the file is opened.
void DteMetadataExportModel::_write(const fs::path& output_path, JsonObject header, Collected collected) {
    JsonObject file;
    file["_default"] = std::move(header);
    for (auto& category : collected.categories) file[category.key()] = std::move(category.value());
    const std::string text = json_text::indented(Json(std::move(file)), 2);

    // QSaveFile writes to a temporary file and replaces the target at commit, so a failure on the
    // way leaves an existing file intact.
    QSaveFile out(QString::fromStdString(output_path.string()));
    if (!out.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write " + output_path.string() + ": " + out.errorString().toStdString());
    // A short write counts as a failure and skips the commit, and the unfinished temporary file is
    // then discarded.
    if (out.write(text.data(), qint64(text.size())) != qint64(text.size()) || !out.commit())
        throw std::runtime_error("Cannot write " + output_path.string() + ": " + out.errorString().toStdString());
}

// Exports the months found on disk for the year, which are also the ones listed in
// months_included. A year without period files still succeeds and writes a file with a total of 0.
MetadataExportOutcome DteMetadataExportModel::export_year_metadata(
    const std::string& year, const fs::path& output_path, bool full_entries,
    const std::optional<std::vector<std::string>>& categories) const {
    try {
        const std::string y = checked_year(year);
        const std::vector<std::string> months = get_year_months(y);
        JsonObject header = _header(y);
        header["categories_definitions"] = categories_definitions;
        header["structure_version"] = "1.0";
        header["description"] = year_description;
        Collected collected = _collect(y, months, full_entries, categories);
        // The total goes both into the header and into the message, so it is taken before
        // collected is handed over to _write.
        const std::size_t total = collected.total;
        header["total_dtes_exported"] = total;
        JsonArray included;
        for (const auto& m : months) included.emplace_back(m);
        header["months_included"] = std::move(included);
        _write(output_path, std::move(header), std::move(collected));
        return {true, text_format::fill("Successfully exported {total_dtes} DTEs from year {year}",
                                        text_format::NamedValues{{"total_dtes", total}, {"year", y}})};
    } catch (const std::exception& error) {
        return {false, std::string(ERROR_PREFIX) + error.what()};
    }
}

// A valid month without a period file is no error: _collect skips it, and the outcome is ok with a
// total of 0 and empty categories.
MetadataExportOutcome DteMetadataExportModel::export_month_metadata(
    const std::string& year, const std::string& month, const fs::path& output_path, bool full_entries,
    const std::optional<std::vector<std::string>>& categories) const {
    try {
        const std::string y = checked_year(year);
        const std::string m = checked_month(month);
        const std::string period = y + "-" + m;
        JsonObject header = _header(y);
        header["month"] = m;
        header["period"] = period;
        header["categories_definitions"] = categories_definitions;
        header["structure_version"] = "3.0";
        header["description"] = MONTHS_DESCRIPTION;
        Collected collected = _collect(y, {m}, full_entries, categories);
        const std::size_t total = collected.total;
        header["total_dtes_exported"] = total;
        _write(output_path, std::move(header), std::move(collected));
        return {true, text_format::fill("Successfully exported {total_dtes} DTEs from {period}",
                                        text_format::NamedValues{{"total_dtes", total}, {"period", period}})};
    } catch (const std::exception& error) {
        return {false, std::string(ERROR_PREFIX) + error.what()};
    }
}

MetadataExportOutcome DteMetadataExportModel::export_multiple_months(
    const std::string& year, const std::vector<std::string>& months, const fs::path& output_path, bool full_entries,
    const std::optional<std::vector<std::string>>& categories) const {
    try {
        const std::string y = checked_year(year);
        std::vector<std::string> given;
        // All months are checked before any is read, so one invalid month fails the export without
        // opening a database.
        for (const auto& m : months) given.push_back(checked_month(m));
        // The header lists the months ascending, while _collect gets them in the caller's order,
        // which settles which entry stays for a repeated code.
        std::vector<std::string> ascending = given;
        std::sort(ascending.begin(), ascending.end());
        JsonObject header = _header(y);
        JsonArray included;
        for (const auto& m : ascending) included.emplace_back(m);
        header["months_included"] = std::move(included);
        header["categories_definitions"] = categories_definitions;
        header["structure_version"] = "3.0";
        header["description"] = MONTHS_DESCRIPTION;
        Collected collected = _collect(y, given, full_entries, categories);
        const std::size_t total = collected.total;
        header["total_dtes_exported"] = total;
        _write(output_path, std::move(header), std::move(collected));
        // The number of months is the length of the list passed in, so it includes repeated months
        // and months without a period file.
        return {true, "Successfully exported " + std::to_string(total) + " DTEs from " +
                          std::to_string(months.size()) + " months"};
    } catch (const std::exception& error) {
        return {false, std::string(ERROR_PREFIX) + error.what()};
    }
}

// Reports a bad year or month by returning nothing, where the export methods give a failed
// outcome. An empty month is valid and means a year file: 2024 alone ends in "_2024.json", 2024
// with "03" in "_2024_03.json".
std::optional<std::string> DteMetadataExportModel::export_file_name(std::string_view display_id,
                                                                    const Uint128& business_id,
                                                                    std::string_view year, std::string_view month) {
    const auto y = path_safety::year_component(year);
    if (!y) return std::nullopt;
    std::string name = "metadata_" + path_safety::export_name(display_id, business_id.to_string()) + "_" + *y;
    if (!month.empty()) {
        const auto m = path_safety::month_component(month);
        if (!m) return std::nullopt;
        name += "_" + *m;
    }
    return name + ".json";
}

}  // namespace fiscora
