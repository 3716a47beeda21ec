/*
 * Turns a period's documents into the rows of the tax annexes and, when for_vat_book is set, of
 * the VAT book. Each generator works on a sorted copy of model.annex_data, filters it, builds the
 * cells by position and hands rows to the sink until the sink returns false. The annex leaves
 * invalidated documents out and nets returns into the document's row, while the book can show them
 * as negative rows of their own. Generators that add return events queue their rows and sort them
 * again, so that an event follows its document; the others write as they go. The registration at
 * the end ties annex keys to the classes.
 */
#include "fiscora/models/annex_strategies.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include "fiscora/models/catalogos.h"
#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/taxes_annexes_metadata_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {
namespace {

using json_access::member;
using json_access::text_of;
using json_access::path_text;
using json_access::as_list;

// One related document of type 14 is enough. Purchases drop the events that match and excluded
// subjects keep only those, so an event is shown in one of the two books and not in both.
bool names_excluded_subject_document(const Json& event) {
    for (const Json* entry : as_list(member(event, "documentoRelacionado")))
        if (text_of(member(*entry, "tipoDocumento")) == "14") return true;
    return false;
}

// History may hold a code as text or as a number. A double loses its fraction, so 4.0 becomes "4"
// and still matches the text comparison made on the cost type.
std::string classification_text(const Json& value) {
    if (value.is_string()) return std::string(value.as_string());
    if (value.is_int64()) return std::to_string(value.as_int64());
    if (value.is_uint64()) return std::to_string(value.as_uint64());
    if (value.is_double()) return std::to_string(static_cast<std::int64_t>(value.as_double()));
    return text_of(&value);
}

Decimal zero() { return annex_rows::money(Decimal(0)); }
AnnexCell cell(const Decimal& value) { return annex_rows::money(value); }
AnnexCell text(std::string value) { return value; }

// Tells which sales rows keep their place but lose their amounts. The "mh_status" type counts in
// both modes, other types only in the book. "invalidation_event" is excepted because the book
// shows that document in full and cancels it with a second, negative row.
bool is_set_aside(const DteDTO& document, bool book) {
    if (!document.invalidation_type) return false;
    if (*document.invalidation_type == "mh_status") return true;
    return book && *document.invalidation_type != "invalidation_event";
}

// A queued row and the key it is sorted by.
template <class Key>
struct Queued {
    Key key;
    std::string code;
    // Rank among rows with the same key and code: 0 for the document, 1 for its return events, 2
    // for event rows built without a document.
    int order;
    AnnexRow row;
};

// Events are queued before their document, and the rank puts them behind it again. The stable sort
// keeps several events of one document in the order they were queued.
template <class Key>
void sort_queue(std::vector<Queued<Key>>& queue) {
    std::stable_sort(queue.begin(), queue.end(), [](const Queued<Key>& a, const Queued<Key>& b) {
        return std::tie(a.key, a.code, a.order) < std::tie(b.key, b.code, b.order);
    });
}

Decimal factor_of(const DteDTO& document, bool book) { return book && document.dte_type == "05" ? Decimal(-1) : Decimal(1); }

std::string control_without_hyphens(const DteDTO& document) {
    return BaseAnnexStrategy::dash_free_code(document.control_number);
}

}  // namespace

namespace annex_rows {

// Gives amounts at least two decimal places without rounding: 5 becomes 5.00 and 5.5 becomes 5.50,
// while 1.234 stays as it is. A zero of any scale becomes 0.00.
Decimal money(const Decimal& value) {
    if (value.is_zero()) return Decimal::from_scaled(0, -2);
    if (value.exponent() > -2) return value.quantize(2);  // only zeros are added
    return value;
}

// Reads an amount kept under _fiscora.internal_status in the document. A missing level, a null or
// a blank string all mean that nothing was returned, so callers can subtract the result without
// checking.
Decimal recorded_return(const DteDTO& document, std::string_view key) {
    const Json* fiscora = member(document.original_json, "_fiscora");
    const Json* internal = fiscora ? member(*fiscora, "internal_status") : nullptr;
    const Json* value = internal ? member(*internal, key) : nullptr;
    if (!value || value->is_null()) return Decimal(0);
    if (value->is_string()) {
        const auto trimmed = text_utils::trim(value->as_string());
        return trimmed.empty() ? Decimal(0) : Decimal::from_string(trimmed);
    }
    return Decimal::from_json(*value);
}

// Present means holding something: null, {}, [] and blank text count as absent. A number or a
// boolean counts as present, even 0 or false.
bool has_member(const Json& dte, std::string_view key) {
    const Json* value = member(dte, key);
    if (!value || value->is_null()) return false;
    if (value->is_object()) return !value->as_object().empty();
    if (value->is_string()) return !text_utils::trim(value->as_string()).empty();
    if (value->is_array()) return !value->as_array().empty();
    return true;
}

}  // namespace annex_rows

