// The consumer-sales book context: rows from the annex in book mode, returns
// of the month against earlier months, later months' returns against this one,
// the lock map's say over where a return counts, and the summary.
#include <gtest/gtest.h>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/session.h"
#include "fixtures/book_documents.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

// The same number as the "123456" that the documents and build() use. The store is keyed by it, so
// stored returns are found only while the two agree.
const Uint128 BIZ = Uint128::from_u64(123456);
std::string two(int kk) { return (kk < 10 ? "0" : "") + std::to_string(kk); }
// The hyphenated form in which documents carry their code. kk must stay between 0 and 99 to keep
// the length right.
std::string code(int kk) { return "A1B2C3D4-0000-4000-8000-0000000000" + two(kk); }
// The same code without hyphens, as the book prints it. The two functions must change together.
std::string plain(int kk) { return "A1B2C3D40000400080000000000000" + two(kk); }

// One number feeds both the generation code and the serial, so a test can tell from kk alone what
// a row should show.
Json document(int kk, const std::string& type, const std::string& date, JsonObject resumen) {
    return fx::book_document(code(kk), kk, type, date,
                             {{"nit", "06142503211015"}, {"nrc", "123456"}, {"nombre", "Comercial La Ceiba"}},
                             {{"nombre", "Consumidor"}}, std::move(resumen));
}

// Prices include the 13 % tax, so the tax is total / 113 * 13: a total of 113.00 holds 13.00, and
// 11.30 holds 1.30.
DteDTO invoice(int kk, const std::string& date, double total) {
    return DteDTO(document(kk, "01", date,
                           {{"totalGravada", total}, {"subTotal", total}, {"totalIva", total / 113 * 13},
                            {"montoTotalOperacion", total}, {"totalPagar", total}}),
                  "_consumer_sales");
}

// The event is worth 11.30 whatever it targets, so it cancels an 11.30 invoice completely and
// halves one of 22.60. The target's code appears in the related documents and again in the body
// line that carries the amounts.
Json return_event(int kk, const std::string& date, int target, const std::string& target_date) {
    Json event = document(kk, "18", date, {{"totalGravada", 11.3}, {"totalIva", 1.3}, {"montoTotalOperacion", 11.3}});
    event.as_object()["identificacion"].as_object()["tipoEvento"] = "18";
    event.as_object()["documentoRelacionado"] = JsonArray{
        JsonObject{{"tipoDocumento", "01"}, {"codigoGeneracion", code(target)}, {"fechaEmision", target_date}}};
    event.as_object()["cuerpoDocumento"] =
        JsonArray{JsonObject{{"codigoGeneracion", code(target)}, {"ventaGravada", 11.3}, {"ivaItem", 1.3}}};
    return event;
}

void store_in(const std::string& year, const std::string& month, const std::string& table, const Json& dte) {
    fx::store_book_document(BIZ, year, month, table, dte);
}

// Returns the first match, or null when the row is absent. The pointer leads into the context and
// must not be read after the context is gone.
const ConsumerSalesBookRow* find_row(const VatBookContext& context, const std::string& numero) {
    for (const auto& r : context.rows)
        if (r.numero == numero) return &r;
    return nullptr;
}

class ConsumerSalesContextTest : public ::testing::Test {
protected:
    // Declared before the model, so the test store is in place by the time the session is first
    // used.
    fx::StoreEnvironment env;
    ReportGeneratorModel model{Session::instance()};
    // Leaving out the locks passes no lock map at all, which is a different case from passing an
    // empty one.
    VatBookContext build(std::vector<DteDTO> dtes, const char* month, const char* layout,
                         std::optional<JsonObject> locks = std::nullopt, const char* year = "2025") {
        return model.prepare_consumer_sales_context_from_dtes(std::move(dtes), year, month, "123456", "Comercial",
                                                              layout, "", true, locks);
    }
};

// Month keys in the lock map have no leading zero, "3", while the store uses "03".
JsonObject march_locked() {
    return {{"2025", JsonObject{{"is_fully_locked", false}, {"months", JsonObject{{"3", true}}}}}};
}
// Locks a month that no document belongs to. The map then has an entry, yet March stays open.
JsonObject february_locked() {
    return {{"2025", JsonObject{{"is_fully_locked", false}, {"months", JsonObject{{"2", true}}}}}};
}

}  // namespace

