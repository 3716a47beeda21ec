// The sales-to-taxpayers book context: lines with perception and withholding by
// kind of invalidation, the four summary groups (consumer figures from a full
// consumer-sales context), return events by the type they return, the five
// annex sections, the return-event display and the type prefixes by layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fiscora/models/base_annex_strategy.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/session.h"
#include "fixtures/book_documents.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

// The same business as the id text "123456" that build() passes, so what store_in writes is found
// when the context reads the store.
const Uint128 BIZ = Uint128::from_u64(123456);
// Pads to two digits, 7 giving "07", so the codes built from it keep their length as long as kk
// stays between 0 and 99.
std::string two(int kk) { return (kk < 10 ? "0" : "") + std::to_string(kk); }
std::string code(int kk) { return "B1C2D3E4-0000-4000-8000-0000000000" + two(kk); }
// The code of code(kk) without its hyphens, which is how the book's lines are expected to print
// it. The two literals must be changed together, or the comparisons of numbers below fail.
std::string plain(int kk) { return "B1C2D3E40000400080000000000000" + two(kk); }

// The first party has the NIT that build() passes for the business, so the document is a sale made
// by it. The second party is the customer, whose NIT and name the lines and annex rows are
// expected to show.
Json document(int kk, const std::string& type, const std::string& date, JsonObject resumen) {
    return fx::book_document(code(kk), kk, type, date,
                             {{"nit", "06142503211015"}, {"nrc", "123456"}, {"nombre", "Comercial La Ceiba"}},
                             {{"nit", "06140101901011"}, {"nrc", "2222"}, {"nombre", "Cliente Uno"}},
                             std::move(resumen));
}

// A tax credit document (or credit note) of `net` + 13 % VAT.
Json ccf(int kk, const std::string& date, double net, double perceived = 0, const std::string& type = "03") {
    // Perceived VAT is added to totalPagar only. A net of 100.00 with 1.00 perceived has an
    // operation total of 113.00 and 114.00 to pay, and the book's line total is expected to be the
    // 113.00.
    return document(kk, type, date,
                    {{"totalGravada", net},
                     {"subTotal", net},
                     {"tributos", JsonArray{JsonObject{{"codigo", "20"}, {"valor", net * 0.13}}}},
                     {"ivaPerci1", perceived},
                     {"montoTotalOperacion", net * 1.13},
                     {"totalPagar", net * 1.13 + perceived}});
}

// Takes the document by value, so the caller's copy stays as it was. Any "_fiscora" object already
// there is replaced whole, not merged.
Json with_status(Json dte, JsonObject status) {
    dte.as_object()["_fiscora"] = JsonObject{{"internal_status", std::move(status)}};
    return dte;
}

// A return event (type 18) giving back `taxed` (+ `vat`) of document `target`.
Json return_event(int kk, const std::string& date, int target, const std::string& target_type,
                  const std::string& target_date, Json taxed, double vat) {
    // The event's own summary is zero, so the returned amounts stand in its item line alone.
    // `taxed` is a Json rather than a number so that a test can also pass text that does not read
    // as an amount.
    Json event = document(kk, "18", date, {{"totalGravada", 0.0}, {"montoTotalOperacion", 0.0}});
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    // The related document and the item line carry the same generation code, which ties the
    // returned amount to the type and date of the document it gives back.
    event.as_object()["documentoRelacionado"] = JsonArray{JsonObject{
        {"tipoDocumento", target_type}, {"codigoGeneracion", code(target)}, {"fechaEmision", target_date}}};
    event.as_object()["cuerpoDocumento"] =
        JsonArray{JsonObject{{"codigoGeneracion", code(target)}, {"ventaGravada", taxed}, {"ivaItem", vat}}};
    return event;
}

// The month is given here with two digits, "04", as in the store's file name, while build() passes
// "4" for the same month.
void store_in(const std::string& year, const std::string& month, const std::string& table, const Json& dte) {
    fx::store_book_document(BIZ, year, month, table, dte);
}

// Tags the document with the taxpayers' table. An export invoice needs "_consumer_sales" instead,
// so its test constructs the DteDTO directly.
DteDTO view(const Json& dte) { return DteDTO(dte, "_sales_contributor"); }

std::string f2(const Decimal& d) { return d.to_fixed(2); }