// --- purchases ---

void PurchasesAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data || model.annex_data->empty()) return;
    const bool book = model.for_vat_book;
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    const std::string classification_default = model.PREVIUS_TO_LIMIT_FEBRUARY_2024 ? "0" : "";

    // The id the provider cell shows (NRC, else NIT): the one learning stores classifications under.
    const auto provider_of = [](const DteDTO& document) -> std::int64_t {
        // Keeps the digits only, so "123-4" gives 1234.
        std::string digits;
        for (char c : document.subject_nrc.value_or(document.subject_nit.value_or(document.subject_document)))
            if (c >= '0' && c <= '9') digits += c;
        // Eighteen digits always fit in 64 bits, while a longer number could make stoll throw. No
        // digits or too many give the id 0.
        if (digits.empty() || digits.size() > 18) return 0;
        return std::stoll(digits);
    };
    std::map<std::int64_t, Classification> history;
    if (book) {
        std::vector<std::int64_t> ids;
        // All ids are collected first, so the history is fetched with one call instead of one for
        // each document.
        for (const auto& document : *model.annex_data) ids.push_back(provider_of(document));
        TaxesAnnexMetadataModel metadata(*model.session, model.business_id);
        history = metadata.get_all_most_frequent_for_providers(ids, "_purchases");
    }

    const auto invalidated = _collect_invalidated_codes();
    std::map<std::string, std::vector<ReturnEventPair>> pairs;
    if (book) {
        auto events = gather_return_events({"_returned_purchases"}, invalidated);
        // Events that name a type 14 document belong to the excluded subjects, whose generator
        // keeps exactly these.
        std::erase_if(events, [](const Json& event) { return names_excluded_subject_document(event); });
        pairs = pair_return_events(events);
    }

    std::vector<DteDTO> documents = *model.annex_data;
    sort_for_purchases(documents);
    std::vector<Queued<PurchasesSortKey>> queue;
    for (const auto& document : documents) {
        working_on(document);
        const Json& dte = document.original_json;
        // The list itself can contain return events too, so the same split is applied to it.
        if (JsonReaderDteModel::is_return_event(dte) && names_excluded_subject_document(dte)) continue;
        // The annex drops any invalidated document. The book drops only those of type "mh_status"
        // and keeps the others with their amounts.
        if (!book && is_invalidated(document, invalidated)) continue;
        if (book && document.invalidation_type == std::optional<std::string>("mh_status")) continue;

        const std::string code = normalize_code(document.generation_code);
        const auto paired = pairs.find(code);
        Decimal r_exempt, r_non_subject, r_taxed, r_vat, r_net;
        // The recorded amounts cover all returns of the document. In the annex they are deducted
        // in full, as no event rows are written there.
        if (JsonReaderDteModel::is_document_returned(dte)) {
            r_exempt = annex_rows::recorded_return(document, "returned_exenta");
            r_non_subject = annex_rows::recorded_return(document, "returned_no_sujeta");
            r_taxed = annex_rows::recorded_return(document, "returned_gravada");
            r_vat = annex_rows::recorded_return(document, "returned_vat_amount");
            r_net = annex_rows::recorded_return(document, "returned_net_amount");
            if (book && paired != pairs.end()) {
                // This month's events get rows of their own; deduct only the rest.
                ErSums shown;
                // Adds up what this month's event rows will show. With 500 bought, 100 recorded as
                // returned and 30 of it in this month's event, the document row deducts 70 and
                // shows 430; the event row shows -30, and together they give 400.
                for (const auto& pair : paired->second) {
                    const ErSums sums = _get_er_sums(*pair.event, code);
                    shown.exenta += sums.exenta;
                    shown.no_sujeta += sums.no_sujeta;
                    shown.gravadas += sums.gravadas;
                    shown.vat += sums.vat;
                    shown.net += sums.net;
                }
                // Stops at zero: with 20 recorded and 30 shown by events, a remainder of -10 would
                // raise the document's amount instead of lowering it.
                const auto rest = [](const Decimal& recorded, const Decimal& own) {
                    const Decimal left = recorded - own;
                    return left.is_negative() ? Decimal(0) : left;
                };
                r_exempt = rest(r_exempt, shown.exenta);
                r_non_subject = rest(r_non_subject, shown.no_sujeta);
                r_taxed = rest(r_taxed, shown.gravadas);
                r_vat = rest(r_vat, shown.vat);
                r_net = rest(r_net, shown.net);
            }
        }

        const Decimal factor = factor_of(document, book);
        // Returns are taken off before the sign is applied, so a type 05 document of 100 with 20
        // returned gives -80 in the book. Exempt and non-subject amounts share one column.
        const Decimal exempt = (document.compras_exentas_no_sujetas - r_exempt - r_non_subject) * factor;
        const Decimal taxed = (document.ventas_gravadas - r_taxed) * factor;
        // Everything starts in the local columns, and the other five stay zero unless the cost
        // type below moves the amounts.
        Decimal local_exempt = exempt, local_taxed = taxed;
        Decimal internacion_exempt, import_exempt, internacion_taxed, import_goods, import_services;
        std::string classes[4] = {classification_default, classification_default, classification_default,
                                  classification_default};
        if (book) {
            // A learned value replaces the default field by field; a missing or null field keeps
            // the default.
            const auto entry = history.find(provider_of(document));
            if (entry != history.end()) {
                const char* fields[4] = {"doc_operation_type", "doc_classification", "doc_sector", "doc_cost_type"};
                for (int i = 0; i < 4; ++i)
                    if (const auto* value = entry->second.if_contains(fields[i]); value && !value->is_null())
                        classes[i] = classification_text(*value);
            }
            // Only a learned cost type can be "4", as the defaults are "0" or empty. It moves the
            // amounts out of the local columns, and the issuer's country decides where they go.
            if (classes[3] == "4") {
                std::string country = path_text(dte, "emisor", "codPais");
                // The country is looked for in the issuer, then in its address, and is taken as SV
                // when neither has it.
                if (country.empty()) {
                    const Json* issuer = member(dte, "emisor");
                    if (issuer) country = path_text(*issuer, "direccion", "codPais");
                }
                if (country.empty()) country = "SV";
                local_exempt = Decimal(0);
                local_taxed = Decimal(0);
                // SV is excluded explicitly, so a purchase without a country goes to the import
                // columns and not to the internacion ones.
                if (country != "SV" && Catalogos::is_central_american(country)) {
                    internacion_exempt = exempt;
                    internacion_taxed = taxed;
                } else {
                    import_exempt = exempt;
                    bool services = false;
                    // Taxed imports are not split by item: a single item of type 2 sends the whole
                    // amount to the services column.
                    for (const auto& item : document.cuerpo_documento)
                        if (const Json* kind = member(item, "tipoItem"); kind && text_of(kind) == "2") services = true;
                    (services ? import_services : import_goods) = taxed;
                }
            }
        }
        // VAT and total are single columns, so they do not depend on whether the purchase is local
        // or imported.
        const Decimal vat = (document.vat_amount - r_vat) * factor;
        const Decimal total = (document.net_amount - r_net) * factor;

        const std::string provider = document.subject_nrc.value_or(document.subject_nit.value_or(""));
        // The DUI cell is filled only when there is neither NRC nor NIT, so a row does not
        // identify the provider twice.
        const std::string dui =
            (!document.subject_nit && !document.subject_nrc) ? document.subject_dui.value_or("") : std::string();
        // The event rows below overwrite these cells by index, so inserting or moving a column
        // means changing those indexes as well. Columns 6 to 12 hold the split amounts, 13 the
        // VAT, 14 the total, 21 the control number and 22 the descriptions.
        AnnexRow row{text(document.issue_date),
                     text("4"),
                     text(document.dte_type),
                     text(document_code_cell(document)),
                     text(provider),
                     text(document.subject_name),
                     cell(local_exempt),
                     cell(internacion_exempt),
                     cell(import_exempt),
                     cell(local_taxed),
                     cell(internacion_taxed),
                     cell(import_goods),
                     cell(import_services),
                     cell(vat),
                     cell(total),
                     text(dui),
                     text(classes[0]),
                     text(classes[1]),
                     text(classes[2]),
                     text(classes[3]),
                     text(annex_number),
                     text(document.control_number),
                     text(document.item_descriptions())};
        // The event rows share this key and the document's code, which keeps them next to it after
        // the sort.
        const auto key = get_dte_purchases_sort_key(document.sort_record());
        if (book && paired != pairs.end()) {
            for (const auto& pair : paired->second) {
                const ErSums sums = _get_er_sums(*pair.event, code);
                // Copying the row carries provider, name and classification over; only what
                // belongs to the event is replaced.
                AnnexRow event_row = row;
                const std::string date = path_text(*pair.event, "identificacion", "fecEmi");
                // An event without a date of its own takes the document's date.
                event_row[0] = date.empty() ? document.issue_date : date;
                event_row[2] = text("18");
                event_row[3] = return_event_code_cell(code);
                event_row[6] = cell(-(sums.exenta + sums.no_sujeta));
                // A return is shown wholly in the local columns 6 and 9, so the amounts copied
                // from an internacion or import document must be cleared.
                for (int column : {7, 8, 10, 11, 12}) event_row[static_cast<std::size_t>(column)] = zero();
                event_row[9] = cell(-sums.gravadas);
                event_row[13] = cell(-sums.vat);
                event_row[14] = cell(-sums.net);
                event_row[21] = path_text(*pair.event, "identificacion", "numeroControl");
                event_row[22] = text("ER");
                queue.push_back({key, code, 1, std::move(event_row)});
            }
        }
        // The document row is moved out only now, because the event rows above were copied from
        // it.
        queue.push_back({key, code, 0, std::move(row)});
    }
    sort_queue(queue);
    for (auto& queued : queue) {
        finish_row(queued.row);
        // A sink that returns false wants no more rows, and the rest of the queue is dropped.
        if (!sink(std::move(queued.row))) return;
    }
}