TEST_F(ConsumerSalesContextTest, DetailedBookKeepsTheSaleAndPrintsItsRecordedReturn) {
    DteDTO sale = invoice(1, "2024-12-05", 113.0);
    // The sale itself records a return of half its amount: 50.00 net plus 6.50 tax makes 56.50.
    sale.original_json.as_object()["_fiscora"] = JsonObject{
        {"internal_status", JsonObject{{"status", "returned"}, {"returned_total_amount", 56.5},
                                       {"returned_gravada", 50.0}, {"returned_vat_amount", 6.5}}}};
    // Built again from the changed JSON, so that the object reflects the status just added.
    sale = DteDTO(sale.original_json, "_consumer_sales");
    const auto c = build({sale}, "12", "detailed", std::nullopt, "2024");
    EXPECT_EQ(c.period_start, "01/12/2024");
    EXPECT_EQ(c.period_end, "31/12/2024");
    ASSERT_EQ(c.rows.size(), 2u);
    EXPECT_EQ(c.rows[0].numero, "FAE " + plain(1));
    EXPECT_EQ(c.rows[0].total.to_string(), "113.00");
    EXPECT_EQ(c.rows[0].del_control, "DTE01M001P001" + std::string(13, '0') + "01");
    EXPECT_EQ(c.rows[0].fecha_sort, "2024-12-05 10:00:00");
    EXPECT_EQ(c.rows[1].tipo_documento, "18");
    EXPECT_EQ(c.rows[1].numero, "ER: " + plain(1));
    EXPECT_EQ(c.rows[1].numero_resolucion, "N/A");
    EXPECT_EQ(c.rows[1].total.to_string(), "-56.50");
    // The return does not lower the net sales or the tax in this summary. It stands in its own
    // figure: 100.00 + 13.00 - 56.50 gives the general total of 56.50.
    EXPECT_EQ(c.summary.ventas_netas_gravadas.to_string(), "100.00");
    EXPECT_EQ(c.summary.iva_debito.to_string(), "13.00");
    ASSERT_TRUE(c.summary.er.has_value());
    EXPECT_EQ(c.summary.er->to_string(), "-56.50");
    EXPECT_EQ(c.summary.total_general.to_string(), "56.50");
    EXPECT_EQ(c.totals.total.to_string(), "56.50");
    EXPECT_TRUE(c.pending_er_assignments.empty());
}

TEST_F(ConsumerSalesContextTest, AReturnCountsInOneBookByTheLockOfTheReturnedMonth) {
    const DteDTO march_sale = invoice(1, "2025-03-10", 11.3);
    // The sale is stored under March and the return under April, so each book has to look in the
    // other month's store to find its counterpart.
    store_in("2025", "03", "_consumer_sales", march_sale.original_json);
    store_in("2025", "04", "_returned_consumer_sales", return_event(3, "2025-04-08", 1, "2025-03-10"));
    const DteDTO april_sale = invoice(2, "2025-04-05", 22.6);

    // March locked: April injects the return, March does not take it.
    {
        // With March closed, the April book takes the deduction: 22.60 - 11.30 leaves 11.30. Net
        // sales and tax still describe the April invoice alone, 20.00 and 2.60.
        const auto april = build({april_sale}, "4", "grouped_day", march_locked());
        const auto* er = find_row(april, "ER: " + plain(1));
        ASSERT_NE(er, nullptr);
        EXPECT_EQ(std::count_if(april.rows.begin(), april.rows.end(),
                                [](const auto& r) { return r.tipo_documento == "18"; }),
                  1);
        EXPECT_TRUE(er->_period_locked_injected);
        // The injected row carries the date of the returned sale, not 8 April, when the return was
        // made.
        EXPECT_EQ(er->fecha, "10/03/2025");
        EXPECT_EQ(er->numero_resolucion, "N/A");
        EXPECT_EQ(er->total.to_fixed(2), "-11.30");
        EXPECT_EQ(er->del_control, "DTE01M001P001" + std::string(13, '0') + "01");  // found in March's store
        EXPECT_EQ(april.summary.ventas_netas_gravadas.to_string(), "20.00");
        EXPECT_EQ(april.summary.iva_debito.to_string(), "2.60");
        EXPECT_EQ(april.summary.total_general.to_string(), "11.30");

        const auto march = build({march_sale}, "3", "detailed", march_locked());
        EXPECT_EQ(find_row(march, "ER: " + plain(1)), nullptr);
        // The locked book keeps its full 11.30, so a closed month does not change after the fact.
        EXPECT_EQ(march.summary.total_general.to_string(), "11.30");
    }
    // March open, other entries in the map: March deducts, neither April book carries it.
    {
        // The return belongs to the month of the sale while that month is open, so March comes to
        // 11.30 - 11.30 = 0.00.
        const auto march = build({march_sale}, "3", "detailed", february_locked());
        EXPECT_NE(find_row(march, "ER: " + plain(1)), nullptr);
        EXPECT_EQ(march.summary.total_general.to_string(), "0.00");
        // Both layouts must leave the return out, or it would be deducted a second time in April.
        for (const char* layout : {"detailed", "grouped_day"}) {
            SCOPED_TRACE(layout);
            const auto april = build({april_sale}, "4", layout, february_locked());
            EXPECT_EQ(find_row(april, "ER: " + plain(1)), nullptr);
            EXPECT_EQ(april.summary.total_general.to_string(), "22.60");
            EXPECT_EQ(april.rows.size(), 1u);
        }
    }
    // A map without entries: April injects and March deducts as well.
    {
        // An empty map names no month as locked or open, so the choice made in the two blocks
        // above does not take place.
        const auto april = build({april_sale}, "4", "grouped_day", JsonObject{});
        ASSERT_NE(find_row(april, "ER: " + plain(1)), nullptr);
        EXPECT_EQ(april.summary.total_general.to_string(), "11.30");
        const auto march = build({march_sale}, "3", "detailed", JsonObject{});
        EXPECT_NE(find_row(march, "ER: " + plain(1)), nullptr);
    }
}

