#pragma once
// The plain JSON export of a business's stored documents for outside tools:
// one file per year, month or set of months holding, per category, every
// document decrypted and keyed by its generation code, with the period it is
// filed in and its `_fiscora` metadata, under a header that explains the
// structure and the categories in words.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

class Session;
class TranslationsModel;

struct MetadataExportOutcome {
    bool ok = false;
    std::string message;
};

class DteMetadataExportModel {
public:
    // The category definitions and the structure description are read from
    // the text store, in its current language, here.
    DteMetadataExportModel(Session& session, const TranslationsModel& translations, Uint128 business_id);

    // The eight category tables exported unless the caller names others.
    static const std::vector<std::string>& DEFAULT_CATEGORIES();

    // Year folders (four digits) under DATA/<business id>/DTES holding at
    // least one period file, newest first; empty when there is no such folder.
    std::vector<std::string> get_available_years() const;
    // The months ("01".."12") with a period file in that year's folder, ascending.
    std::vector<std::string> get_year_months(std::string_view year) const;

    // `full_entries`: every member of each document after its `period`;
    // otherwise only `period`, `identificacion` and `_fiscora`. `categories`
    // in either form. Each document is counted once; a generation code met
    // again in a later month replaces the earlier entry of its category.
    MetadataExportOutcome export_year_metadata(const std::string& year, const std::filesystem::path& output_path,
                                               bool full_entries = true,
                                               const std::optional<std::vector<std::string>>& categories = std::nullopt) const;
    MetadataExportOutcome export_month_metadata(const std::string& year, const std::string& month,
                                                const std::filesystem::path& output_path, bool full_entries = true,
                                                const std::optional<std::vector<std::string>>& categories = std::nullopt) const;
    MetadataExportOutcome export_multiple_months(const std::string& year, const std::vector<std::string>& months,
                                                 const std::filesystem::path& output_path, bool full_entries = true,
                                                 const std::optional<std::vector<std::string>>& categories = std::nullopt) const;

    // "metadata_<display id>_<YYYY>[_<MM>].json", the display id made safe as
    // a file name (the business id stands in for an empty or reserved one);
    // nothing for a year or month that is no valid number.
    static std::optional<std::string> export_file_name(std::string_view display_id, const Uint128& business_id,
                                                       std::string_view year, std::string_view month = {});

    Session* session = nullptr;
    Uint128 business_id;
    JsonObject categories_definitions;
    std::string year_description;

private:
    struct Collected {
        JsonObject categories;
        std::size_t total = 0;
    };
    Collected _collect(const std::string& year, const std::vector<std::string>& months, bool full_entries,
                       const std::optional<std::vector<std::string>>& categories) const;
    JsonObject _header(const std::string& year) const;
    static void _write(const std::filesystem::path& output_path, JsonObject header, Collected collected);
};

}  // namespace fiscora
