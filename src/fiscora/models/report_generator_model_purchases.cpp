// The purchases book context: lines from the purchases annex in book mode with
// the VAT perceived and withheld on each document, the operations summary, and
// the excluded-subjects, 2 % advance, 1 % withholding and 1 % perception sections.
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/report_generator_model_shared.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

using text_utils::trim;
using namespace book_context;

namespace {

// Shared by the excluded-subjects section and the three tax-credit sections; its seven titles
// stand in the order of AnnexSectionRow's fields. Callers copy the list into their section, so the
// static one stays unchanged.
const std::vector<std::string>& section_headers() {
    static const std::vector<std::string> headers{"Fecha", "NRC/NIT", "Número de Documento", "Nombre Proveedor",
                                                  "Monto", "Retenido", "Total"};
    return headers;
}

// Sums the nine amounts that PurchasesTotals holds; perceived_vat and withheld_vat of the row are
// left out because the totals have no field for them. It serves both the summary's accumulators
// and the totals of the printed lines, so a new amount key must be added here to reach either.
void add_to(PurchasesTotals& t, const PurchasesBookRow& r) {
    t.compras_ie_ns += r.compras_ie_ns;
    t.internaciones_exentas += r.internaciones_exentas;
    t.importaciones_exentas += r.importaciones_exentas;
    t.compras_gravadas += r.compras_gravadas;
    t.internaciones_gravadas += r.internaciones_gravadas;
    t.importaciones_grav_bienes += r.importaciones_grav_bienes;
    t.importaciones_grav_servicios += r.importaciones_grav_servicios;
    t.credito_fiscal += r.credito_fiscal;
    t.total += r.total;
}

// Decides what is printed, not what is counted: the caller applies it after the summary has been
// summed. Type "07" stays in the table for "with_annexes" but drops out for "detailed" and
// "double_row"; "09" and "14" drop out of every layout.
bool excluded_from_main_table(std::string_view type, std::string_view format_type) {
    if (type == "09" || type == "14") return true;
    return type == "07" && format_type != "with_annexes";
}

// Where a tax-credit section reads its annex row.
struct CreditColumns {
    // Doubles as the annex key to load and the key of the finished section.
    const char* key;
    // Zero-based cell positions in the annex row. The table below fills them by position, so the
    // order of these fields and of its numbers must change together.
    std::size_t date, nit, dui, number, amount, second;
};
// The order here is the order of the sections in the book. The advance annex has its DUI, number
// and amounts one cell earlier than the other two, for example the number in cell 3 instead of 4.
constexpr CreditColumns CREDIT_SECTIONS[]{
    {"advance_to_account_2_percent", 1, 0, 6, 3, 4, 5},
    {"vat_withholding_1_percent", 1, 0, 7, 4, 5, 6},
    {"vat_perception_1_percent", 1, 0, 7, 4, 5, 6},
};

}  // namespace