// --- excluded subjects ---

void ExcludedSubjectsAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data) return;
    const bool book = model.for_vat_book;
    const std::string classification_default = model.PREVIUS_TO_LIMIT_FEBRUARY_2024 ? "0" : "";
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    // Translates the document type of the JSON into the annex's own code. An unknown type gives an
    // empty string, which the callers treat differently: the document rows replace it with "3",
    // the event rows leave it blank.
    const auto identity_code = [](std::string_view document_type) -> std::string {
        if (document_type == "36") return "1";
        if (document_type == "13") return "2";
        if (document_type == "37") return "3";
        return {};
    };

    const auto invalidated = _collect_invalidated_codes();
    // Kept outside the block because the book goes through the events a second time after the
    // documents.
    std::vector<Json> events;
    std::map<std::string, std::vector<ReturnEventPair>> pairs;
    if (book) {
        events = gather_return_events({"_returned_other_purchases", "_returned_purchases"}, invalidated);
        std::erase_if(events, [](const Json& event) { return !names_excluded_subject_document(event); });
        pairs = pair_return_events(events);
    }

    std::vector<DteDTO> documents = *model.annex_data;
    if (book) {
        // Normalised codes already in the list, so that a document also found in the store is not
        // written twice.
        std::set<std::string> present;
        for (const auto& document : documents) present.insert(normalize_code(document.generation_code));
        // Documents appended before an exception stay in the list.
        try {
            auto* period = model.json_reader_dte_controller
                               ? model.json_reader_dte_controller->_get_dte_model(model.year, model.month)
                               : nullptr;
            if (period && period->store()) {
                const auto tables = period->store()->tables();
                // The table is opened only if the store lists it, since a period may have no such
                // purchases.
                if (std::find(tables.begin(), tables.end(), "_other_purchases") != tables.end()) {
                    for (const auto& record : period->store()->table("_other_purchases").all()) {
                        DteDTO extra(period->security().decrypt_document(Json(record.members)), "_other_purchases");
                        // insert reports true only for a code not met before, which also removes
                        // duplicates within the table itself.
                        if (present.insert(normalize_code(extra.generation_code)).second)
                            documents.push_back(std::move(extra));
                    }
                }
            }
        } catch (const std::exception&) {
            // The book is built from what could be read.
        }
    }
    sort_for_purchases(documents);

    std::vector<Queued<PurchasesSortKey>> queue;
    // Pairs of event code and document code that already have a row; the pass over the events uses
    // it to skip them.
    std::set<std::pair<std::string, std::string>> written;
    for (const auto& document : documents) {
        working_on(document);
        const Json& dte = document.original_json;
        // Return events get no row as documents. In the book they appear through their pairs or in
        // the last pass.
        if (JsonReaderDteModel::is_return_event(dte)) continue;
        if (document.dte_type != "14" && document.category != std::optional<std::string>("_other_purchases")) continue;
        if (!book && is_invalidated(document, invalidated)) continue;

        Decimal r_net, r_vat;
        // Only the annex deducts returns here. The book keeps the document at its full amount and
        // lets the event rows subtract, so deducting here too would count a return twice.
        if (!book && JsonReaderDteModel::is_document_returned(dte)) {
            r_net = annex_rows::recorded_return(document, "returned_net_amount");
            r_vat = annex_rows::recorded_return(document, "returned_vat_amount");
        }
        std::string identity;
        if (document.subject_dui) identity = "2";
        else if (document.subject_nit) identity = "1";
        else {
            // With neither DUI nor NIT the type is read from the receiver, or from
            // "sujetoExcluido" when that is not an object. An unknown type ends up as "3".
            const Json* subject = member(dte, "receptor");
            if (!subject || !subject->is_object()) subject = member(dte, "sujetoExcluido");
            identity = subject ? identity_code(text_of(member(*subject, "tipoDocumento"))) : std::string();
            if (identity.empty()) identity = "3";
        }
        const std::string number = document.subject_nit ? *document.subject_nit
                                   : document.subject_dui ? *document.subject_dui
                                                          : document.subject_document;
        const std::string code = normalize_code(document.generation_code);
        AnnexRow row{text(identity),
                     text(number),
                     text(document.subject_name),
                     text(document.issue_date),
                     text(document.reception_stamp),
                     text(book ? format_dte_generation_code("14", code) : dash_free_code(document.generation_code)),
                     cell(document.net_amount - r_net),
                     cell(document.withheld_vat - r_vat),
                     text(classification_default),
                     text(classification_default),
                     text(classification_default),
                     text(classification_default),
                     text(annex_number)};
        // The documents are already in order and the annex adds no event rows, so a row can be
        // written at once without the queue.
        if (!book) {
            finish_row(row);
            if (!sink(std::move(row))) return;
            continue;
        }
        const auto key = get_dte_purchases_sort_key(document.sort_record());
        if (const auto paired = pairs.find(code); paired != pairs.end()) {
            for (const auto& pair : paired->second) {
                const ErSums sums = _get_er_sums(*pair.event, code);
                AnnexRow event_row = row;
                const std::string date = path_text(*pair.event, "identificacion", "fecEmi");
                event_row[3] = date.empty() ? document.issue_date : date;
                // The event's own stamp replaces the document's; without one, its control number
                // identifies it.
                std::string stamp = text_of(member(*pair.event, "reception_stamp"));
                if (stamp.empty()) stamp = path_text(*pair.event, "identificacion", "numeroControl");
                event_row[4] = stamp;
                event_row[5] = return_event_code_cell(code);
                event_row[6] = cell(-sums.net);
                event_row[7] = cell(-sums.vat);
                queue.push_back({key, code, 1, std::move(event_row)});
                // Both codes are normalised, as in the last pass; otherwise the lookup there would
                // miss and the return would appear twice.
                written.insert({normalize_code(path_text(*pair.event, "identificacion", "codigoGeneracion")), code});
            }
        }
        queue.push_back({key, code, 0, std::move(row)});
    }
    if (book) {
        // Catches the returns whose document has no row in this book, for example one issued in
        // another period. Without this pass their amounts would be missing from the totals.
        for (const auto& event : events) {
            const std::string display = resolve_er_display_code(event);
            if (display.empty()) continue;
            const std::string event_code = normalize_code(path_text(event, "identificacion", "codigoGeneracion"));
            const Json* subject = member(event, "emisor");
            // The issuer is used only if it has some identification, otherwise the receiver. With
            // neither, the row keeps a blank number and the name "ER".
            if (!subject || !(annex_rows::has_member(*subject, "nit") || annex_rows::has_member(*subject, "nrc") ||
                              annex_rows::has_member(*subject, "numDocumento")))
                subject = member(event, "receptor");
            // An event that names several documents gives one row for each, with the sums for that
            // document only.
            for (const Json* entry : as_list(member(event, "documentoRelacionado"))) {
                const std::string related = related_document_code(*entry, "codigoGeneracion", "numeroDocumento");
                if (related.empty()) continue;
                const std::string target = normalize_code(related);
                // A failed insert means the pair was written with its document or is listed twice
                // in the event.
                if (!written.insert({event_code, target}).second) continue;
                const ErSums sums = _get_er_sums(event, target);
                std::string number, name = "ER", type;
                if (subject) {
                    // The first key with a non-blank value wins, in the order given.
                    for (const char* key : {"nit", "nrc", "numDocumento", "documento"})
                        if (number.empty() && annex_rows::has_member(*subject, key)) number = text_of(member(*subject, key));
                    if (annex_rows::has_member(*subject, "nombre")) name = text_of(member(*subject, "nombre"));
                    type = identity_code(text_of(member(*subject, "tipoDocumento")));
                }
                const std::string date = path_text(event, "identificacion", "fecEmi");
                std::string stamp = text_of(member(event, "reception_stamp"));
                if (stamp.empty()) stamp = path_text(event, "identificacion", "numeroControl");
                AnnexRow row{text(type), text(number), text(name), text(date), text(stamp), text(display),
                             cell(-sums.net), cell(-sums.vat), text(classification_default),
                             text(classification_default), text(classification_default),
                             text(classification_default), text(annex_number)};
                // There is no document whose sort key could be shared, so one is made from the
                // event's own data, with midnight as its time.
                DteSortRecord record;
                record.issue_date = date;
                record.issue_time = "00:00:00";
                record.control_number = stamp;
                record.subject_name = name;
                queue.push_back({get_dte_purchases_sort_key(record), event_code, 2, std::move(row)});
            }
        }
    }
    sort_queue(queue);
    for (auto& queued : queue) {
        finish_row(queued.row);
        if (!sink(std::move(queued.row))) return;
    }
}

