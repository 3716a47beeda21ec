// Rows of the consumer-sales annex, detailed and consolidated, and the
// split of consumer-sales amounts into the annex's columns.
#include <algorithm>
#include <exception>
#include <tuple>

#include "fiscora/models/annex_strategies.h"
#include "fiscora/models/catalogos.h"
#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

using json_access::member;
using json_access::text_of;
using json_access::path_text;
using json_access::as_list;

std::string trimmed(std::string_view text) { return std::string(text_utils::trim(text)); }

// A JSON null under the key counts the same as a missing key; any other value, even an empty
// object, marks the sale as made for a third party.
bool third_party_sale(const Json& dte) {
    const Json* third = member(dte, "ventaTercero");
    return third && !third->is_null();
}

// Gives 0 for a blank, non-numeric or out-of-range kind, so callers that test for 2 simply fall
// through to their country tests. std::stoi reads leading digits only, so "2 x" still gives 2.
int export_item_kind(const Json& dte) {
    const std::string kind = trimmed(path_text(dte, "emisor", "tipoItemExpor"));
    if (kind.empty()) return 0;
    try {
        return std::stoi(kind);
    } catch (const std::exception&) {
        return 0;
    }
}

// Column 10..19 of a row from the split (column 11 always zero).
void put_amounts(AnnexRow& row, const ConsumerSalesAmounts& a) {
    // The position in this array is the column: index 0 goes to column 10 and index 9 to column
    // 19. Reordering it moves amounts between columns without any compile error.
    const Decimal values[10] = {a.exempt,     Decimal(0),     a.non_subject, a.taxed,         a.within_ca,
                                a.outside_ca, a.services,     a.free_zone,   a.third_parties, a.total};
    for (int i = 0; i < 10; ++i) row[static_cast<std::size_t>(10 + i)] = annex_rows::money(values[i]);
}

ConsumerSalesAmounts negated(const ConsumerSalesAmounts& a) {
    // Filled by position, so this order must stay the same as the field order of
    // ConsumerSalesAmounts.
    return {-a.exempt,   -a.non_subject, -a.taxed,         -a.within_ca, -a.outside_ca,
            -a.services, -a.free_zone,   -a.third_parties, -a.total};
}

// What a sale itself records about goods returned from it. The default value stands for "nothing
// returned" in get_consumer_sales_amounts, which subtracts it from the sale either way.
struct Recorded {
    Decimal gross, exempt, non_subject, taxed, vat, taxed_gross;
};

Recorded recorded_returns(const DteDTO& document) {
    Recorded r;
    r.gross = annex_rows::recorded_return(document, "returned_total_amount");
    r.exempt = annex_rows::recorded_return(document, "returned_exenta");
    r.non_subject = annex_rows::recorded_return(document, "returned_no_sujeta");
    r.taxed = annex_rows::recorded_return(document, "returned_gravada");
    r.vat = annex_rows::recorded_return(document, "returned_vat_amount");
    // When no part of the split is recorded, the whole returned amount counts as taxed. A gross of
    // 113 alone gives 113; taxed 100 with VAT 13 also gives 113; exempt 50 alone leaves only the
    // recorded VAT.
    r.taxed_gross = r.taxed.is_zero() && r.exempt.is_zero() && r.non_subject.is_zero() ? r.gross : r.taxed + r.vat;
    return r;
}

// A finished row waiting to be sorted. `order` ranks rows that share key and code: 0 the sale, 1
// its reversal or return, 2 a return whose sale is not among the period's documents.
struct Queued {
    SalesSortKey key;
    std::string code;
    int order;
    AnnexRow row;
};

// Builds the same kind of key that listed documents get, but from date and control number alone,
// so that returns of unlisted sales can be sorted in among them.
SalesSortKey sales_key(const std::string& date, const std::string& control) {
    DteSortRecord record;
    record.issue_date = date;
    record.control_number = control;
    return get_dte_sales_sort_key(record);
}