// `env` is declared before `model`, so the store environment is set up before the model takes the
// session and is torn down after it. Swapping the two members would reverse that order.
class SalesContributorContextTest : public ::testing::Test {
protected:
    fx::StoreEnvironment env;
    ReportGeneratorModel model{Session::instance()};
    // The defaults give April 2025 in the "detailed" layout. The documents passed in supply the
    // book's lines, while consumer figures also come from what a test has put in the store.
    VatBookContext build(std::vector<DteDTO> dtes, const char* layout = "detailed", const char* month = "4") {
        return model.prepare_sales_contributor_context_from_dtes(std::move(dtes), "2025", month, "123456",
                                                                 "Comercial", "06142503211015", layout);
    }
};

const AnnexSection* section(const VatBookContext& c, const std::string& key) { return fx::book_section(c, key); }

}  // namespace

TEST_F(SalesContributorContextTest, InvalidationsCreditNotesAndSettlementsInLinesAndSums) {
    // An invalidation event code gives the document two lines, the original and an "INV" line with
    // each amount negated, so four documents still make four lines although the settlement has
    // none.
    const Json cancelled = with_status(ccf(1, "2025-04-03", 100.0, 1.0),
                                       {{"invalidation_event_generation_code", code(9)}});
    // This kind of invalidation has no event to point to. The document keeps a single line, named
    // "ANULADO" and with zero amounts, instead of a pair that cancels out.
    const Json set_aside = with_status(ccf(2, "2025-04-04", 50.0, 0.5), {{"invalidation_type", "mh_status"}});
    // A credit note is written with positive amounts, and the book turns the sign: 10.00 + 1.30
    // becomes -11.30, and the perceived 0.10 becomes -0.10.
    const Json credit = ccf(3, "2025-04-05", 10.0, 0.1, "05");
    Json settlement = document(4, "09", "2025-04-06", {{"totalGravada", 40.0}});
    // A settlement's body is one object, not an array of items, and its amounts are read from
    // there: 40.00 taxed and 5.20 VAT.
    settlement.as_object()["cuerpoDocumento"] =
        JsonObject{{"montoSujetoPercepcion", 40.0}, {"iva", 5.2}, {"ivaPercibido", 0.8}};
    const std::vector<DteDTO> dtes{view(cancelled), view(set_aside), view(credit), view(settlement)};

    const auto c = build(dtes);
    const auto& rows = c.sales_contributor_rows;
    ASSERT_EQ(rows.size(), 4u);  // the settlement is no line
    EXPECT_EQ(rows[0].numero, "CFE " + plain(1));
    EXPECT_EQ(f2(rows[0].ventas_gravadas), "100.00");
    EXPECT_EQ(f2(rows[0].debito_fiscal), "13.00");
    EXPECT_EQ(f2(rows[0].total), "113.00");
    EXPECT_EQ(f2(rows[0].perceived_vat), "1.00");
    EXPECT_EQ(rows[1].numero, "INV " + plain(1));
    EXPECT_EQ(f2(rows[1].ventas_gravadas), "-100.00");
    EXPECT_EQ(f2(rows[1].debito_fiscal), "-13.00");
    EXPECT_EQ(f2(rows[1].total), "-113.00");
    EXPECT_EQ(f2(rows[1].perceived_vat), "-1.00");
    EXPECT_EQ(rows[2].nombre, "ANULADO");
    EXPECT_EQ(f2(rows[2].total), "0.00");
    EXPECT_EQ(f2(rows[2].perceived_vat), "0.00");
    EXPECT_EQ(rows[3].tipo_documento, "05");
    EXPECT_EQ(f2(rows[3].total), "-11.30");
    EXPECT_EQ(f2(rows[3].perceived_vat), "-0.10");
    EXPECT_EQ(rows[0].nit_nrc, "06140101901011");

    // Built alone, the cancelled sale must leave nothing in the totals: 113.00 - 113.00, and 1.00
    // - 1.00 perceived.
    const auto alone = build({view(cancelled)});
    EXPECT_EQ(f2(alone.sales_contributor_totals.total), "0.00");
    EXPECT_EQ(f2(alone.sales_contributor_totals.perceived_vat), "0.00");
    // The lines add up to 113.00 - 113.00 + 0.00 - 11.30, so the 45.20 of the settlement is not in
    // these totals.
    EXPECT_EQ(f2(c.sales_contributor_totals.total), "-11.30");
    EXPECT_EQ(f2(c.sales_contributor_totals.perceived_vat), "-0.10");
    // The settlement counts in the taxpayers' sums only.
    EXPECT_EQ(f2(c.sales_contributor_summary.contribuyente.gravadas), "30.00");
    // Settlement less credit note: 40.00 - 10.00 = 30.00 taxed, 5.20 - 1.30 = 3.90 VAT, and 33.90
    // together. The cancelled pair and the annulled document add nothing.
    EXPECT_EQ(f2(c.sales_contributor_summary.contribuyente.iva), "3.90");
    EXPECT_EQ(f2(c.sales_contributor_summary.contribuyente.total), "33.90");
    // The one-digit month "4" is turned into the first and last day of April, printed day first.
    EXPECT_EQ(c.period_start, "01/04/2025");
    EXPECT_EQ(c.period_end, "30/04/2025");

    // Only the layouts that print type prefixes get them.
    for (const char* layout : {"with_annexes", "detailed_extended"}) {
        SCOPED_TRACE(layout);
        const auto other = build(dtes, layout);
        ASSERT_EQ(other.sales_contributor_rows.size(), 4u);
        // "with_annexes" drops the "CFE " prefix but keeps "INV ", without which the line that
        // reverses a sale would carry the same number as the sale itself.
        const bool bare = std::string(layout) == "with_annexes";
        EXPECT_EQ(other.sales_contributor_rows[0].numero, (bare ? "" : "CFE ") + plain(1));
        EXPECT_EQ(other.sales_contributor_rows[1].numero, "INV " + plain(1));
    }
}