// --- sales to contributors ---

void SalesContributorAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data) return;
    const bool book = model.for_vat_book;
    const std::string income_default = model.PREVIUS_TO_LIMIT_JANUARY_2025 ? "0" : "";
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    const auto invalidated = _collect_invalidated_codes();
    std::vector<DteDTO> documents = *model.annex_data;
    // No queue is needed here: the one extra row a document can get is written directly after it.
    sort_for_sales(documents);
    for (const auto& document : documents) {
        working_on(document);
        const Json& dte = document.original_json;
        if (!book && is_invalidated(document, invalidated)) continue;
        std::string receiver_id = document.subject_nit.value_or(document.subject_nrc.value_or(""));
        std::string receiver_dui = document.subject_dui.value_or("");
        // Type 04 takes its identification from subject_document. If the receiver's document type
        // is 13 the number goes to the DUI, and the other id is cleared because the DUI cell is
        // filled only when that id is empty.
        if (document.dte_type == "04") {
            if (path_text(dte, "receptor", "tipoDocumento") == "13") {
                receiver_dui = document.subject_document;
                receiver_id.clear();
            } else {
                receiver_id = document.subject_document;
            }
        }
        const Decimal factor = factor_of(document, book);
        const bool set_aside = is_set_aside(document, book);
        // The amounts stay zero for a document set aside, so its row still shows the number as
        // used without adding to the totals.
        Decimal amounts[7];  // columns 9 to 15
        if (!set_aside) {
            // For a sale on behalf of a third party the taxed amount and the VAT go to columns 13
            // and 14 instead of 11 and 12, and the exempt and non-subject columns stay zero.
            // Column 15 holds the total in both cases.
            if (const Json* third = member(dte, "ventaTercero"); third && !third->is_null()) {
                amounts[4] = document.ventas_gravadas * factor;
                amounts[5] = document.vat_amount * factor;
            } else {
                amounts[0] = document.ventas_exentas * factor;
                amounts[1] = document.ventas_no_sujetas * factor;
                amounts[2] = document.ventas_gravadas * factor;
                amounts[3] = document.vat_amount * factor;
            }
            amounts[6] = document.net_amount * factor;
        }
        const std::string code = (set_aside && book ? "INV " : "") + dash_free_code(document.generation_code);
        // Gives columns 0 to 8, so the seven amounts appended next land in columns 9 to 15. The
        // reversal below relies on that offset.
        AnnexRow row{text(document.issue_date), text("4"), text(document.dte_type),
                     text(control_without_hyphens(document)), text(document.reception_stamp), text(code), text(""),
                     text(receiver_id), text(set_aside ? std::string("ANULADO") : document.subject_name)};
        for (const auto& amount : amounts) row.push_back(cell(amount));
        row.push_back(text(receiver_id.empty() ? receiver_dui : std::string()));
        row.push_back(text(income_default));
        row.push_back(text(income_default));
        row.push_back(text(annex_number));
        finish_row(row);
        AnnexRow reverse;
        if (book && document.invalidation_type == std::optional<std::string>("invalidation_event")) {
            // The book shows such a document in full and then cancels it: a row of 100.00 is
            // followed by one of -100.00, and the two sum to zero. The copy is taken before the
            // row is moved into the sink.
            reverse = row;
            reverse[5] = "INV " + dash_free_code(document.generation_code);
            for (std::size_t i = 0; i < 7; ++i) reverse[9 + i] = cell(-amounts[i]);
        }
        if (!sink(std::move(row))) return;
        if (!reverse.empty() && !sink(std::move(reverse))) return;
    }
}

