// Rules for hand-typed paper documents and the learning of classifications
// after an export.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "fiscora/models/taxes_annexes_metadata_model.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

// An index past the end reads as an empty string, so a short row looks like one with blank cells.
std::string cell_at(const AnnexRow& row, std::size_t index) {
    return index < row.size() ? annex_cell_text(row[index]) : std::string();
}

// Keeps the text up to the first blank, so a cell holding "10 Tiquete" compares equal to the bare
// code "10". Text without a blank comes back whole, and blank text comes back empty.
std::string first_word(const std::string& text) {
    const auto trimmed = text_utils::trim(text);
    const auto end = std::find_if(trimmed.begin(), trimmed.end(), [](char c) { return text_utils::is_ascii_blank(c); });
    return std::string(trimmed.begin(), end);
}

bool blank(const std::string& text) { return text_utils::trim(text).empty(); }

// Counts characters, not bytes: continuation bytes (binary 10xxxxxx) are skipped, so "Ñ1", three
// bytes long, counts as 2.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The table is built on the first call, so it does not depend on the order in which static objects
// are initialised.
const PhysicalDocumentRules& PHYSICAL_DOCUMENT_RULES() {
    static const PhysicalDocumentRules rules;
    return rules;
}

// Gathers every broken rule of one row instead of stopping at the first. Each branch first checks
// that the row reaches the highest column it reads. A shorter row, or an annex key without a
// branch, yields no errors and therefore counts as valid.
PhysicalRowCheck TaxesAnnexesModel::validate_physical_document_row(std::string_view annex_key, const AnnexRow& row) {
    const auto& rules = PHYSICAL_DOCUMENT_RULES();
    std::vector<std::string> errors;
    if (annex_key == "_sales_contributor" && row.size() > 6) {
        if (cell_at(row, 1) == rules.doc_classes.form && cell_at(row, 6) != cell_at(row, 5))
            errors.push_back(fmt::format(
                "Para Clase 2 (Formulario Único): 'Número de Control Interno' ({}) debe ser igual a 'Número de "
                "Documento' ({})",
                cell_at(row, 6), cell_at(row, 5)));
    } else if (annex_key == "_consumer_sales" && row.size() > 9) {
        const std::string doc_class = cell_at(row, 1);
        const std::string doc_type = cell_at(row, 2);
        // Both ends of the range must agree: column 5 with 7 for the start, and 6 with 8 for the
        // end. Either mismatch adds its own message.
        if (doc_class == rules.doc_classes.printer) {
            if (cell_at(row, 5) != cell_at(row, 7))
                errors.push_back(fmt::format("Para Clase 1 (Imprenta): 'Número de Control Interno (Del)' ({}) debe ser "
                                             "igual a 'Número de Documento (Del)' ({})",
                                             cell_at(row, 5), cell_at(row, 7)));
            if (cell_at(row, 6) != cell_at(row, 8))
                errors.push_back(fmt::format("Para Clase 1 (Imprenta): 'Número de Control Interno (Al)' ({}) debe ser "
                                             "igual a 'Número de Documento (Al)' ({})",
                                             cell_at(row, 6), cell_at(row, 8)));
        }
        // This rule holds for any document class and works both ways: the receipts type needs a
        // register number and any other type must leave it blank. Spaces alone count as blank.
        const bool register_blank = blank(cell_at(row, 9));
        if (doc_type == rules.doc_types.cash_register_receipts) {
            if (register_blank) errors.emplace_back("'N° de Máquina Registradora' es requerido para Tipo 10");
        } else if (!register_blank) {
            errors.push_back(fmt::format("'N° de Máquina Registradora' debe estar vacío para Tipo {}", doc_type));
        }
    } else if (annex_key == "_purchases" && row.size() > 15) {
        const std::string doc_type = cell_at(row, 2);
        // The rule applies only when class, type and NIT all match. The name must then equal the
        // configured one exactly, letter case included.
        if (cell_at(row, 1) == rules.doc_classes.other &&
            (doc_type == rules.doc_types.merchandise_declaration || doc_type == rules.doc_types.income_mandate) &&
            cell_at(row, 4) == rules.treasury_direction.nit) {
            const std::string name = cell_at(row, 5);
            if (name.empty() || name != rules.treasury_direction.name)
                errors.push_back("Para NIT de Tesorería, el nombre debe ser '" + rules.treasury_direction.name + "'");
            if (!blank(cell_at(row, 15))) errors.emplace_back("DUI debe estar vacío para NIT de Tesorería");
        }
    } else if (annex_key == "_invalidated_documents" && row.size() > 9) {
        // Unlike the branches above, this one takes only the first word of class and type and
        // trims the other cells, so a code followed by its label still matches.
        const std::string doc_class = first_word(cell_at(row, 1));
        const std::string from(text_utils::trim(cell_at(row, 2)));
        const std::string to(text_utils::trim(cell_at(row, 3)));
        const std::string doc_type = first_word(cell_at(row, 4));
        // Upper-casing lets a typed "a" or "x" pass as "A" or "X". An empty detail is not
        // reported.
        const std::string detail = text_utils::ascii_upper(text_utils::trim(cell_at(row, 5)));
        const std::string series(text_utils::trim(cell_at(row, 6)));
        const std::string generation(text_utils::trim(cell_at(row, 9)));
        const auto& allowed = rules.invalidated_documents.allowed_detail_types;
        if (!detail.empty() && std::find(allowed.begin(), allowed.end(), detail) == allowed.end())
            errors.push_back(
                fmt::format("Para documentos físicos, 'Tipo de Detalle' debe ser 'A' o 'X'. Recibido: '{}'", detail));
        // A zero counts as no value here, because InvalidatedDocumentsAnnexStrategy fills unused
        // number cells with 0.
        const auto unset = [](const std::string& v) { return v.empty() || v == "0"; };
        if (doc_class == rules.doc_classes.printer && (!unset(from) || !unset(to)))
            errors.emplace_back("'Desde/Hasta (preimpreso)' aplica solo para Clase 2 (Formulario Único)");
        if (!unset(generation))
            errors.emplace_back("Para documentos físicos (Clase 1 o 2), 'Código de Generación' debe estar vacío");
        // The limit is in characters, so an accented letter takes one place although it has two
        // bytes.
        if (doc_type == rules.doc_types.cash_register_receipts &&
            utf8_length(series) > rules.invalidated_documents.cash_register_series_max_len)
            errors.push_back("Para Tipo 10, Serie debe tener máximo 13 caracteres. Actual: " +
                             std::to_string(utf8_length(series)));
    }
    PhysicalRowCheck check;
    // This has to be read before the move below, since a moved-from vector no longer tells whether
    // there were errors.
    check.valid = errors.empty();
    check.errors = std::move(errors);
    return check;
}