// Moves a return row's taxed amount to the column the sale behind it belongs to.
void place_taxed(ConsumerSalesAmounts& a, const Json* sale, const std::string& related_type) {
    // The swaps rely on the target columns still being zero: event_amounts fills only exempt,
    // non-subject and taxed before calling this. With a non-zero target, its old amount would end
    // up under taxed.
    if (sale) {
        if (third_party_sale(*sale)) {
            std::swap(a.taxed, a.third_parties);
        } else if (path_text(*sale, "identificacion", "tipoDte") == "11") {
            const std::string country = path_text(*sale, "receptor", "codPais");
            // The first match wins: country "SV" goes to the free zone even when the item kind is
            // 2, and kind 2 goes to services whatever the other country is.
            Decimal& target = country == "SV"               ? a.free_zone
                              : export_item_kind(*sale) == 2 ? a.services
                              : Catalogos::is_central_american(country) ? a.within_ca
                                                                        : a.outside_ca;
            std::swap(a.taxed, target);
        }
    } else if (related_type == "11") {
        // Without the sale its country and item kind are unknown, so a return of a type 11
        // document is put under sales outside Central America.
        std::swap(a.taxed, a.outside_ca);
    }
}

}  // namespace

// Adds up the documents with a sign: types 05 and 18 count negative, all others positive, and
// invalidated ones are skipped. A sale of 113 and a type 05 document of 13 give a total of 100.
// The detailed rows call it with one document, the consolidated rows with a whole day and type
// group.
ConsumerSalesAmounts TaxesAnnexesModel::get_consumer_sales_amounts(const std::vector<DteDTO>& documents) const {
    ConsumerSalesAmounts sums;
    for (const auto& document : documents) {
        if (document.invalidated) continue;
        const Json& dte = document.original_json;
        const Decimal factor = document.dte_type == "05" || document.dte_type == "18" ? Decimal(-1) : Decimal(1);
        Recorded r;
        // Outside the VAT book a sale is shown net of its recorded returns. In the book it keeps
        // its full amount here, because detailed_rows writes the returns as rows of their own and
        // they would otherwise be deducted twice.
        if (!for_vat_book && apply_er_effects && JsonReaderDteModel::is_document_returned(dte))
            r = recorded_returns(document);
        sums.total += (document.total_amount - r.gross) * factor;
        // The returned part is taken off with its VAT included: taxed sales of 113 less a recorded
        // return of 100 plus 13 VAT leave 0.
        const Decimal taxed = (document.ventas_gravadas - r.taxed_gross) * factor;
        const auto related = as_list(member(dte, "documentoRelacionado"));
        const std::string related_type = related.empty() ? std::string() : text_of(member(*related[0], "tipoDocumento"));
        // Only the first related document decides whether a type 18 event reverses an export. A
        // type 05 document is not treated as an export, whatever it refers to.
        const bool is_export = document.dte_type == "11" || (document.dte_type == "18" && related_type == "11");
        if (third_party_sale(dte)) {
            sums.third_parties += taxed;
        } else if (is_export) {
            // The sale keeps the country under its receiver, the event under "documento", so the
            // place to read depends on the type.
            const std::string country = document.dte_type == "11" ? path_text(dte, "receptor", "codPais")
                                                                  : path_text(dte, "documento", "codPais");
            // The free zone is tested only for type 11 itself. A type 18 event with country "SV"
            // goes on to the service and region tests below.
            if (country == "SV" && document.dte_type == "11") sums.free_zone += taxed;
            else if (export_item_kind(dte) == 2) sums.services += taxed;
            else if (Catalogos::is_central_american(country)) sums.within_ca += taxed;
            else sums.outside_ca += taxed;
        } else {
            // Exempt and non-subject amounts reach their columns only here. For third-party sales
            // and exports only the taxed amount is placed, while the total above still uses the
            // whole document amount.
            sums.exempt += (document.ventas_exentas - r.exempt) * factor;
            sums.non_subject += (document.ventas_no_sujetas - r.non_subject) * factor;
            sums.taxed += taxed;
        }
    }
    return sums;
}

void ConsumerSalesAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data) return;
    // Only the exact mode "detailed" gives one row per document; an unset mode or any other text
    // gives the consolidated rows.
    if (model.consumer_sales_mode == std::optional<std::string>("detailed")) detailed_rows(sink);
    else consolidated_rows(sink);
}