// --- sales on behalf of domiciled principals ---

void SalesForDomiciledThirdPartiesAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data) return;
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    const auto invalidated = _collect_invalidated_codes();
    std::vector<DteDTO> documents = *model.annex_data;
    sort_for_sales(documents);
    for (const auto& document : documents) {
        working_on(document);
        if (!model.for_vat_book && is_invalidated(document, invalidated)) continue;
        const Json& dte = document.original_json;
        // Documents without a third party give no row. The check also rules out null, so the
        // member can be dereferenced in the next line.
        if (!annex_rows::has_member(dte, "ventaTercero")) continue;
        const Json& principal = *member(dte, "ventaTercero");
        // The NIT identifies the principal, or the NRC when the NIT is blank. The DUI is shown
        // only if both are blank.
        std::string id = text_of(member(principal, "nit"));
        if (text_utils::trim(id).empty()) id = text_of(member(principal, "nrc"));
        const std::string name = text_of(member(principal, "nombre"));
        // For type 01 the VAT is taken out of the total: 113.00 with 13.00 of VAT gives 100.00.
        // Other types use the net amount as it stands.
        const Decimal operation =
            document.dte_type == "01" ? document.net_amount - document.vat_amount : document.net_amount;
        AnnexRow row{text(id),
                     text(name),
                     text(document.issue_date),
                     text(document.dte_type),
                     text(document.reception_stamp),
                     text(control_without_hyphens(document)),
                     text(dash_free_code(document.generation_code)),
                     cell(operation),
                     cell(document.vat_amount),
                     AnnexCell{},
                     AnnexCell{},
                     AnnexCell{},
                     AnnexCell{},
                     text(text_utils::trim(id).empty() ? text_of(member(principal, "dui")) : std::string()),
                     text(annex_number)};
        finish_row(row);
        if (!sink(std::move(row))) return;
    }
}

