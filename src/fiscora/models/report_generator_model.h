#pragma once
// The VAT books' record and its builders: the book context every layout prints
// from, the consumer-sales builder over the consumer-sales annex in book mode,
// and the books' file names, output paths and reports settings.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/dte_dto.h"
#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

class Session;
class TranslationsModel;

// One line of the consumer-sales book.
struct ConsumerSalesBookRow {
    std::string fecha;
    std::string fecha_sort;
    std::string numero_resolucion;
    std::string del_control, al_control;
    std::string numero, del_code, al_code;
    Decimal exentas, no_sujetas, gravadas_locales, dentro_ca, fuera_ca, servicios, zona_franca, total;
    std::string tipo_documento;
    bool _period_locked_injected = false;
};

// The eight amount keys of the consumer-sales totals.
struct ConsumerSalesTotals {
    Decimal exentas, no_sujetas, gravadas_locales, dentro_ca, fuera_ca, servicios, zona_franca, total;
};

// The flat operations summary of the consumer-sales and purchases books.
struct BookSummary {
    Decimal ventas_netas_gravadas, iva_debito, iva_retenido, total_ventas_locales, ventas_exentas, ventas_exterior,
        ventas_no_sujetas, total_general;
    std::optional<Decimal> er;  // only when the return-event total is not zero
};

// One return event whose target document lies in the book's month.
struct PendingErAssignment {
    std::string er_code, er_display, er_fecha, orig_cg, orig_period;
    Decimal exentas, no_sujetas, gravadas_locales, net_amount, vat_amount, total;
};

// One line of the purchases book.
struct PurchasesBookRow {
    Decimal compras_ie_ns, internaciones_exentas, importaciones_exentas, compras_gravadas, internaciones_gravadas,
        importaciones_grav_bienes, importaciones_grav_servicios, credito_fiscal, total, perceived_vat, withheld_vat;
    std::string fecha, numero, nrc_nit, nombre, tipo_documento;
};

// The purchases totals: the first nine amount keys of its rows.
struct PurchasesTotals {
    Decimal compras_ie_ns, internaciones_exentas, importaciones_exentas, compras_gravadas, internaciones_gravadas,
        importaciones_grav_bienes, importaciones_grav_servicios, credito_fiscal, total;
};

// One line of the sales-to-taxpayers book.
struct SalesContributorBookRow {
    Decimal ventas_exentas, ventas_no_suj, ventas_gravadas, debito_fiscal, ventas_terceros, debito_terceros,
        perceived_vat, withheld_vat, total;
    std::string fecha, clase_documento, tipo_documento, numero_resolucion, serie, numero, control_interno, nit_nrc,
        nombre, dui;
};

// The sales-to-taxpayers totals over its nine amount keys.
struct SalesContributorTotals {
    Decimal ventas_exentas, ventas_no_suj, ventas_gravadas, debito_fiscal, ventas_terceros, debito_terceros,
        perceived_vat, withheld_vat, total;
};

// A line of an annex section of the purchases or sales-to-taxpayers book:
// date, counterpart id, document number, counterpart name, amount, second amount, total.
struct AnnexSectionRow {
    std::string fecha, counterpart_id, numero_documento, counterpart_name;
    Decimal amount, second_amount, total;
};

struct AnnexSection {
    std::string key;  // e.g. "vat_withholding_1_percent"
    std::vector<std::string> headers;
    std::vector<AnnexSectionRow> rows;
};

// The sales-to-taxpayers summary: the taxpayers' and consumers' sales, the exports
// and the return events.
struct SalesContributorSummary {
    struct SalesGroup {
        Decimal no_sujetas, exentas, gravadas, iva, terceros, iva_terceros, total;
    };
    struct ExportsGroup {
        Decimal dentro_ca, fuera_ca, servicios, zona_franca, total;
    };
    struct ReturnEventsGroup {
        Decimal contribuyente, consumidor, exportaciones, no_sujetas, exentas, gravadas, iva, terceros, iva_terceros,
            total;
    };
    SalesGroup contribuyente;
    SalesGroup consumidor;
    ExportsGroup exportaciones;
    ReturnEventsGroup er;
};

struct VatBookContext {
    std::string company_name;
    std::string nrc;
    std::string nit;
    std::string year;
    int month = 0;
    std::string period_start;  // 01/MM/YYYY
    std::string period_end;    // DD/MM/YYYY, DD the month's last day
    // Each book fills its own rows, totals and summary; the others stay empty.
    std::vector<ConsumerSalesBookRow> rows;
    ConsumerSalesTotals totals;
    BookSummary summary;  // consumer sales and purchases
    std::vector<PendingErAssignment> pending_er_assignments;
    std::vector<PurchasesBookRow> purchases_rows;
    PurchasesTotals purchases_totals;
    std::vector<SalesContributorBookRow> sales_contributor_rows;
    SalesContributorTotals sales_contributor_totals;
    SalesContributorSummary sales_contributor_summary;
    std::vector<AnnexSection> annexes;  // in the book's order; always empty for consumer sales
};