// Reads and decrypts a month once and keeps it under a "YYYY-MM" key. The result is stored even
// when it is empty or cut short by a failure, so the same month is not tried again by this object.
// find_sale hands out pointers into these lists, so an entry must not be changed while such a
// pointer is in use.
const std::vector<Json>& ConsumerSalesAnnexStrategy::month_sales(const std::string& year, const std::string& month) {
    const std::string key = year + "-" + month;
    auto found = month_sales_.find(key);
    if (found != month_sales_.end()) return found->second;
    std::vector<Json> records;
    try {
        auto* period = model.json_reader_dte_controller ? model.json_reader_dte_controller->_get_dte_model(year, month)
                                                        : nullptr;
        if (period && period->store()) {
            const auto tables = period->store()->tables();
            if (std::find(tables.begin(), tables.end(), "_consumer_sales") != tables.end())
                for (const auto& record : period->store()->table("_consumer_sales").all())
                    records.push_back(period->security().decrypt_document(Json(record.members)));
        }
    } catch (const std::exception&) {
        // A month that cannot be read finds nothing.
    }
    return month_sales_.emplace(key, std::move(records)).first->second;
}

// Looks for a sale in the stored month of `date`, for instance year "2024" and month "03" from
// "2024-03-15". The code passed in must already have gone through normalize_code, since only the
// stored side is normalised here. Gives null for a date too short to hold a month and when no code
// matches.
const Json* ConsumerSalesAnnexStrategy::find_sale(const std::string& date, const std::string& normalised_code) {
    if (date.size() < 7 || date.find('-') == std::string::npos) return nullptr;
    const std::string year = date.substr(0, 4);
    const std::string month = date.substr(5, 2);
    for (const auto& sale : month_sales(year, month))
        if (normalize_code(path_text(sale, "identificacion", "codigoGeneracion")) == normalised_code) return &sale;
    return nullptr;
}