TEST_F(SalesContributorContextTest, ReturnEventsCountByTheTypeTheyReturn) {
    struct Case {
        const char* returned_type;
        const char* er_contribuyente;
        const char* er_exportaciones;
    };
    // Type 11 counts as an export, types 03, 05 and 06 as taxpayers' returns, and type 01 in
    // neither of these two groups, so its total here is zero.
    for (const Case& k : {Case{"11", "0.00", "11.30"}, Case{"03", "11.30", "0.00"}, Case{"05", "11.30", "0.00"},
                          Case{"06", "11.30", "0.00"}, Case{"01", "0.00", "0.00"}}) {
        SCOPED_TRACE(k.returned_type);
        // For an export invoice the item's amount includes its VAT.
        const bool invoice = std::string(k.returned_type) == "11" || std::string(k.returned_type) == "01";
        // Both forms return 11.30: 11.3 with no separate VAT for an invoice, 10.0 + 1.3 otherwise.
        // The event is dated April and its target March, and it counts in April's book.
        const Json event = return_event(5, "2025-04-10", 1, k.returned_type, "2025-03-15",
                                        invoice ? 11.3 : 10.0, invoice ? 0.0 : 1.3);
        const auto c = build({view(event)});
        EXPECT_EQ(f2(c.sales_contributor_summary.er.contribuyente), k.er_contribuyente);
        EXPECT_EQ(f2(c.sales_contributor_summary.er.exportaciones), k.er_exportaciones);
        EXPECT_EQ(f2(c.sales_contributor_summary.er.total),
                  f2(Decimal::from_string(k.er_contribuyente) + Decimal::from_string(k.er_exportaciones)));
    }
    // A return whose returned amount does not read fails the book.
    const Json unreadable = return_event(5, "2025-04-10", 1, "03", "2025-03-15", "diez", 1.3);
    // The text "diez" in place of a number must stop the book. Reading it as zero would give a
    // total that looks complete but lacks a return.
    EXPECT_THROW(build({view(unreadable)}), std::runtime_error);
}

TEST_F(SalesContributorContextTest, AReturnEventLineShowsItsTargetOrIsDropped) {
    const Json event = return_event(5, "2025-04-10", 1, "03", "2025-03-15", 10.0, 1.3);
    const auto c = build({view(event)});
    const auto& rows = c.sales_contributor_rows;
    const auto it = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.tipo_documento == "18"; });
    ASSERT_NE(it, rows.end());
    // The line prints the code of the returned document, 1, and not the event's own code, 5.
    EXPECT_EQ(it->numero, "ER: " + plain(1));

    Json lost = event;
    // With no related document there is no target to print, so the line goes. The item line is
    // still in the event, which is why the amounts can go on counting.
    lost.as_object()["documentoRelacionado"] = JsonArray{};
    const auto dropped = build({view(lost)});
    for (const auto& r : dropped.sales_contributor_rows) EXPECT_NE(r.tipo_documento, "18");
    // Its amounts stay in the totals and in the taxpayers' sums.
    EXPECT_EQ(f2(dropped.sales_contributor_totals.total), f2(c.sales_contributor_totals.total));
    EXPECT_EQ(f2(dropped.sales_contributor_summary.contribuyente.total),
              f2(c.sales_contributor_summary.contribuyente.total));
}