// --- advance, withholding and perception ---

Decimal VatWithholdingAnnexStrategy::amount_of(const DteDTO& document) const {
    // One class serves two annexes, and the annex key decides whether the document's VAT or the
    // withheld VAT is reported.
    return model.annex == "vat_withholding_13_percent" ? document.vat_amount : document.withheld_vat;
}

// Among sales to contributors only those with a non-empty third party count; in other categories
// every document is accepted.
bool VatWithholdingAnnexStrategy::accepts(const DteDTO& document) const {
    return model.category != "_sales_contributor" || annex_rows::has_member(document.original_json, "ventaTercero");
}

// Shared generator for advance, withholding and perception. What differs between them comes from
// amount_of, accepts and subject_amount_of; the sorting, the filtering and the column layout are
// decided here.
void TaxCreditAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data) return;
    const bool book = model.for_vat_book;
    const bool sales = model.category == "_sales_contributor";
    const std::string annex_number = TaxesAnnexesModel::get_annex_number(model.annex, model.category);
    const auto& kinds = MAPPINGS_DOC_TYPES();
    const auto kind = kinds.find(model.annex);
    // An annex without an entry gets an empty list, and then only the types admitted by name in
    // the loop can pass.
    const std::vector<std::string> types = kind == kinds.end() ? std::vector<std::string>{} : kind->second.document_types;
    const auto invalidated = _collect_invalidated_codes();
    std::vector<DteDTO> documents = *model.annex_data;
    if (sales) sort_for_sales(documents);
    else sort_for_purchases(documents);
    const bool advance = model.annex == "advance_to_account_2_percent";
    for (const auto& document : documents) {
        working_on(document);
        const std::string& type = document.dte_type;
        // Types "18" and "er" pass whatever the annex's own list says.
        if (std::find(types.begin(), types.end(), type) == types.end() && type != "18" && type != "er") continue;
        if (!book && is_invalidated(document, invalidated)) continue;
        const Decimal factor = factor_of(document, book);
        Decimal amount = amount_of(document);
        // A document without an amount for this annex gets no row, even if its type is listed.
        if (amount.is_zero()) continue;
        amount = amount * factor;
        if (!accepts(document)) continue;
        const Decimal subject = subject_amount_of(document) * factor;
        const std::string nit = document.subject_nit.value_or("");
        // The DUI is given only when there is no NIT, so the row identifies the party once.
        const std::string dui = document.subject_nit ? std::string() : document.subject_dui.value_or("");
        const std::string code = dash_free_code(document.generation_code);
        const std::string& stamp = document.reception_stamp;
        AnnexRow row;
        // There are four layouts, of 8 to 10 columns. The advance annex has no document type
        // column, and sales repeat the generation code before the stamp. A change to one layout
        // does not reach the others.
        if (advance && !sales)
            row = {text(nit), text(document.issue_date), text(stamp), text(code), cell(subject), cell(amount),
                   text(dui), text(annex_number)};
        else if (advance)
            row = {text(nit), text(document.issue_date), text(code), text(stamp), text(code), cell(subject),
                   cell(amount), text(dui), text(annex_number)};
        else if (!sales)
            row = {text(nit), text(document.issue_date), text(type), text(stamp), text(code), cell(subject),
                   cell(amount), text(dui), text(annex_number)};
        else
            row = {text(nit), text(document.issue_date), text(type), text(code), text(stamp), text(code),
                   cell(subject), cell(amount), text(dui), text(annex_number)};
        finish_row(row);
        if (!sink(std::move(row))) return;
    }
}