// Works in two passes: first the period's own sales with their reversals and returns, then returns
// whose sale is not in the period. Both fill one queue, which is sorted at the end so that each
// extra row lands beside the sale it belongs to, and only then handed to the sink.
void ConsumerSalesAnnexStrategy::detailed_rows(const RowSink& sink) {
    const bool book = model.for_vat_book;
    const bool effects = model.apply_er_effects;
    const std::string income = model.PREVIUS_TO_LIMIT_JANUARY_2025 ? "0" : "";
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    const auto invalidated = _collect_invalidated_codes();
    const auto events = gather_return_events({"_returned_consumer_sales"}, invalidated);
    const auto pairs = pair_return_events(events);
    // Holds the codes of all the period's documents, also those the first pass skips. The second
    // pass uses it to leave out returns of listed sales, which would otherwise be written twice in
    // the book.
    std::set<std::string> period_codes;
    for (const auto& document : *model.annex_data) period_codes.insert(normalize_code(document.generation_code));

    // Starts a row of 23 columns with the cells that sales and returns share. Columns 10 to 19
    // stay blank until put_amounts fills them, and cells a caller does not set, such as the stamp
    // of a return row, remain empty text.
    const auto blank_row = [&](std::string date, std::string type) {
        AnnexRow row(23, AnnexCell{std::string()});
        row[0] = std::move(date);
        row[1] = std::string("4");
        row[2] = std::move(type);
        row[20] = income;
        row[21] = income;
        row[22] = annex_number;
        return row;
    };
    const auto event_amounts = [&](const Json& event, const std::string& code, const Json* sale,
                                   const std::string& related_type) {
        const ErSums sums = _get_er_sums(event, code);
        ConsumerSalesAmounts a;
        a.exempt = sums.exenta;
        a.non_subject = sums.no_sujeta;
        a.taxed = sums.gravadas + sums.vat;
        place_taxed(a, sale, related_type);
        // The sign is changed after the taxed amount has found its column, and the total is then
        // summed from the signed columns. A return with 100 taxed and 13 VAT gives -113 in one
        // column and -113 as total.
        a = negated(a);
        a.total = a.exempt + a.non_subject + a.taxed + a.within_ca + a.outside_ca + a.services + a.free_zone +
                  a.third_parties;
        return a;
    };

    // A copy, because sorting must not reorder the model's own list.
    std::vector<DteDTO> documents = *model.annex_data;
    sort_for_sales(documents);
    std::vector<Queued> queue;
    for (const auto& document : documents) {
        working_on(document);
        const Json& dte = document.original_json;
        // Return events get no row as documents; their amounts come in through the pairs built
        // above.
        if (document.dte_type == "18" || JsonReaderDteModel::is_return_event(dte)) continue;
        if (!book && is_invalidated(document, invalidated)) continue;
        // In the book, a document invalidated by something other than an invalidation event keeps
        // its row but with zero amounts and an "INV " code. One with an invalidation event gets a
        // normal row here and a reversing row below.
        const bool set_aside = book && document.invalidation_type && *document.invalidation_type != "invalidation_event";
        const ConsumerSalesAmounts amounts =
            set_aside ? ConsumerSalesAmounts{} : model.get_consumer_sales_amounts({document});
        const std::string code = normalize_code(document.generation_code);
        const std::string plain = dash_free_code(document.generation_code);
        const std::string shown = set_aside ? "INV " + plain : document_code_cell(document);
        const std::string control = dash_free_code(document.control_number);
        const auto key = get_dte_sales_sort_key(document.sort_record());

        AnnexRow row = blank_row(document.issue_date, document.dte_type);
        row[3] = control;
        row[4] = document.reception_stamp;
        row[5] = std::string("N/A");
        row[6] = std::string("N/A");
        row[7] = shown;
        row[8] = shown;
        put_amounts(row, amounts);
        queue.push_back({key, code, 0, row});
        // Outside the book a sale has just one row, since its amounts are already net of returns.
        if (!book) continue;

        if (document.invalidation_type == std::optional<std::string>("invalidation_event")) {
            // Copied from the sale's row with every amount negated, so the two cancel out: 113 and
            // -113. It shares key and code with the sale, and order 1 puts it after the sale's
            // row.
            AnnexRow reverse = row;
            reverse[7] = "INV: " + plain;
            reverse[8] = "INV: " + plain;
            put_amounts(reverse, negated(amounts));
            queue.push_back({key, code, 1, std::move(reverse)});
        }
        if (!effects) continue;
        // A return is dated with the sale's issue date, not the event's, and names the sale by its
        // control number in columns 5 and 6 while column 3 says "N/A".
        const auto return_row = [&](const ConsumerSalesAmounts& a) {
            AnnexRow r = blank_row(document.issue_date, "18");
            r[3] = std::string("N/A");
            r[5] = control;
            r[6] = control;
            r[7] = return_event_code_cell(code);
            r[8] = return_event_code_cell(code);
            put_amounts(r, a);
            return r;
        };
        // Stored return events take precedence. The amounts recorded on the sale are used only
        // when no event was paired with it, so one return is not written from both sources.
        if (const auto paired = pairs.find(code); paired != pairs.end()) {
            for (const auto& pair : paired->second)
                queue.push_back({key, code, 1, return_row(event_amounts(*pair.event, code, &dte, document.dte_type))});
        } else if (JsonReaderDteModel::is_document_returned(dte)) {
            const Recorded r = recorded_returns(document);
            Decimal taxed_gross = r.taxed_gross;
            if (taxed_gross.is_zero() && r.gross > Decimal(0)) taxed_gross = r.gross;
            ConsumerSalesAmounts a;
            a.exempt = -r.exempt;
            a.non_subject = -r.non_subject;
            a.taxed = -taxed_gross;
            // The recorded gross is the total when there is one; otherwise the taxed amount with
            // VAT stands in for it.
            a.total = r.gross > Decimal(0) ? -r.gross : -taxed_gross;
            queue.push_back({key, code, 1, return_row(a)});
        }
    }

    if (effects) {
        for (const auto& [named, list] : pairs) {
            if (period_codes.contains(named)) continue;
            std::set<const Json*> written;
            for (const auto& pair : list) {
                // The list may hold the same event several times for one sale, so events are told
                // apart by address and each gives one row per sale code. The set is new for every
                // sale, so an event that covers two sales still gives a row to both.
                if (!written.insert(pair.event.get()).second) continue;
                const Json& entry = pair.related;
                std::string date = trimmed(text_of(member(entry, "fechaEmision")));
                // An entry without a date of its own takes the event's issue date, and a missing
                // type below counts as "01". The date also chooses the month that find_sale
                // searches and the row's place in the sort.
                if (date.empty()) date = path_text(*pair.event, "identificacion", "fecEmi");
                std::string related_type = trimmed(text_of(member(entry, "tipoDocumento")));
                if (related_type.empty()) related_type = "01";
                std::string control = dash_free_code(text_of(member(entry, "numeroControl")));
                std::string stamp = trimmed(text_of(member(entry, "selloRecepcion")));
                const Json* sale = nullptr;
                if (control.empty() || stamp.empty()) sale = find_sale(date, named);
                if (!book && !sale) continue;
                // The stored sale overrides what the event says about it, including the type.
                if (sale) {
                    const DteDTO found(*sale);
                    control = dash_free_code(found.control_number);
                    stamp = found.reception_stamp;
                    related_type = found.dte_type;
                } else {
                    stamp = DteDTO(*pair.event).reception_stamp;
                }
                const ConsumerSalesAmounts a = event_amounts(*pair.event, named, sale, related_type);
                // In the book the row shows as a type 18 return that names the sale in columns 5
                // to 8. In the annex it carries the sale's own type, control number, stamp and
                // code, and only the negative amounts mark it as a return.
                AnnexRow row = blank_row(date, book ? "18" : related_type);
                if (book) {
                    row[3] = std::string("N/A");
                    row[5] = control;
                    row[6] = control;
                    row[7] = return_event_code_cell(named);
                    row[8] = return_event_code_cell(named);
                } else {
                    row[3] = control;
                    row[4] = stamp;
                    row[5] = std::string("N/A");
                    row[6] = std::string("N/A");
                    row[7] = named;
                    row[8] = named;
                }
                put_amounts(row, a);
                queue.push_back({sales_key(date, control), named, 2, std::move(row)});
            }
        }
    }

    // Sorting by sale key, then code, then order keeps a sale directly ahead of its own reversal
    // and returns. Being stable, it leaves several returns of one sale in the order they were
    // queued.
    std::stable_sort(queue.begin(), queue.end(), [](const Queued& a, const Queued& b) {
        return std::tie(a.key, a.code, a.order) < std::tie(b.key, b.code, b.order);
    });
    for (auto& queued : queue) {
        finish_row(queued.row);
        // A sink that returns false ends the output at once; the remaining rows are dropped.
        if (!sink(std::move(queued.row))) return;
    }
}

