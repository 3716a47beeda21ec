/*
 * Builds one lower-case search string per row and tests typed queries against it by substring.
 * Rows and queries pass through the same lower-casing, so the two sides compare equal whatever
 * case was typed. The cache belongs to the caller, and a row has to be stored before a non-empty
 * query can match it.
 */
#include "fiscora/utils/treeview_search_cache.h"

#include <QString>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::treeview_search_cache {

namespace {

std::string lower(std::string_view text) {
    if (!text_utils::is_ascii(text))
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
    return text_utils::ascii_lower(text);
}

std::string without_hyphens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

}  // namespace

std::string normalize_text(std::string_view value) { return without_hyphens(lower(value)); }

std::string normalize_query(std::string_view query) {
    const QString trimmed = QString::fromUtf8(query.data(), static_cast<qsizetype>(query.size())).trimmed();
    return normalize_text(trimmed.toStdString());
}

std::string row_value_text(const DteRowValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return json_text::format_double(std::get<double>(value));
}

std::string build_row_search_text(const DteRow& values) {
    std::string out;
    bool first = true;
    for (const auto& value : values) {
        const std::string part = lower(row_value_text(value));
        if (!first) out.push_back(' ');
        first = false;
        out += part;
        // A value "AB-12" is stored as "ab-12 ab12". Queries lose their hyphens, so both "AB-12"
        // and "ab12" become "ab12" and find the second copy.
        if (part.find('-') != std::string::npos) {
            out.push_back(' ');
            out += without_hyphens(part);
        }
    }
    return out;
}

void cache_row_values(SearchCache& cache, const std::string& row_id, const DteRow& values) {
    // Storing an id again replaces its earlier text.
    cache[row_id] = build_row_search_text(values);
}

bool cached_query_match(const SearchCache& cache, const std::string& row_id, std::string_view query) {
    const std::string needle = normalize_query(query);
    // A query of only blanks or hyphens also ends up empty, and then even rows missing from the
    // cache match.
    if (needle.empty()) return true;
    const auto it = cache.find(row_id);
    return it != cache.end() && it->second.find(needle) != std::string::npos;
}

}  // namespace fiscora::treeview_search_cache