TEST_F(SalesContributorContextTest, ConsumerSalesExportsAndTheirReturnsFromTheConsumerBook) {
    // April's consumer invoices in the store, an export invoice among the given documents,
    // and two returns of this month against March invoices of 1.00 each.
    Json sale = document(11, "01", "2025-04-02", {{"totalGravada", 22.6}, {"subTotal", 22.6}, {"totalIva", 2.6},
                                                  {"montoTotalOperacion", 22.6}, {"totalPagar", 22.6}});
    store_in("2025", "04", "_consumer_sales", sale);
    // This one is not stored but handed to build(), which shows that exports are taken from the
    // given documents while the domestic consumer sale comes from the store.
    Json exported = document(12, "11", "2025-04-03", {{"totalGravada", 50.0}, {"montoTotalOperacion", 50.0}});
    exported.as_object()["emisor"].as_object()["tipoItemExpor"] = 1;
    for (int kk : {21, 22})
        store_in("2025", "04", "_returned_consumer_sales",
                 return_event(kk, "2025-04-12", kk - 10, "01", "2025-03-20", 1.0, 0.12));

    const auto c = build({view(ccf(1, "2025-04-03", 100.0)), DteDTO(exported, "_consumer_sales")});
    const auto& s = c.sales_contributor_summary;
    EXPECT_EQ(f2(s.consumidor.gravadas), "20.00");
    EXPECT_EQ(f2(s.consumidor.iva), "2.60");
    EXPECT_EQ(f2(s.consumidor.terceros), "0.00");
    // The sum leaves out `terceros`, which is checked as zero just above. The total is made of the
    // not subject, exempt and taxed amounts plus VAT.
    EXPECT_EQ(f2(s.consumidor.total), f2(s.consumidor.no_sujetas + s.consumidor.exentas + s.consumidor.gravadas +
                                           s.consumidor.iva));
    EXPECT_EQ(f2(s.exportaciones.total), "50.00");
    EXPECT_EQ(f2(s.exportaciones.total),
              f2(s.exportaciones.dentro_ca + s.exportaciones.fuera_ca + s.exportaciones.servicios +
                 s.exportaciones.zona_franca));
    // Net and VAT are rounded per return row: 2 x (-0.88, -0.12).
    EXPECT_EQ(f2(s.er.gravadas), "-1.76");
    // Dividing the summed 2.00 by 1.13 would round to 1.77 net and 0.23 VAT. The expected 1.76 and
    // 0.24 come out only when each 1.00 is split and rounded first.
    EXPECT_EQ(f2(s.er.iva), "-0.24");
    EXPECT_EQ(f2(s.er.consumidor), "-2.00");
    EXPECT_EQ(f2(s.er.total), "-2.00");
}

// An empty store month is a normal case: the figures are zero and nothing is thrown, unlike a
// store file that exists but cannot be read.
TEST_F(SalesContributorContextTest, MonthWithoutConsumerSalesHasZeroConsumerFigures) {
    const auto c = build({view(ccf(1, "2025-04-03", 100.0))});
    const auto& s = c.sales_contributor_summary;
    for (const Decimal* v : {&s.consumidor.total, &s.consumidor.gravadas, &s.exportaciones.total, &s.er.total})
        EXPECT_EQ(f2(*v), "0.00");
    // Nothing was stored for the month, so no section has documents to work from.
    EXPECT_TRUE(c.annexes.empty());
}