// Extends the list in two steps: stored return events that refer to a sale one to three months
// back, then an event built for each returned sale that has none in the list. Year and month must
// be numeric, because they are parsed outside the try blocks and a failure reaches the caller.
void ConsumerSalesAnnexStrategy::add_returns_of_earlier_months(std::vector<DteDTO>& documents) {
    const int period = std::stoi(model.year) * 12 + std::stoi(model.month);
    // Codes already in the list, so that nothing is added twice. Stored documents are entered in
    // normalised form, built events under their marker text, which is why the second step looks
    // for both forms.
    std::set<std::string> codes;
    for (const auto& document : documents) codes.insert(normalize_code(document.generation_code));
    try {
        auto* store = model.json_reader_dte_controller
                          ? model.json_reader_dte_controller->_get_dte_model(model.year, model.month)
                          : nullptr;
        if (store && store->store()) {
            const auto tables = store->store()->tables();
            if (std::find(tables.begin(), tables.end(), "_returned_consumer_sales") != tables.end()) {
                for (const auto& record : store->store()->table("_returned_consumer_sales").all()) {
                    Json dte = store->security().decrypt_document(Json(record.members));
                    if (JsonReaderDteModel::is_document_invalidated(dte)) continue;
                    const std::string code = normalize_code(path_text(dte, "identificacion", "codigoGeneracion"));
                    if (codes.contains(code)) continue;
                    bool recent = false;
                    for (const Json* entry : as_list(member(dte, "documentoRelacionado"))) {
                        const std::string date = text_of(member(*entry, "fechaEmision"));
                        if (date.size() < 7) continue;
                        try {
                            // Counting months as year * 12 + month makes the distance work across
                            // a year end: January 2025 is 24301 and November 2024 is 24299, two
                            // months apart. Distance 0, the period itself, does not qualify, nor
                            // does 4; one fitting entry is enough.
                            const int months = period - (std::stoi(date.substr(0, 4)) * 12 + std::stoi(date.substr(5, 2)));
                            recent = recent || (months >= 1 && months <= 3);
                        } catch (const std::exception&) {
                        }
                    }
                    if (!recent) continue;
                    codes.insert(code);
                    documents.emplace_back(std::move(dte), "_returned_consumer_sales");
                }
            }
        }
    } catch (const std::exception&) {
        // What was added before the failure stays.
    }
    // The size is fixed before the loop because the loop appends; the events it adds must not be
    // visited as sales.
    const std::size_t count = documents.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Refers into the vector that grows at the end of this pass. Appending may move the
        // elements, so `sale` must not be used after that call.
        const DteDTO& sale = documents[i];
        if (!JsonReaderDteModel::is_document_returned(sale.original_json)) continue;
        const std::string marker = return_event_code_cell(sale.generation_code);
        if (codes.contains(normalize_code(marker)) || codes.contains(marker)) continue;
        const Recorded r = recorded_returns(sale);
        Decimal taxed_gross = r.taxed_gross;
        if (taxed_gross.is_zero() && r.gross > Decimal(0)) taxed_gross = r.gross;
        std::string control = sale.control_number.empty() ? path_text(sale.original_json, "identificacion", "numeroControl")
                                                          : sale.control_number;
        // Last resort for the control number: the stored sale named by the first related document.
        // If that fails too, it stays empty and consolidated_rows has its own fallback.
        if (control.empty()) {
            const auto related = as_list(member(sale.original_json, "documentoRelacionado"));
            if (!related.empty())
                if (const Json* named = find_sale(text_of(member(*related[0], "fechaEmision")),
                                                  normalize_code(text_of(member(*related[0], "codigoGeneracion")))))
                    control = path_text(*named, "identificacion", "numeroControl");
        }
        const auto number = [](const Decimal& d) { return Json(d.to_double()); };
        // Shaped like a stored return event so that DteDTO reads it in the same way. Amounts are
        // written positive, since get_consumer_sales_amounts gives type 18 its minus sign, and the
        // sale's issue date puts it on the sale's day.
        JsonObject event{
            {"identificacion", JsonObject{{"tipoEvento", "18"}, {"tipoDte", "18"}, {"codigoGeneracion", marker},
                                          {"numeroControl", control}, {"fecEmi", sale.issue_date},
                                          {"horEmi", sale.issue_time.empty() ? "00:00:00" : sale.issue_time}}},
            {"documentoRelacionado",
             JsonArray{JsonObject{{"tipoDocumento", sale.dte_type.empty() ? "01" : sale.dte_type},
                                  {"codigoGeneracion", sale.generation_code},
                                  {"fechaEmision", sale.issue_date},
                                  {"numeroControl", control}}}},
            {"resumen", JsonObject{{"totalExenta", number(r.exempt)}, {"totalNoSuj", number(r.non_subject)},
                                   {"totalGravada", number(taxed_gross)}, {"totalIva", number(r.vat)},
                                   {"montoTotalOperacion", number(r.gross > Decimal(0) ? r.gross : taxed_gross)}}},
            {"_fiscora", JsonObject{}}};
        codes.insert(marker);
        documents.emplace_back(Json(std::move(event)), "_returned_consumer_sales");
    }
}