// The first non-blank of the primary id, the DUI and, given a document, its
// subject NRC, NIT, DUI and document; all trimmed; else empty.
std::string _resolve_subject_identifier(std::string_view primary, std::string_view dui = {},
                                        const DteDTO* document = nullptr);

// The ordering stamp of a document: "YYYY-MM-DD HH:MM:SS" or a shorter date text; may be empty.
std::string document_sort_stamp(const DteDTO& document);
std::string document_sort_stamp(const Json& dte);

// A code without a type prefix ("FAE ", "ER ", ...), hyphens and blanks, in upper
// case. Display codes ("ER:", "INV:") keep their prefix.
std::string book_plain_code(std::string_view code);

// The summary figures of a book's final rows.
struct ConsumerSalesFigures {
    ConsumerSalesTotals totals;
    BookSummary summary;
};
// A row is a return-event row when its type is "18" or its del_code or numero begins with "ER:".
bool is_return_event_row(const ConsumerSalesBookRow& row);
ConsumerSalesFigures consumer_sales_figures(const std::vector<ConsumerSalesBookRow>& rows);

class ReportGeneratorModel {
public:
    ReportGeneratorModel(Session& session, const TranslationsModel* translation_model = nullptr);

    static constexpr const char* CONSUMER_SALES_CODE = "IVA_VENTAS_CF";
    static constexpr const char* PURCHASES_CODE = "IVA_COMPRAS";
    static constexpr const char* SALES_CONTRIBUTOR_CODE = "IVA_VENTAS_C";

    // std::invalid_argument when the month is no number.
    static std::string build_consumer_sales_output_filename(std::string_view nrc, std::string_view year,
                                                            std::string_view month,
                                                            std::string_view format_type = "detailed",
                                                            std::string_view extension = "pdf");
    static std::string build_purchases_output_filename(std::string_view nrc, std::string_view year,
                                                       std::string_view month, std::string_view format_type = "detailed",
                                                       std::string_view extension = "pdf");
    static std::string build_sales_contributor_output_filename(std::string_view nrc, std::string_view year,
                                                               std::string_view month,
                                                               std::string_view format_type = "detailed",
                                                               std::string_view extension = "pdf");

    static std::string _build_consumer_sales_output_path(std::string_view chosen, const VatBookContext& context,
                                                         std::string_view format_type,
                                                         std::string_view extension = "pdf");
    static std::string _build_purchases_output_path(std::string_view chosen, const VatBookContext& context,
                                                    std::string_view format_type, std::string_view extension = "pdf");
    static std::string _build_sales_contributor_output_path(std::string_view chosen, const VatBookContext& context,
                                                            std::string_view format_type,
                                                            std::string_view extension = "pdf");

    // The consumer-sales book of a month. `format_type`: "detailed", or a grouped
    // layout ("grouped_day", "grouped_day_vertical"). std::invalid_argument for a
    // business id, year or month that is no number; std::runtime_error when the
    // annex or an existing period store cannot be read (no book is built short).
    VatBookContext prepare_consumer_sales_context_from_dtes(std::vector<DteDTO> dtes, std::string_view year,
                                                            std::string_view month, std::string_view nrc,
                                                            std::string_view company_name,
                                                            std::string_view format_type = "detailed",
                                                            std::string_view nit = {}, bool apply_er_effects = true,
                                                            const std::optional<JsonObject>& locked_periods = {});

    // The purchases book of a month: its lines, the operations summary and the
    // annex sections. `format_type`: "detailed", "double_row" or "with_annexes".
    // std::invalid_argument for a business id, year or month that is no number;
    // std::runtime_error when an annex, an existing period store or a return
    // event's amounts cannot be read (no book is built short).
    VatBookContext prepare_purchases_context_from_dtes(std::vector<DteDTO> dtes, std::string_view year,
                                                       std::string_view month, std::string_view nrc,
                                                       std::string_view company_name, std::string_view nit = {},
                                                       std::string_view format_type = "detailed");

    // The sales-to-taxpayers book of a month. `format_type`: "detailed",
    // "detailed_extended" or "with_annexes". std::invalid_argument for a business
    // id, year or month that is no number; std::runtime_error when an annex, an
    // existing period store or a return event's amounts cannot be read (no book
    // is built short).
    VatBookContext prepare_sales_contributor_context_from_dtes(std::vector<DteDTO> dtes, std::string_view year,
                                                               std::string_view month, std::string_view nrc,
                                                               std::string_view company_name,
                                                               std::string_view nit = {},
                                                               std::string_view format_type = "detailed");

    // The business record's `reports` map; empty when none or on any failure.
    JsonObject _fetch_reports_config(std::string_view business_id) const;

private:
    Session* session_;
    const TranslationsModel* translation_model_;
};

}  // namespace fiscora