// --- invalidated documents ---

void InvalidatedDocumentsAnnexStrategy::generate_rows(const RowSink& sink) {
    if (!model.annex_data) return;
    std::vector<DteDTO> documents = *model.annex_data;
    sort_for_sales(documents);
    for (const auto& document : documents) {
        working_on(document);
        // The annex lists the documents that were invalidated, not the events that did it.
        if (JsonReaderDteModel::is_invalidation_event(document.original_json)) continue;
        // A row needs generation code, control number and type; a document lacking one is skipped,
        // and so is type 18.
        if (document.generation_code.empty() || document.control_number.empty() || document.dte_type.empty() ||
            document.dte_type == "18")
            continue;
        // The integer zeros fill number columns that do not apply here.
        // validate_physical_document_row treats "0" in columns 2 and 3 as not set.
        AnnexRow row{text(control_without_hyphens(document)),
                     text("4"),
                     std::int64_t{0},
                     std::int64_t{0},
                     text(document.dte_type),
                     text("D"),
                     text(document.reception_stamp),
                     std::int64_t{0},
                     std::int64_t{0},
                     text(dash_free_code(document.generation_code))};
        if (!sink(std::move(row))) return;
    }
}

// --- registration ---

void register_annex_strategies() {
    // Every maker is a lambda with a type of its own, so the generic parameter lets one helper
    // take them all.
    const auto add = [](const std::string& key, auto make) {
        TaxesAnnexesModel::register_strategy_if_absent(key, make);
    };
    add("_purchases", [](TaxesAnnexesModel& m) { return std::make_unique<PurchasesAnnexStrategy>(m); });
    add("excluded_subjects", [](TaxesAnnexesModel& m) { return std::make_unique<ExcludedSubjectsAnnexStrategy>(m); });
    add("_consumer_sales", [](TaxesAnnexesModel& m) { return std::make_unique<ConsumerSalesAnnexStrategy>(m); });
    add("_sales_contributor", [](TaxesAnnexesModel& m) { return std::make_unique<SalesContributorAnnexStrategy>(m); });
    add("sales_for_domiciled_third_parties",
        [](TaxesAnnexesModel& m) { return std::make_unique<SalesForDomiciledThirdPartiesAnnexStrategy>(m); });
    add("advance_to_account_2_percent",
        [](TaxesAnnexesModel& m) { return std::make_unique<AdvanceToAccount2PercentAnnexStrategy>(m); });
    // The same class is registered under this key and the next; it tells them apart by
    // model.annex.
    add("vat_withholding_1_percent", [](TaxesAnnexesModel& m) { return std::make_unique<VatWithholdingAnnexStrategy>(m); });
    add("vat_withholding_13_percent",
        [](TaxesAnnexesModel& m) { return std::make_unique<VatWithholdingAnnexStrategy>(m); });
    add("vat_perception_1_percent", [](TaxesAnnexesModel& m) { return std::make_unique<VatPerceptionAnnexStrategy>(m); });
    add("_invalidated_documents",
        [](TaxesAnnexesModel& m) { return std::make_unique<InvalidatedDocumentsAnnexStrategy>(m); });
}

}  // namespace fiscora