TEST_F(SalesContributorContextTest, SectionsInOrderWithTheirTotals) {
    // A taxpayer sale with 1 % perceived and one on behalf of a principal.
    const Json perceived = ccf(1, "2025-04-03", 200.0, 2.0);
    Json principal = ccf(2, "2025-04-04", 100.0);
    principal.as_object()["ventaTercero"] = JsonObject{{"nit", "06140202020022"}, {"nombre", "Mandante SA"}};
    // The sales are stored as well as passed to build(), because the model also reads the month's
    // store by itself.
    store_in("2025", "04", "_sales_contributor", perceived);
    store_in("2025", "04", "_sales_contributor", principal);
    const auto c = build({view(perceived), view(principal)}, "with_annexes");

    std::vector<std::string> keys;
    for (const auto& s : c.annexes) keys.push_back(s.key);
    // The keys are compared as an ordered list, so this checks the order of the sections and also
    // that sections without matching documents are left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"sales_for_domiciled_third_parties", "vat_perception_1_percent"}));

    const auto* third = section(c, "sales_for_domiciled_third_parties");
    ASSERT_NE(third, nullptr);
    // Column 5 is the second amount, and its heading changes with the section: VAT here, the
    // perceived amount in the perception section.
    EXPECT_EQ(third->headers[5], "IVA");
    ASSERT_EQ(third->rows.size(), 1u);
    // The counterpart in this section is the principal from `ventaTercero`, not the customer who
    // received the document.
    EXPECT_EQ(third->rows[0].counterpart_id, "06140202020022");
    EXPECT_EQ(third->rows[0].counterpart_name, "Mandante SA");
    // Section rows keep the "CFE " prefix even in "with_annexes", the layout whose book lines
    // print the bare code.
    EXPECT_EQ(third->rows[0].numero_documento, "CFE " + plain(2));
    EXPECT_EQ(f2(third->rows[0].total), f2(third->rows[0].amount + third->rows[0].second_amount));

    const auto* perception = section(c, "vat_perception_1_percent");
    ASSERT_NE(perception, nullptr);
    EXPECT_EQ(perception->headers[5], "Percibido");
    // Only the sale with a perceived amount gets a row. The principal's sale has 0 perceived and
    // is left out.
    ASSERT_EQ(perception->rows.size(), 1u);
    const auto& p = perception->rows[0];
    EXPECT_EQ(p.fecha, "03/04/2025");
    EXPECT_EQ(p.numero_documento, "CFE " + plain(1));
    EXPECT_EQ(p.counterpart_name, "Cliente Uno");
    EXPECT_EQ(p.counterpart_id, "06140101901011");
    EXPECT_EQ(f2(p.amount), "200.00");
    EXPECT_EQ(f2(p.second_amount), "2.00");
    // The total here is the net amount plus the perceived amount, 200.00 + 2.00. The sale's 26.00
    // of VAT is not part of it.
    EXPECT_EQ(f2(p.total), "202.00");

    // The third parties' section stays, empty, while the month holds documents of its types.
    Json plain_sale = ccf(3, "2025-04-05", 10.0);
    store_in("2025", "05", "_sales_contributor", plain_sale);
    const auto may = build({view(plain_sale)}, "with_annexes", "5");
    const auto* empty_third = section(may, "sales_for_domiciled_third_parties");
    ASSERT_NE(empty_third, nullptr);
    EXPECT_TRUE(empty_third->rows.empty());
    // The perception section, by contrast, disappears when the month has no perceived amounts.
    EXPECT_EQ(may.annexes.size(), 1u);
}

TEST_F(SalesContributorContextTest, BadPeriodOrBusinessIdFails) {
    // Bad arguments throw invalid_argument, which is not a runtime_error, so callers can tell them
    // from the data failures tested below.
    EXPECT_THROW(build({}, "detailed", "abril"), std::invalid_argument);
    // The business id names a directory of the store, so text that is not a plain number is
    // refused.
    EXPECT_THROW(model.prepare_sales_contributor_context_from_dtes({}, "2025", "4", "../1", "x"),
                 std::invalid_argument);
}

namespace {

// Stands in for a real annex and throws before it hands over a row. The inherited constructor lets
// the factory below create it from the model.
class FailingStrategy final : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink&) override { throw std::runtime_error("amount is not a number"); }
};

}  // namespace

TEST_F(SalesContributorContextTest, AFailedAnnexOrAnUnreadableStoreFailsTheBook) {
    const Json perceived = ccf(1, "2025-04-03", 200.0, 2.0);
    // The main annex, a section's annex, and the consumer-sales annex of the summary.
    for (const char* key : {"_sales_contributor", "vat_perception_1_percent", "_consumer_sales"}) {
        SCOPED_TRACE(key);
        // Registering under an existing key puts this strategy in place of the real one for every
        // model in the process, not just for this fixture.
        TaxesAnnexesModel::register_strategy(key, [](TaxesAnnexesModel& m) { return std::make_unique<FailingStrategy>(m); });
        EXPECT_THROW(build({view(perceived)}), std::runtime_error);
        // Without this the failing strategy would stay registered, and the next keys, the check
        // after the loop and later tests in the process would fail because of it.
        TaxesAnnexesModel::unregister_strategy(key);  // the real one comes back at the next load
    }
    EXPECT_NO_THROW(build({view(perceived)}));
    // A month's store that exists but does not read.
    store_in("2025", "04", "_sales_contributor", perceived);
    const auto file = env.data() / BIZ.to_string() / "DTES" / "2025" / "dte-2025-04.json";
    // Makes sure the path is the file the store really wrote. Otherwise the next step would create
    // an unrelated file and the test would prove nothing about reading the store.
    ASSERT_TRUE(std::filesystem::exists(file));
    { std::ofstream(file, std::ios::trunc) << "{ not json"; }
    EXPECT_THROW(build({view(perceived)}), std::runtime_error);
    // Reads the file back to show that the failed build did not replace the unreadable content
    // with a fresh, empty month.
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{ not json");  // left as it was
}