TEST_F(ConsumerSalesContextTest, DecemberReadsReturnsOfTheNextThreeMonthsOnly) {
    const DteDTO sale = invoice(1, "2024-12-10", 11.3);
    // April is the fourth month after December and lies outside the reach of the December book, so
    // this return is ignored.
    store_in("2025", "04", "_returned_consumer_sales", return_event(4, "2025-04-02", 1, "2024-12-10"));
    EXPECT_EQ(find_row(build({sale}, "12", "detailed", std::nullopt, "2024"), "ER: " + plain(1)), nullptr);
    // March is the last month within reach, and it belongs to the next year. The April return
    // stays in the store, so the total of 0.00 below also shows that one return was deducted, not
    // two.
    store_in("2025", "03", "_returned_consumer_sales", return_event(3, "2025-03-02", 1, "2024-12-10"));
    const auto december = build({sale}, "12", "detailed", std::nullopt, "2024");
    ASSERT_NE(find_row(december, "ER: " + plain(1)), nullptr);
    EXPECT_EQ(december.summary.total_general.to_string(), "0.00");
}

TEST_F(ConsumerSalesContextTest, BadPeriodOrBusinessIdFails) {
    // The month must be a number, not its name.
    EXPECT_THROW(build({}, "marzo", "detailed"), std::invalid_argument);
    // The business id must be digits throughout, so "12-34" is refused even with a valid period
    // and no documents.
    EXPECT_THROW(model.prepare_consumer_sales_context_from_dtes({}, "2025", "3", "12-34", "x"), std::invalid_argument);
}

TEST_F(ConsumerSalesContextTest, GroupedBooksListPendingReturnsOncePerEventAndTarget) {
    Json sale = invoice(1, "2024-12-05", 113.0).original_json;
    // The sale's record names event 5, the same event that is passed in below. Both describe one
    // return, which may be listed only once.
    sale.as_object()["_fiscora"] = JsonObject{
        {"internal_status", JsonObject{{"status", "returned"}, {"returned_total_amount", 56.5},
                                       {"returned_gravada", 50.0}, {"returned_vat_amount", 6.5},
                                       {"return_event_generation_code", code(5)}}}};
    const DteDTO event(return_event(5, "2024-12-20", 1, "2024-12-05"), "_returned_consumer_sales");
    const std::vector<DteDTO> dtes{event, DteDTO(sale, "_consumer_sales")};
    const auto grouped = build(dtes, "12", "grouped_day", std::nullopt, "2024");
    ASSERT_EQ(grouped.pending_er_assignments.size(), 1u);
    const auto& a = grouped.pending_er_assignments[0];
    EXPECT_EQ(a.er_code, code(5));  // as found, hyphens kept
    EXPECT_EQ(a.er_display, "ER: " + plain(1));
    EXPECT_EQ(a.er_fecha, "20/12/2024");
    EXPECT_EQ(a.orig_cg, plain(1));
    // The period of the returned sale, which is where the return would have to be assigned.
    EXPECT_EQ(a.orig_period, "2024-12");
    // The amounts come from the event, 11.30, and not from the 56.50 in the sale's record, so the
    // event has priority when both exist.
    EXPECT_EQ(a.total.to_fixed(2), "11.30");
    EXPECT_EQ(a.vat_amount.to_fixed(2), "1.30");
    EXPECT_TRUE(build(dtes, "12", "detailed", std::nullopt, "2024").pending_er_assignments.empty());
    // Without the event the recorded return is listed from the sale's own record.
    const auto only_sale = build({DteDTO(sale, "_consumer_sales")}, "12", "grouped_day", std::nullopt, "2024");
    ASSERT_EQ(only_sale.pending_er_assignments.size(), 1u);
    EXPECT_EQ(only_sale.pending_er_assignments[0].total.to_fixed(2), "56.50");
    // With no event to supply a date, the date of the sale is used.
    EXPECT_EQ(only_sale.pending_er_assignments[0].er_fecha, "05/12/2024");
}

TEST_F(ConsumerSalesContextTest, AFailedAnnexFailsTheBookInsteadOfShorteningIt) {
    Json event = return_event(6, "2025-04-20", 1, "2025-04-02");
    // An amount that is not a number makes this return unreadable, while the invoice beside it is
    // fine.
    event.as_object()["cuerpoDocumento"] =
        JsonArray{JsonObject{{"codigoGeneracion", code(1)}, {"ventaGravada", "abc"}, {"ivaItem", 1.3}}};
    const std::vector<DteDTO> dtes{invoice(1, "2025-04-02", 11.3), DteDTO(event, "_returned_consumer_sales")};
    // Skipping the bad return would give a complete-looking book with too high a total, so the
    // error has to reach the caller.
    EXPECT_THROW(build(dtes, "4", "detailed"), std::runtime_error);  // the annex reports the failure
    EXPECT_ANY_THROW(build(dtes, "4", "grouped_day"));                // the pending list reads the same amount
}
