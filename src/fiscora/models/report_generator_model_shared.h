#pragma once
// Helpers the three VAT book contexts read their periods, annex rows and
// related documents with; internal to the report generator's sources.
#include <chrono>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::book_context {

inline const Decimal VAT_FACTOR = Decimal::from_string("1.13");

// std::invalid_argument naming `what` when the text is no whole number.
inline int parse_whole(std::string_view text, const char* what) {
    const std::string_view t = text_utils::trim(text);
    int value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size())
        throw std::invalid_argument(std::string(what) + " is not a number: " + std::string(text));
    return value;
}

inline std::string two_digits(int value) { return (value >= 0 && value < 10 ? "0" : "") + std::to_string(value); }

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

inline std::string member_text(const Json& value, std::string_view key) {
    const Json* v = json_access::member(value, key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Related documents that are maps (a list, or a single map).
inline std::vector<const Json*> related_documents(const Json& dte) {
    std::vector<const Json*> out;
    for (const Json* entry : json_access::as_list(json_access::member(dte, "documentoRelacionado")))
        if (entry->is_object()) out.push_back(entry);
    return out;
}

// The document's own generation code, from its identification when the record has none.
inline std::string event_code(const DteDTO& document) {
    if (!document.generation_code.empty()) return document.generation_code;
    const Json* ident = json_access::member(document.original_json, "identificacion");
    return ident ? member_text(*ident, "codigoGeneracion") : std::string();
}

inline bool is_invalidated_document(const DteDTO& document) {
    return document.invalidated || JsonReaderDteModel::is_document_invalidated(document.original_json);
}

// "DD/MM/YYYY" of the month's last day.
inline std::string last_day_text(int year, int month) {
    using namespace std::chrono;
    const year_month_day_last last{std::chrono::year{year} / std::chrono::month{unsigned(month)} / std::chrono::last};
    return two_digits(int(unsigned(last.day()))) + "/" + two_digits(month) + "/" + std::to_string(year);
}

// The year and month of a "YYYY-MM..." date; nothing when it does not read.
inline std::optional<std::pair<int, int>> iso_year_month(const std::string& date) {
    if (date.size() < 7 || date[4] != '-') return std::nullopt;
    try {
        return std::pair{parse_whole(date.substr(0, 4), "year"), parse_whole(date.substr(5, 2), "month")};
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

inline Decimal cell_amount(const AnnexRow& row, std::size_t index) {
    if (index >= row.size()) return Decimal{};
    const AnnexCell& cell = row[index];
    if (const auto* d = std::get_if<Decimal>(&cell)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return Decimal(static_cast<long long>(*i));
    if (const auto* t = std::get_if<std::string>(&cell))
        if (auto parsed = Decimal::parse(text_utils::trim(*t))) return *parsed;
    return Decimal{};
}

inline std::string cell_text(const AnnexRow& row, std::size_t index) {
    return index < row.size() ? annex_cell_text(row[index]) : std::string();
}

inline Decimal rounded(const Decimal& value) { return value.quantize(2, Rounding::HalfUp); }

inline Decimal zero_money() { return Decimal::from_scaled(0, -2); }
inline Decimal money_or_zero(const Decimal& value) { return value.is_zero() ? zero_money() : value; }

// The month's stored return events of the next three months that are not set
// aside and relate to a document of this month, in month order; a store that
// exists but cannot be read throws.
template <typename Visit>
void for_each_later_return(JsonReaderDteController& controller, int year, int month, Visit&& visit) {
    const std::string period_key = std::to_string(year) + "-" + two_digits(month);
    for (int k = 1; k <= 3; ++k) {
        const int index = year * 12 + (month - 1) + k;
        const std::string y = std::to_string(index / 12), m = two_digits(index % 12 + 1);
        if (!controller.period_exists(y, m)) continue;
        for (auto& event : controller.load(y, m, std::string("_returned_consumer_sales")).documents) {
            if (is_invalidated_document(event)) continue;
            bool targets_here = false;
            for (const Json* related : related_documents(event.original_json))
                if (starts_with(member_text(*related, "fechaEmision"), period_key)) targets_here = true;
            if (targets_here) visit(event);
        }
    }
}

// The heading fields every book context carries.
inline void fill_period(VatBookContext& context, std::string_view company_name, std::string_view nrc,
                        std::string_view nit, std::string_view year_text, int year, int month) {
    context.company_name = std::string(company_name);
    context.nrc = std::string(nrc);
    context.nit = std::string(nit);
    context.year = std::string(text_utils::trim(year_text));
    context.month = month;
    context.period_start = "01/" + two_digits(month) + "/" + std::to_string(year);
    context.period_end = last_day_text(year, month);
}

}  // namespace fiscora::book_context