// Tallies which combination of classification codes each counterparty has in the rows and stores
// the most frequent one. Returns true when at least one was stored; an annex without a column map,
// no usable rows or an exception gives false.
bool TaxesAnnexesModel::update_annexes_metadata(const std::vector<AnnexRow>& rows) {
    const auto& map = ANNEXES_META_COLUMN_MAP();
    const auto entry = map.find(annex);
    if (entry == map.end() || rows.empty()) return false;
    const AnnexMetaColumns& columns = entry->second;

    // Counterparty -> combination key -> count, both in the order first met.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> counts;
    for (const auto& row : rows) {
        std::string id;
        // An annex without a counterparty column is learned as a whole, under the id of the
        // business itself.
        if (!columns.provider_index) {
            id = business_id.to_string();
        } else {
            const auto index = static_cast<std::size_t>(*columns.provider_index);
            if (index >= row.size()) continue;
            id = _to_provider_id(row[index]);
        }
        if (id.empty()) continue;
        std::vector<std::int64_t> codes;
        bool any = false;
        for (const auto& [field, column] : columns.fields) {
            const auto index = static_cast<std::size_t>(column);
            // A column missing from the row counts as 0. A row whose codes are all 0 carries no
            // classification and is left out, so it cannot outvote rows that were classified.
            const std::int64_t value = index < row.size() ? _to_int_value(row[index]) : 0;
            any = any || value != 0;
            codes.push_back(value);
        }
        if (!any) continue;
        std::string key;
        // Codes 1, 2, 3 and 4 become the key "1-2-3-4". The order is that of columns.fields, which
        // the split further down relies on.
        for (std::size_t i = 0; i < codes.size(); ++i) key += (i ? "-" : "") + std::to_string(codes[i]);
        auto provider = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == id; });
        // insert returns an iterator to the new element, which stays usable even when the vector
        // had to reallocate.
        if (provider == counts.end()) provider = counts.insert(counts.end(), {id, {}});
        auto combination = std::find_if(provider->second.begin(), provider->second.end(),
                                        [&](const auto& c) { return c.first == key; });
        if (combination == provider->second.end()) provider->second.emplace_back(key, 1);
        else ++combination->second;
    }
    if (counts.empty()) return false;
    try {
        TaxesAnnexMetadataModel history(*session, business_id);
        bool stored = false;
        for (const auto& [id, combinations] : counts) {
            // max_element returns the first of equal maxima, so with counts 2 and 2 the
            // combination met first wins. The list has at least one entry, because a counterparty
            // is added together with its first combination.
            const auto winner = std::max_element(combinations.begin(), combinations.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            Classification classification;
            std::size_t field = 0;
            std::size_t start = 0;
            const std::string& key = winner->first;
            // Splits the key back into its fields: "1-2-3-4" gives 1 for the first field, 2 for
            // the second, and so on. The last part has no hyphen after it and ends the loop.
            while (field < columns.fields.size()) {
                const std::size_t end = key.find('-', start);
                const std::string part = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
                classification[columns.fields[field].first] = std::stoll(part);
                ++field;
                if (end == std::string::npos) break;
                start = end + 1;
            }
            if (history.save_prediction_delta(Json(id), annex, Json(year), Json(month), classification)) stored = true;
        }
        return stored;
    } catch (const std::exception& error) {
        // A throw ends the loop, so later counterparties are not tried and the result is false
        // even if an earlier one was stored.
        get_logger("TaxesAnnexesModel")->error(fmt::format("Error updating annexes metadata via delta strategy: {}", error.what()));
        return false;
    }
}

}  // namespace fiscora
