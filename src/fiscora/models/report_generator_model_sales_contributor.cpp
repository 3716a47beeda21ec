// The sales-to-taxpayers book context: one line per document of the
// sales-to-taxpayers annex in book mode with its perceived and withheld VAT, the
// five annex sections, and a summary that also holds the month's consumer sales,
// exports and return events, taken from a full consumer-sales context.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/base_annex_strategy.h"
#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/report_generator_model_shared.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

using text_utils::trim;
using namespace book_context;
using json_access::member;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("ReportGeneratorModel"); }

constexpr const char* SALES_CONTRIBUTOR = "_sales_contributor";

// Gives an empty text when the document has no "identificacion" block, so callers can compare the
// result directly.
std::string identification_text(const Json& dte, std::string_view key) {
    const Json* ident = member(dte, "identificacion");
    return ident ? member_text(*ident, key) : std::string();
}

// Either mark is enough: the stored type, or the event type inside the JSON for documents whose
// stored type says something else.
bool is_return_event(const DteDTO& document) {
    return trim(document.dte_type) == "18" || identification_text(document.original_json, "tipoEvento") == "18";
}

// Unlike the purchases totals, this one also sums perceived and withheld VAT. They stay out of the
// total, because each row's total is built without them.
void add_row(SalesContributorTotals& t, const SalesContributorBookRow& r) {
    t.ventas_exentas += r.ventas_exentas;
    t.ventas_no_suj += r.ventas_no_suj;
    t.ventas_gravadas += r.ventas_gravadas;
    t.debito_fiscal += r.debito_fiscal;
    t.ventas_terceros += r.ventas_terceros;
    t.debito_terceros += r.debito_terceros;
    t.perceived_vat += r.perceived_vat;
    t.withheld_vat += r.withheld_vat;
    t.total += r.total;
}

// How one annex section reads its annex's rows.
struct SectionColumns {
    // Used as the annex key, as the key into the document type mapping in book mode, and as the
    // key of the printed section.
    const char* key;
    // Selects the source: true feeds the annex the matching documents of this call, false lets it
    // read the month's stored table.
    bool book_mode;
    // Zero-based cell positions. The table below is filled by position, so fields and numbers must
    // be changed together.
    std::size_t date, id, dui, number;
    int name;  // a column, or -1 for the document's subject name
    std::size_t amount, second;
    int total_sign;  // total = amount + sign x second
    std::vector<std::string> headers;
};