// Writes one row for each issue day and document type, with the first and last document of the
// group as a range and the summed amounts of all its members.
void ConsumerSalesAnnexStrategy::consolidated_rows(const RowSink& sink) {
    const std::string income = model.PREVIUS_TO_LIMIT_JANUARY_2025 ? "0" : "";
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    std::vector<DteDTO> documents;
    for (const auto& document : *model.annex_data) {
        const bool event = document.dte_type == "18" || JsonReaderDteModel::is_return_event(document.original_json);
        if (event && !model.apply_er_effects) continue;
        documents.push_back(document);
    }

    // Must come before the grouping, which keeps pointers into `documents`; growing the vector
    // later could leave them dangling.
    if (model.apply_er_effects) add_returns_of_earlier_months(documents);

    // Groups by issue day, then by type, in the order first seen.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<const DteDTO*>>>>> days;
    for (const auto& document : documents) {
        working_on(document);
        // Checks only length and dashes, not the digits. A date in another form stops the whole
        // generation with an exception, since rows are grouped and sorted by this text.
        if (document.issue_date.size() != 10 || document.issue_date[4] != '-' || document.issue_date[7] != '-')
            throw std::runtime_error("issue date is not YYYY-MM-DD: '" + document.issue_date + "'");
        auto day = std::find_if(days.begin(), days.end(), [&](const auto& d) { return d.first == document.issue_date; });
        if (day == days.end()) day = days.insert(days.end(), {document.issue_date, {}});
        auto type = std::find_if(day->second.begin(), day->second.end(),
                                 [&](const auto& t) { return t.first == document.dte_type; });
        if (type == day->second.end()) type = day->second.insert(day->second.end(), {document.dte_type, {}});
        type->second.push_back(&document);
    }

    // Tries the document's own control number, then the one its first related document states,
    // then the stored sale that this entry names. "N/A" is shown when all three are blank.
    const auto control_of = [&](const DteDTO& document) -> std::string {
        std::string control = document.control_number;
        if (trimmed(control).empty()) {
            const auto related = as_list(member(document.original_json, "documentoRelacionado"));
            if (!related.empty()) {
                control = text_of(member(*related[0], "numeroControl"));
                const std::string code = text_of(member(*related[0], "codigoGeneracion"));
                const std::string date = text_of(member(*related[0], "fechaEmision"));
                if (trimmed(control).empty() && !code.empty())
                    if (const Json* sale = find_sale(date, normalize_code(code)))
                        control = path_text(*sale, "identificacion", "numeroControl");
            }
        }
        control = trimmed(dash_free_code(control));
        return control.empty() ? "N/A" : control;
    };

    std::vector<AnnexRow> rows;
    for (const auto& [date, types] : days) {
        for (const auto& [type, group] : types) {
            const auto by_key = [](const DteDTO* a, const DteDTO* b) {
                return get_dte_sales_sort_key(a->sort_record()) < get_dte_sales_sort_key(b->sort_record());
            };
            // A group is created together with its first member, so it is never empty and the
            // result can be dereferenced.
            const DteDTO* first = *std::min_element(group.begin(), group.end(), by_key);
            const DteDTO* last = *std::max_element(group.begin(), group.end(), by_key);
            // The earliest of equal largest keys.
            for (const DteDTO* d : group)
                if (!by_key(d, last) && !by_key(last, d)) {
                    last = d;
                    break;
                }
            std::vector<DteDTO> members;
            for (const DteDTO* d : group) members.push_back(*d);
            const ConsumerSalesAmounts amounts = model.get_consumer_sales_amounts(members);
            AnnexRow row(23, AnnexCell{std::string()});
            row[0] = date;
            row[1] = std::string("4");
            row[2] = type;
            row[3] = std::string("N/A");
            row[4] = std::string("N/A");
            row[5] = control_of(*first);
            row[6] = control_of(*last);
            // Codes that already start with "ER: ", such as those of built return events, are
            // ready for display; the others are formatted for the group's type.
            const auto code_cell = [group_type = type](const DteDTO* d) {
                return d->generation_code.starts_with("ER: ")
                           ? d->generation_code
                           : format_dte_generation_code(group_type, dash_free_code(d->generation_code));
            };
            row[7] = code_cell(first);
            row[8] = code_cell(last);
            put_amounts(row, amounts);
            row[20] = income;
            row[21] = income;
            row[22] = annex_number;
            rows.push_back(std::move(row));
        }
    }
    // Orders by date, control number of the first document, then type, all as text. This puts
    // dates in calendar order because they were required to be YYYY-MM-DD.
    std::stable_sort(rows.begin(), rows.end(), [](const AnnexRow& a, const AnnexRow& b) {
        return std::make_tuple(annex_cell_text(a[0]), annex_cell_text(a[5]), annex_cell_text(a[2])) <
               std::make_tuple(annex_cell_text(b[0]), annex_cell_text(b[5]), annex_cell_text(b[2]));
    });
    for (auto& row : rows) {
        finish_row(row);
        if (!sink(std::move(row))) return;
    }
}

}  // namespace fiscora