// Indexes the documents by plain code, then runs the purchases annex and joins each row to its
// document for the VAT credits, the identifier and the type "07" total. The same documents pass
// through one annex load after another, and returns from the period store are merged into the
// excluded-subjects section. Type filtering comes last, so the summary covers lines that the table
// leaves out.
VatBookContext ReportGeneratorModel::prepare_purchases_context_from_dtes(std::vector<DteDTO> dtes,
                                                                         std::string_view year_text,
                                                                         std::string_view month_text,
                                                                         std::string_view nrc,
                                                                         std::string_view company_name,
                                                                         std::string_view nit,
                                                                         std::string_view format_type) {
    const int year = parse_whole(year_text, "year");
    const int month = parse_whole(month_text, "month");
    // Checked before any annex or store is opened, so a bad month ends the call without work done.
    if (month < 1 || month > 12) throw std::invalid_argument("month out of range: " + std::string(month_text));
    const auto business_id = JsonReaderBusinessModel::business_id_of(nrc);
    if (!business_id) throw std::invalid_argument("business id is not a whole number: " + std::string(nrc));
    // Both keys are rebuilt from the parsed numbers, so the annexes and the period store get one
    // spelling however the caller wrote the month.
    const std::string year_key = std::to_string(year), month_key = two_digits(month);

    // 1. Documents, and per code the (perceived, withheld) pair signed by the document's kind.
    std::erase_if(dtes, [](const DteDTO& d) { return d.invalidated || d.is_self_consumption; });
    struct Credits {
        Decimal perceived, withheld;
    };
    // Holds pointers into the elements of dtes, so nothing may be added to or erased from that
    // list from here on. The removal of invalidated and self-consumption documents therefore has
    // to come first.
    std::map<std::string, const DteDTO*> by_code;
    std::map<std::string, Credits> credits;
    for (const auto& d : dtes) {
        const std::string plain = book_plain_code(d.generation_code);
        // Documents without a code are not indexed; they would all share the empty key and match
        // any row without a number.
        if (plain.empty()) continue;
        // Type "05" reverses both credits: a perceived 1.00 on it enters the line as -1.00.
        const Decimal f = d.dte_type == "05" ? Decimal(-1) : Decimal(1);
        // Both maps are written together under the same key, so a repeated code leaves the later
        // document and that document's credits.
        by_code[plain] = &d;
        credits[plain] = Credits{d.perceived_vat * f, d.withheld_vat * f};
    }
    auto find_document = [&](std::string_view code) -> const DteDTO* {
        const auto it = by_code.find(book_plain_code(code));
        return it == by_code.end() ? nullptr : it->second;
    };

    // Runs one annex over the shared documents and returns its rows. Each call takes dtes away and
    // gives it back, so calls must follow one another and no other step may read the list while
    // one runs.
    auto load_annex = [&](const char* category, const char* annex_key) {
        auto annex = std::make_shared<TaxesAnnexesModel>(*session_, year_key, month_key, *business_id, category,
                                                         annex_key, std::nullopt, translation_model_);
        annex->for_vat_book = true;
        // The documents are lent to the annex, not copied: moving the list keeps
        // its elements where they are, so the code index above stays valid.
        annex->set_annex_data(std::move(dtes));
        AnnexLoad loaded = annex->load();
        // Taken back before the error check and before the next call, which would otherwise hand
        // an empty list to its annex.
        dtes = std::move(*annex->annex_data);
        // A failed annex fails the book rather than printing fewer figures.
        if (!loaded.error.empty())
            throw std::runtime_error(std::string(annex_key) + " annex failed: " + loaded.error);
        return loaded.rows;
    };

    // 2 and 3. Book rows from the purchases annex, in annex order.
    std::vector<PurchasesBookRow> book_rows;
    // Two accumulators: e for type "18" lines, n for all others. Keeping them apart lets the
    // exempt and taxed figures ignore the return events while the general total includes them.
    PurchasesTotals n, e;
    for (const auto& arow : load_annex("_purchases", "_purchases")) {
        PurchasesBookRow r;
        const std::string numero = cell_text(arow, 3);
        const DteDTO* document = find_document(numero);
        // A row whose number matches no document keeps these zeros.
        r.perceived_vat = zero_money();
        r.withheld_vat = zero_money();
        if (document) {
            // The lookup cannot miss: find_document succeeded on the same plain code, and both
            // maps have the same keys.
            const Credits& c = credits.at(book_plain_code(numero));
            r.perceived_vat = c.perceived;
            r.withheld_vat = c.withheld;
        }
        r.compras_ie_ns = cell_amount(arow, 6);
        r.internaciones_exentas = cell_amount(arow, 7);
        r.importaciones_exentas = cell_amount(arow, 8);
        r.compras_gravadas = cell_amount(arow, 9);
        r.internaciones_gravadas = cell_amount(arow, 10);
        r.importaciones_grav_bienes = cell_amount(arow, 11);
        r.importaciones_grav_servicios = cell_amount(arow, 12);
        r.credito_fiscal = cell_amount(arow, 13);
        r.tipo_documento = cell_text(arow, 2);
        // A type "07" line shows the VAT withheld on its document as its total; without a document
        // it falls back to the annex's own total in cell 14.
        r.total = r.tipo_documento == "07" && document ? document->withheld_vat : cell_amount(arow, 14);
        r.fecha = cell_text(arow, 0);
        r.numero = numero;
        r.nombre = cell_text(arow, 5);
        // The annex's identifier is tried first, then its DUI in cell 15, then the matched
        // document's own fields.
        r.nrc_nit = _resolve_subject_identifier(cell_text(arow, 4), cell_text(arow, 15), document);
        // Must run before the row is moved away, and counts the line whether or not it is printed
        // later.
        add_to(r.tipo_documento == "18" ? e : n, r);
        book_rows.push_back(std::move(r));
    }

    // 4. Summary.
    BookSummary summary;
    // The summary's fields are named for sales; here they carry purchases, for example iva_debito
    // receives the tax credit. Exempt and taxed come from n alone, so return events do not lower
    // them.
    const Decimal exempt = rounded(n.compras_ie_ns + n.internaciones_exentas + n.importaciones_exentas);
    const Decimal taxed = rounded(n.compras_gravadas + n.internaciones_gravadas + n.importaciones_grav_bienes +
                                  n.importaciones_grav_servicios);
    summary.ventas_netas_gravadas = rounded(taxed / VAT_FACTOR);
    summary.iva_debito = n.credito_fiscal;
    summary.iva_retenido = zero_money();
    summary.total_ventas_locales = taxed;
    summary.ventas_exentas = exempt;
    summary.ventas_exterior = zero_money();
    summary.ventas_no_sujetas = zero_money();
    // Adds the lines' own totals rather than exempt and taxed, so type "07" amounts and return
    // events are in it.
    summary.total_general = n.total + e.total;
    // Left unset on zero.
    if (!e.total.is_zero()) summary.er = e.total;

    // 5. Excluded-subjects section.
    AnnexSection excluded{"excluded_subjects", section_headers(), {}};
    for (const auto& arow : load_annex("_other_purchases", "excluded_subjects")) {
        const Decimal amount = money_or_zero(cell_amount(arow, 6));
        const Decimal withheld = money_or_zero(cell_amount(arow, 7));
        excluded.rows.push_back(AnnexSectionRow{cell_text(arow, 3), cell_text(arow, 1), cell_text(arow, 5),
                                                cell_text(arow, 2), amount, withheld, amount + withheld});
    }

    // 6. This month's returns against excluded-subject documents one to three months back.
    JsonReaderDteController controller(session_, *business_id);
    std::vector<DteDTO> events;
    // A month without a store simply has no returns to add.
    if (controller.period_exists(year_key, month_key)) {
        // An existing store that cannot be read fails the book (the error reaches the caller).
        std::set<std::string> taken;
        // A return present in both tables is taken from the first one listed; the set of codes
        // drops the second copy.
        for (const char* table : {"_returned_other_purchases", "_returned_purchases"}) {
            for (auto& event : controller.load(year_key, month_key, std::string(table)).documents) {
                if (is_invalidated_document(event)) continue;
                const std::string plain = book_plain_code(event_code(event));
                if (plain.empty() || !taken.insert(plain).second) continue;
                events.push_back(std::move(event));
            }
        }
    }
    std::vector<AnnexSectionRow> return_lines;
    std::set<std::string> returned_targets;
    for (const auto& event : events) {
        // One event may return several documents, and each one that qualifies gets its own line.
        for (const Json* related : related_documents(event.original_json)) {
            const std::string type = member_text(*related, "tipoDocumento");
            const std::string target = book_plain_code(member_text(*related, "codigoGeneracion"));
            const std::string fecha = member_text(*related, "fechaEmision");
            // A blank type is let through, while any stated type must be "14". Code and date are
            // both required, for matching and for the distance.
            if ((!type.empty() && type != "14") || target.empty() || fecha.empty()) continue;
            const auto target_month = iso_year_month(fecha);
            if (!target_month) continue;
            const auto [ty, tm] = *target_month;
            // Counts whole calendar months across year ends: a book of January 2025 and a document
            // of November 2024 give 12 + (1 - 11) = 2, which is accepted. Distance 0, the book's
            // own month, and 4 or more are left out.
            const int distance = (year - ty) * 12 + (month - tm);
            if (distance < 1 || distance > 3) continue;
            // Amounts that cannot be read fail the book.
            const ErSums sums = _get_er_sums(event.original_json, target);
            // The amounts are negated so the return lowers the section: net 100.00 and VAT 10.00
            // print as -100.00, -10.00 and -110.00.
            return_lines.push_back(AnnexSectionRow{TaxesAnnexesDateFormat::format_datetime(fecha), "", "ER: " + target,
                                                   "", -sums.net, -sums.vat, -sums.net - sums.vat});
            returned_targets.insert(target);
        }
    }
    // The annex lists such a return on its own as well; it is printed once, as the line above.
    std::erase_if(excluded.rows, [&](const AnnexSectionRow& r) {
        const std::string_view number = trim(r.numero_documento);
        // Limits the removal to return lines; an ordinary document with a returned code stays.
        if (number.substr(0, 3) != "ER:") return false;
        return returned_targets.count(book_plain_code(number.substr(3))) > 0;
    });
    // Appended after the removal above, since these lines carry the same "ER:" prefix and codes
    // and would be erased with the annex's copies.
    excluded.rows.insert(excluded.rows.end(), return_lines.begin(), return_lines.end());

    std::vector<AnnexSection> annexes;
    if (!excluded.rows.empty()) annexes.push_back(std::move(excluded));

    // 7. The 2 % advance, 1 % withholding and 1 % perception sections.
    for (const auto& columns : CREDIT_SECTIONS) {
        AnnexSection section{columns.key, section_headers(), {}};
        for (const auto& arow : load_annex("_purchases", columns.key)) {
            const std::string number = cell_text(arow, columns.number);
            // May be null: the line is still printed, with the plain code as its number and no
            // name.
            const DteDTO* document = find_document(number);
            const Decimal amount = money_or_zero(cell_amount(arow, columns.amount));
            const Decimal second = money_or_zero(cell_amount(arow, columns.second));
            section.rows.push_back(AnnexSectionRow{
                cell_text(arow, columns.date),
                _resolve_subject_identifier(cell_text(arow, columns.nit), cell_text(arow, columns.dui), document),
                document ? format_dte_generation_code(document->dte_type, number) : book_plain_code(number),
                document ? document->subject_name : std::string(), amount, second, amount + second});
        }
        if (!section.rows.empty()) annexes.push_back(std::move(section));
    }

    // 8 and 9.
    VatBookContext context;
    // These totals cover the printed lines alone, so they can differ from the summary, which was
    // summed over all lines.
    for (auto& r : book_rows) {
        if (excluded_from_main_table(r.tipo_documento, format_type)) continue;
        add_to(context.purchases_totals, r);
        context.purchases_rows.push_back(std::move(r));
    }
    fill_period(context, company_name, nrc, nit, year_text, year, month);
    context.summary = std::move(summary);
    context.annexes = std::move(annexes);
    return context;
}

}  // namespace fiscora