// The entries stand in printing order. The two withholding sections subtract their second amount
// and the others add it: 100.00 with 1.00 gives 99.00 under withholding and 101.00 under
// perception.
const std::vector<SectionColumns>& section_columns() {
    static const std::vector<SectionColumns> table{
        {"sales_for_domiciled_third_parties", false, 2, 0, 13, 6, 1, 7, 8, 1,
         {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente", "Monto", "IVA", "Total"}},
        {"advance_to_account_2_percent", true, 1, 0, 7, 4, -1, 5, 6, 1,
         {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente", "Monto", "Anticipo", "Total"}},
        {"vat_withholding_1_percent", true, 1, 0, 8, 5, -1, 6, 7, -1,
         {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente", "Monto", "Retenido", "Total"}},
        {"vat_withholding_13_percent", true, 1, 0, 8, 5, -1, 6, 7, -1,
         {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente", "Monto", "Retenido 13%", "Total"}},
        {"vat_perception_1_percent", true, 1, 0, 8, 5, -1, 6, 7, 1,
         {"Fecha", "NRC/NIT", "Número de Documento", "Nombre Cliente", "Monto", "Percibido", "Total"}},
    };
    return table;
}

}  // namespace

// The main annex gives the book's rows, which feed the taxpayers' part of the summary, the totals
// and the printed lines. Returns are then summed from the documents' JSON, and a complete
// consumer-sales context is built for the consumers' and exports' figures. The annex object owns
// the documents throughout, so it has to outlive every later step.
VatBookContext ReportGeneratorModel::prepare_sales_contributor_context_from_dtes(
    std::vector<DteDTO> incoming, std::string_view year_text, std::string_view month_text, std::string_view nrc,
    std::string_view company_name, std::string_view nit, std::string_view format_type) {
    const int year = parse_whole(year_text, "year");
    const int month = parse_whole(month_text, "month");
    const auto business_id = JsonReaderBusinessModel::business_id_of(nrc);
    if (!business_id) throw std::invalid_argument("business id is not a whole number: " + std::string(nrc));
    const std::string year_key = std::to_string(year), month_key = two_digits(month);

    // 1. Main annex in book mode over every given document.
    TaxesAnnexesModel annex(*session_, year_key, month_key, *business_id, SALES_CONTRIBUTOR, SALES_CONTRIBUTOR,
                            std::nullopt, translation_model_);
    // Set before load, which is what builds the rows in book mode.
    annex.for_vat_book = true;
    annex.set_annex_data(std::move(incoming));  // the model keeps the one copy every step reads
    // Refers to the annex's own list, and by_code below keeps pointers into it. Giving this annex
    // other data later would leave both dangling, which is why the sections use models of their
    // own.
    const std::vector<DteDTO>& dtes = *annex.annex_data;
    const AnnexLoad loaded = annex.load();
    if (!loaded.error.empty()) throw std::runtime_error("sales-to-taxpayers annex failed: " + loaded.error);

    // 2. Perceived and withheld VAT by printed number.
    struct Pair {
        Decimal perceived, withheld;
    };
    // Keyed by the number as the annex prints it, so a document has one entry for its plain line
    // and another for its "INV " line.
    std::map<std::string, Pair> pairs;
    std::map<std::string, const DteDTO*> by_code;
    for (const auto& d : dtes) {
        const std::string plain = book_plain_code(d.generation_code);
        // The first document with a code is kept. Blank codes stay out, so the empty key never
        // exists.
        if (!plain.empty()) by_code.try_emplace(plain, &d);
        if (d.generation_code.empty()) continue;
        // Type "05" turns both amounts negative before the invalidation cases below are applied.
        const Decimal f = trim(d.dte_type) == "05" ? Decimal(-1) : Decimal(1);
        const Pair own{d.perceived_vat * f, d.withheld_vat * f};
        const std::string code = BaseAnnexStrategy::dash_free_code(d.generation_code);
        const auto type = JsonReaderDteModel::get_invalidation_type(d.original_json);
        // With an invalidation event the "INV " line takes the opposite sign: a perceived 1.50
        // becomes 1.50 on the document's line and -1.50 on the other, so the pair adds up to zero.
        if (type == std::optional<std::string>("invalidation_event")) {
            pairs[code] = own;
            pairs["INV " + code] = Pair{-own.perceived, -own.withheld};
        } else if (type || d.invalidated) {
            pairs[code] = pairs["INV " + code] = Pair{};  // set aside by an MH answer
        } else {
            // For all other documents either spelling of the number finds the same signed amounts.
            pairs[code] = pairs["INV " + code] = own;
        }
    }
    auto find_document = [&](std::string_view code) -> const DteDTO* {
        const std::string plain = book_plain_code(code);
        auto it = plain.empty() ? by_code.end() : by_code.find(plain);
        return it == by_code.end() ? nullptr : it->second;
    };

    // 3 and 4. Book rows, the taxpayers' sums and the totals of the printed rows.
    SalesContributorSummary summary;
    auto& c = summary.contribuyente;
    std::vector<SalesContributorBookRow> rows;
    SalesContributorTotals totals;
    rows.reserve(loaded.rows.size());
    for (const auto& arow : loaded.rows) {
        SalesContributorBookRow r;
        const std::string numero = cell_text(arow, 5);
        // Searched with the number exactly as printed, because the "INV " prefix decides which
        // sign applies; find_document below reduces the number to its plain code instead.
        const auto pair = pairs.find(numero);
        const DteDTO* document = find_document(numero);
        r.ventas_exentas = cell_amount(arow, 9);
        r.ventas_no_suj = cell_amount(arow, 10);
        r.ventas_gravadas = cell_amount(arow, 11);
        r.debito_fiscal = cell_amount(arow, 12);
        r.ventas_terceros = cell_amount(arow, 13);
        r.debito_terceros = cell_amount(arow, 14);
        if (pair != pairs.end()) {
            r.perceived_vat = pair->second.perceived;
            r.withheld_vat = pair->second.withheld;
        }
        // Six amounts make up the total, and perceived and withheld VAT are shown beside it:
        // taxable 100.00 with debit 13.00 and 1.00 perceived gives 113.00, not 114.00.
        r.total = r.ventas_exentas + r.ventas_no_suj + r.ventas_gravadas + r.debito_fiscal + r.ventas_terceros +
                  r.debito_terceros;
        r.fecha = cell_text(arow, 0);
        r.clase_documento = cell_text(arow, 1);
        // Trimmed because it is compared with "09" here and with "18" when the rows are displayed.
        r.tipo_documento = std::string(trim(cell_text(arow, 2)));
        r.numero_resolucion = cell_text(arow, 3);
        r.serie = cell_text(arow, 4);
        r.numero = numero;
        r.control_interno = cell_text(arow, 6);
        r.nombre = cell_text(arow, 8);
        r.dui = cell_text(arow, 16);
        r.nit_nrc = _resolve_subject_identifier(cell_text(arow, 7), r.dui, document);
        // The taxpayers' sums are taken from each annex row before the type check below, so they
        // include type "09".
        c.no_sujetas += r.ventas_no_suj;
        c.exentas += r.ventas_exentas;
        c.gravadas += r.ventas_gravadas;
        c.iva += r.debito_fiscal;
        c.terceros += r.ventas_terceros;
        c.iva_terceros += r.debito_terceros;
        // Type "09" lines are neither printed nor totalled; the summary has already counted them.
        // The totals can thus be lower than the taxpayers' part of the summary.
        if (r.tipo_documento == "09") continue;
        add_row(totals, r);
        rows.push_back(std::move(r));
    }
    c.total = c.no_sujetas + c.exentas + c.gravadas + c.iva + c.terceros + c.iva_terceros;

    // 5. Return events among the given documents, by the type they return.
    Decimal returned_taxpayers, returned_exports;
    try {
        // Gathered in a full pass of its own, since an invalidation may stand after the return it
        // cancels. A return whose code is in this set is ignored below.
        std::set<std::string> invalidation_targets;
        for (const auto& d : dtes)
            if (JsonReaderDteModel::is_invalidation_event(d.original_json))
                if (const Json* target = member(d.original_json, "documento"))
                    invalidation_targets.insert(book_plain_code(member_text(*target, "codigoGeneracion")));
        for (const auto& d : dtes) {
            if (!is_return_event(d) || is_invalidated_document(d)) continue;
            if (invalidation_targets.count(book_plain_code(event_code(d)))) continue;
            // A return may name several documents of different types, so its amounts are read and
            // assigned per target.
            for (const Json* related : related_documents(d.original_json)) {
                const std::string target = book_plain_code(member_text(*related, "codigoGeneracion"));
                if (target.empty()) continue;
                const ErSums sums = _get_er_sums(d.original_json, target);
                const Decimal returned = sums.net + sums.vat;
                if (returned.is_zero()) continue;
                const std::string type(trim(member_text(*related, "tipoDocumento")));
                // The type of the returned document, not of the event, picks the group: "11" goes
                // to exports, "03", "05" and "06" to taxpayers. Any other type adds nothing in
                // this step.
                if (type == "11") returned_exports += returned;
                else if (type == "03" || type == "05" || type == "06") returned_taxpayers += returned;
            }
        }
    } catch (const std::exception& error) {
        // A return whose amounts do not read fails the book rather than printing less.
        SPDLOG_LOGGER_WARN(logger(), "Could not derive sales return-event totals from loaded DTEs: {}", error.what());
        throw std::runtime_error(std::string("sales return-event totals failed: ") + error.what());
    }

    // 6. Consumer sales and exports from a full consumer-sales context.
    auto& f = summary.consumidor;
    auto& x = summary.exportaciones;
    auto& er = summary.er;
    try {
        JsonReaderDteController controller(session_, *business_id);
        std::vector<DteDTO> consumer;
        // Codes already in the consumer list. Stored documents come first, so one that was also
        // passed in, or that appears among the later returns, is not counted twice.
        std::set<std::string> noted;
        if (controller.period_exists(year_key, month_key)) {
            consumer = controller.load(year_key, month_key, std::string("_consumer_sales")).documents;
            for (const auto& d : consumer) noted.insert(book_plain_code(event_code(d)));
        }
        for (const auto& d : dtes) {
            auto invoice = [](std::string_view type) { return type == "01" || type == "11" || type == "14"; };
            // A document qualifies when either its stored type or the type in its JSON is "01",
            // "11" or "14".
            if (!invoice(trim(d.dte_type)) && !invoice(identification_text(d.original_json, "tipoDte"))) continue;
            const std::string plain = book_plain_code(event_code(d));
            // Documents without a code cannot be compared, so they are added as they are; the
            // check for blank must come first.
            if (!plain.empty() && !noted.insert(plain).second) continue;
            // Copied, not moved: the annex's list is still needed for the sections and the display
            // codes.
            consumer.push_back(d);
        }
        // Adds the returns this helper delivers to the same list, under the same rule against
        // duplicates, so the consumer-sales context can take them into account.
        for_each_later_return(controller, year, month, [&](DteDTO& event) {
            if (!is_return_event(event)) return;
            const std::string plain = book_plain_code(event_code(event));
            if (!plain.empty() && !noted.insert(plain).second) return;
            consumer.push_back(std::move(event));
        });
        // Builds the whole consumer-sales book with return effects applied and keeps just its
        // summary and rows. The controller's locked periods are passed on, so the locks known from
        // this load reach the nested book.
        const VatBookContext sales = prepare_consumer_sales_context_from_dtes(
            std::move(consumer), year_key, month_key, nrc, company_name, "grouped_day", nit, true,
            controller.locked_periods);
        f.no_sujetas = sales.summary.ventas_no_sujetas;
        f.exentas = sales.summary.ventas_exentas;
        f.gravadas = sales.summary.ventas_netas_gravadas;
        f.iva = sales.summary.iva_debito;
        // Net sales and VAT arrive as separate figures, so both are added. The two third-party
        // fields are not filled for consumers and count as zero.
        f.total = f.no_sujetas + f.exentas + f.gravadas + f.iva + f.terceros + f.iva_terceros;
        for (const auto& r : sales.rows) {
            const Decimal exports = r.dentro_ca + r.fuera_ca + r.servicios + r.zona_franca;
            // Ordinary rows feed the exports group and return rows feed er, so x holds exports
            // before returns and the two groups do not overlap.
            if (!is_return_event_row(r)) {
                x.dentro_ca += r.dentro_ca;
                x.fuera_ca += r.fuera_ca;
                x.servicios += r.servicios;
                x.zona_franca += r.zona_franca;
                continue;
            }
            // Return rows carry local taxable sales with VAT included. Dividing gives the net and
            // the VAT is the remainder, so a rounding difference in the net is taken up by the
            // VAT.
            const Decimal net = rounded(r.gravadas_locales / VAT_FACTOR);
            const Decimal vat = rounded(r.gravadas_locales - net);
            er.exentas += r.exentas;
            er.no_sujetas += r.no_sujetas;
            er.gravadas += net;
            er.iva += vat;
            // The consumers' part is the sum of the four figures just added, leaving the row's
            // exports to their own field.
            er.consumidor += r.exentas + r.no_sujetas + net + vat;
            er.exportaciones += exports;
        }
    } catch (const std::exception& error) {
        // Figures read short would print a wrong summary: the book fails instead.
        SPDLOG_LOGGER_WARN(logger(), "Could not load consumer sales totals for contributor summary: {}", error.what());
        throw std::runtime_error(std::string("consumer sales totals failed: ") + error.what());
    }
    x.total = x.dentro_ca + x.fuera_ca + x.servicios + x.zona_franca;

    // 7. The returns of this book's own documents.
    er.contribuyente += returned_taxpayers;
    // Added to what the consumer-sales rows already put there, hence += and not an assignment.
    er.exportaciones += returned_exports;
    // Just the three groups are summed. The exempt, non-subject, taxable and VAT fields break down
    // the consumers' part, so adding them would count it twice.
    er.total = er.contribuyente + er.consumidor + er.exportaciones;

    // 8. Annex sections.
    std::vector<AnnexSection> sections;
    // Asked once, before the loop, since the answer is the same for each section; the controller
    // is gone when the lambda returns.
    const bool month_stored = [&] {
        JsonReaderDteController controller(session_, *business_id);
        return controller.period_exists(year_key, month_key);
    }();
    for (const SectionColumns& columns : section_columns()) {
        TaxesAnnexesModel model(*session_, year_key, month_key, *business_id, SALES_CONTRIBUTOR, columns.key,
                                std::nullopt, translation_model_);
        if (columns.book_mode) {
            // Its strategy reads only its kind's types and return events: hand it just those.
            const auto& types = MAPPINGS_DOC_TYPES().at(columns.key).document_types;
            // A copy per section, because the annex takes over the list it is given while
            // find_document still points into the shared one.
            std::vector<DteDTO> kind;
            for (const auto& d : dtes)
                if (d.dte_type == "18" || d.dte_type == "er" ||
                    std::find(types.begin(), types.end(), d.dte_type) != types.end())
                    kind.push_back(d);
            model.for_vat_book = true;
            model.set_annex_data(std::move(kind));
        } else if (!month_stored || !model.get_documents(SALES_CONTRIBUTOR)) {
            continue;  // the third parties' section only when the month's table has such documents
        }
        const AnnexLoad section_load = model.load();
        if (!section_load.error.empty())
            throw std::runtime_error(std::string(columns.key) + " annex failed: " + section_load.error);
        // Empty book-mode sections are dropped. The third parties' section is judged by its stored
        // documents instead, and so stays even when it has no rows.
        if (columns.book_mode && section_load.rows.empty()) continue;
        AnnexSection section{columns.key, columns.headers, {}};
        for (const auto& arow : section_load.rows) {
            // Reduced to the plain code once, for the lookup and for the number printed below.
            const std::string plain = book_plain_code(cell_text(arow, columns.number));
            const DteDTO* document = find_document(plain);
            AnnexSectionRow row;
            row.fecha = cell_text(arow, columns.date);
            row.counterpart_id =
                _resolve_subject_identifier(cell_text(arow, columns.id), cell_text(arow, columns.dui), document);
            row.numero_documento = document ? format_dte_generation_code(document->dte_type, plain) : plain;
            // A name column is used where the annex has one; the other sections take the name from
            // the document, or leave it blank when none matches.
            row.counterpart_name =
                columns.name >= 0 ? cell_text(arow, std::size_t(columns.name)) : (document ? document->subject_name : "");
            row.amount = money_or_zero(cell_amount(arow, columns.amount));
            row.second_amount = money_or_zero(cell_amount(arow, columns.second));
            row.total = columns.total_sign > 0 ? row.amount + row.second_amount : row.amount - row.second_amount;
            section.rows.push_back(std::move(row));
        }
        sections.push_back(std::move(section));
    }

    // 9. Display of the main rows.
    const bool prefixed = format_type.find("vertical") == std::string_view::npos &&
                          format_type.find("with_annexes") == std::string_view::npos;
    // Filled from rows after all sums are done, so changing or dropping a line here affects the
    // printed list alone.
    std::vector<SalesContributorBookRow> shown;
    shown.reserve(rows.size());
    for (auto& r : rows) {
        if (r.tipo_documento == "18") {
            const DteDTO* event = find_document(r.numero);
            // A return line prints this display code in place of its own number; if the event or
            // its display code is not found, the line is left out.
            const std::string display = event ? resolve_er_display_code(event->original_json) : std::string();
            if (display.empty()) continue;  // still counted in the totals and the summary
            r.numero = display;
        } else if (prefixed && !r.numero.empty()) {
            // Numbers get their type prefix except in layouts whose name contains "vertical" or
            // "with_annexes", which print the number as the annex gave it.
            r.numero = format_dte_generation_code(r.tipo_documento, r.numero);
        }
        shown.push_back(std::move(r));
    }

    // 10. The context.
    VatBookContext context;
    fill_period(context, company_name, nrc, nit, year_text, year, month);
    context.sales_contributor_rows = std::move(shown);
    // Computed before the display step, so these totals can include return lines that are not
    // printed.
    context.sales_contributor_totals = totals;
    context.sales_contributor_summary = summary;
    context.annexes = std::move(sections);
    return context;
}

}  // namespace fiscora
