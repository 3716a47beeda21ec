/*
 * Checks which figures DteCatalogModel takes from a tax document's JSON, given the document's type
 * code: net, VAT, withheld VAT, perceived VAT and total. Literal JSON passes through J into the
 * model's static methods, and most results are compared as two-decimal text, so a failure prints
 * readable figures. Later tests cover the split of the tributos list by code and the error an
 * unreadable value raises. The last one runs the breakdown from several threads at once, because
 * its results are kept in a memo that they share.
 */
#include "fiscora/models/dte_catalog_model.h"

#include <thread>

#include <gtest/gtest.h>

namespace fiscora {
namespace {

Json J(std::string_view text) { return json_text::parse(text); }

// "net vat withheld perceived total" of a document.
std::string five(const DteAmounts& a) {
    // The fixed order lets one string comparison cover all five figures; the breakdown fields of
    // DteAmounts are left out and need their own checks.
    return a.net_amount.to_string() + " " + a.vat_amount.to_string() + " " + a.withheld_vat.to_string() + " " +
           a.perceived_vat.to_string() + " " + a.total_amount.to_string();
}

std::string amounts_of(const char* type, const char* document) {
    return five(DteCatalogModel::get_amounts_doc_type(type, J(document)));
}

TEST(AmountRules, AmountsByType) {
    // A zero totalIva gives way to tribute 20 (1.30), and a zero montoTotalOperacion to totalPagar
    // (50.00). For ivaRete in type 03 a present 0 hides ivaRete1, while null lets its 5 through.
    // Repeated tributes add up: 6.5 + 6.5 is 13.00. Type 07 totals net plus withheld, 100 + 1 =
    // 101. Type 09 reads cuerpoDocumento, which must be an object: an array gives zeros. Type 18
    // with subTotalVentas 0 uses 10 + 20 = 30. The code is matched untrimmed, so " 01" gives
    // zeros, as unlisted types do.
    const struct {
        const char* type;
        const char* document;
        // Expected figures, in the order that five() writes them.
        const char* amounts;
    } cases[] = {
        {"01", R"({"resumen":{"subTotal":10,"totalIva":1.3,"tributos":[{"codigo":"20","valor":1.3}],
                              "montoTotalOperacion":11.3}})", "10.00 1.30 0.00 0.00 11.30"},
        {"01", R"({"resumen":{"subTotal":10,"totalIva":0,"tributos":[{"codigo":"20","valor":1.3}],
                              "montoTotalOperacion":11.3}})", "10.00 1.30 0.00 0.00 11.30"},
        {"01", R"({"resumen":{"subTotal":10,"totalIva":0,"montoTotalOperacion":0,"totalPagar":50}})",
         "10.00 0.00 0.00 0.00 50.00"},
        {"03", R"({"resumen":{"subTotal":100,"tributos":[{"codigo":"20","valor":6.5},{"codigo":"20","valor":6.5}],
                              "ivaRete1":5,"ivaPerci1":1,"totalPagar":113}})", "100.00 13.00 5.00 1.00 113.00"},
        {"03", R"({"resumen":{"subTotal":1,"ivaRete":0,"ivaRete1":5,"ivaPerci":null,"ivaPerci1":2}})",
         "1.00 0.00 0.00 2.00 0.00"},
        {"03", R"({"resumen":{"subTotal":1,"ivaRete":null,"ivaRete1":5}})", "1.00 0.00 5.00 0.00 0.00"},
        {"07", R"({"resumen":{"totalSujetoRetencion":100,"totalIvaRetenido":1}})", "100.00 0.00 1.00 0.00 101.00"},
        {"07", R"({"resumen":{"totalSujetoRetencion":"50.004","totalIVAretenido":"0.5"}})",
         "50.00 0.00 0.50 0.00 50.50"},
        {"08", R"({"resumen":{"totalGravada":40,"tributos":[{"codigo":"20","valor":5.2}],"total":45.2}})",
         "40.00 5.20 0.00 0.00 45.20"},
        {"09", R"({"resumen":{"total":1},"cuerpoDocumento":{"montoSujetoPercepcion":200,"iva":26,
                  "ivaPercibido":2,"liquidoApagar":224}})", "200.00 26.00 0.00 2.00 224.00"},
        {"09", R"({"resumen":{"subTotal":9},"cuerpoDocumento":[{"montoSujetoPercepcion":200}]})",
         "0.00 0.00 0.00 0.00 0.00"},
        {"11", R"({"resumen":{"totalGravada":70,"totalIva":9,"montoTotalOperacion":70}})", "70.00 0.00 0.00 0.00 70.00"},
        {"15", R"({"resumen":{"valorTotal":25.5}})", "25.50 0.00 0.00 0.00 25.50"},
        {"18", R"({"resumen":{"subTotalVentas":0,"totalExenta":10,"totalGravada":20,"totalIva":2.6,
                              "totalPagar":32.6}})", "30.00 2.60 0.00 0.00 32.60"},
        {"er", R"({"resumen":{"subTotalVentas":15,"totalExenta":10,"ivaRete":0.15,"montoTotalOperacion":15}})",
         "15.00 0.00 0.15 0.00 15.00"},
        {"03", R"({})", "0.00 0.00 0.00 0.00 0.00"},
        {"03", R"({"resumen":{}})", "0.00 0.00 0.00 0.00 0.00"},
        {"17", R"({"resumen":{"subTotal":5,"totalPagar":5}})", "0.00 0.00 0.00 0.00 0.00"},
        {"einv", R"({"resumen":{"subTotal":5}})", "0.00 0.00 0.00 0.00 0.00"},
        {" 01", R"({"resumen":{"subTotal":5}})", "0.00 0.00 0.00 0.00 0.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(amounts_of(c.type, c.document), c.amounts) << c.type << " " << c.document;
}

TEST(AmountRules, CallerSummaryReplacesTheDocumentsOwnWhenGiven) {
    const Json document = J(R"({"resumen":{"subTotal":10,"totalPagar":10}})");
    const Json other = J(R"({"subTotal":20,"totalPagar":22.6})");
    const Json empty = J("{}");
    // The 2.60 between net and total is not taken for VAT: with no tributos in the summary, VAT
    // stays 0.00.
    EXPECT_EQ(five(DteCatalogModel::get_amounts_doc_type("05", document, &other)), "20.00 0.00 0.00 0.00 22.60");
    // An empty object counts as no summary, so the document's own figures come back instead of
    // zeros.
    EXPECT_EQ(five(DteCatalogModel::get_amounts_doc_type("05", document, &empty)), "10.00 0.00 0.00 0.00 10.00");
    EXPECT_EQ(DteCatalogModel::get_total_amount("05", document, &other).to_string(), "22.60");
    const NetVatAmounts nv = DteCatalogModel::get_net_vat_amounts("05", document);
    EXPECT_EQ(nv.net_amount.to_string(), "10.00");
    EXPECT_EQ(nv.vat_amount.to_string(), "0.00");
}

TEST(AmountRules, TributesBreakdownOnRequest) {
    // The four tributes add up to 16.5, the gap between subTotal and totalPagar. " d1 " still
    // lands in fovial, so the breakdown ignores blanks and letter case; 59 has no field of its own
    // and goes to other_taxes.
    const Json document = J(R"({"resumen":{"subTotal":100,"totalPagar":116.5,"tributos":[
        {"codigo":"20","valor":13.0},{"codigo":" d1 ","valor":2.0},{"codigo":"C8","valor":1},
        {"codigo":"59","valor":0.5}]}})");
    // has_breakdown tells a caller whether zero tax fields were worked out or were simply not
    // asked for.
    const DteAmounts plain = DteCatalogModel::get_amounts_doc_type("03", document);
    EXPECT_FALSE(plain.has_breakdown);
    // The null summary pointer keeps the document's own resumen; it is there to reach the fourth
    // argument.
    const DteAmounts a = DteCatalogModel::get_amounts_doc_type("03", document, nullptr, true);
    EXPECT_TRUE(a.has_breakdown);
    EXPECT_EQ(a.vat_amount.to_string(), "13.00");
    EXPECT_EQ(a.fovial.to_string(), "2.00");
    EXPECT_EQ(a.cotrans.to_string(), "1.00");
    EXPECT_EQ(a.other_taxes.to_string(), "0.50");

    // Types whose VAT is not taken from the tributes still break down their other taxes.
    const Json voucher = J(R"({"resumen":{"totalSujetoRetencion":10,"tributos":[{"codigo":"20","valor":9},
                                                                                 {"codigo":"D1","valor":0.2}]}})");
    // The 9 under code 20 must not leak into the VAT of a type 07 document, even though the same
    // list supplies fovial.
    const DteAmounts v = DteCatalogModel::get_amounts_doc_type("07", voucher, nullptr, true);
    EXPECT_EQ(v.vat_amount.to_string(), "0.00");
    EXPECT_EQ(v.fovial.to_string(), "0.20");
    const Json ret = J(R"({"resumen":{"totalIva":1,"tributos":[{"codigo":"D1","valor":0.2}]}})");
    // Type 18 differs: its D1 tribute of 0.2 does not reach fovial even when the breakdown is
    // requested.
    EXPECT_EQ(DteCatalogModel::get_amounts_doc_type("18", ret, nullptr, true).fovial.to_string(), "0.00");
}

TEST(AmountRules, BreakdownSortsEachTributeByItsCode) {
    // Null and empty entries add nothing, an entry without a code counts as other_taxes, and a
    // null valor counts as zero. The text "1.005" becomes 1.01, so the tie rounds up. Codes "20"
    // and " 20" fall together: 1 + 2 = 3.00.
    const TributosBreakdown t = DteCatalogModel::get_tributos_breakdown(J(R"([
        null, {}, {"valor":0.25}, {"codigo":"C8","valor":null}, {"codigo":"c8","valor":"1.005"},
        {"codigo":"20","valor":1}, {"codigo":" 20","valor":2}])"));
    EXPECT_EQ(t.other_taxes.to_string(), "0.25");
    EXPECT_EQ(t.cotrans.to_string(), "1.01");
    EXPECT_EQ(t.vat.to_string(), "3.00");
    EXPECT_EQ(t.fovial.to_string(), "0.00");
    // A null value instead of a list gives four zeros and does not throw.
    const TributosBreakdown none = DteCatalogModel::get_tributos_breakdown(Json());
    EXPECT_TRUE(none.vat.is_zero() && none.fovial.is_zero() && none.cotrans.is_zero() && none.other_taxes.is_zero());
    // A text value and a float of the same text give the same figures.
    EXPECT_EQ(DteCatalogModel::get_tributos_breakdown(J(R"([{"codigo":"20","valor":"2.675"}])")).vat,
              DteCatalogModel::get_tributos_breakdown(J(R"([{"codigo":"20","valor":2.675}])")).vat);
}

TEST(AmountRules, FirstVatTributeMatchesTheCodeExactly) {
    // Unlike the breakdown, this lookup does not trim: " 20" with 9 is passed over. It stops at
    // the first exact match, 1.3, and does not add the later 5.
    EXPECT_EQ(DteCatalogModel::get_iva_tributos(J(R"([{"codigo":" 20","valor":9},{"codigo":"20","valor":1.3},
                                                      {"codigo":"20","valor":5}])")).to_string(), "1.30");
    EXPECT_EQ(DteCatalogModel::get_iva_tributos(J(R"([{"codigo":"D1","valor":9}])")).to_string(), "0.00");
    EXPECT_EQ(DteCatalogModel::get_iva_tributos(J("[]")).to_string(), "0.00");
}

TEST(AmountRules, UnreadableFieldReachesTheCaller) {
    // A text that is no number raises an error instead of counting as zero, which would yield a
    // plausible but false amount.
    EXPECT_THROW(DteCatalogModel::get_amounts_doc_type("03", J(R"({"resumen":{"subTotal":"diez"}})")), DecimalError);
    EXPECT_THROW(DteCatalogModel::get_tributos_breakdown(J(R"([{"codigo":"20","valor":"x"}])")), DecimalError);
    // The failure is not remembered: the same list fails again.
    EXPECT_THROW(DteCatalogModel::get_tributos_breakdown(J(R"([{"codigo":"20","valor":"x"}])")), DecimalError);
}

TEST(AmountRules, MemoIsSafeUnderConcurrentUse) {
    // More distinct lists than the memo holds, so threads also evict each other's entries.
    constexpr int kThreads = 8;
    constexpr int kLists = 1500;
    std::vector<Json> lists;
    lists.reserve(kLists);
    for (int i = 0; i < kLists; ++i) {
        // Each list has its own VAT, i plus 0.13, so an entry returned for the wrong list shows up
        // as a wrong figure.
        lists.push_back(J(R"([{"codigo":"20","valor":)" + std::to_string(i) + R"(.13},{"codigo":"D1","valor":0.2}])"));
    }
    // Sized before the threads start, with one counter per thread, so no lock is needed for
    // counting.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it; the rest is captured by reference and outlives
        // the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                for (int k = 0; k < kLists; ++k) {
                    // 7 and 1500 share no factor, so each round visits every list once. Thread and
                    // round shift the start: thread 2 in round 1 begins at 263.
                    const int i = (k * 7 + t * 131 + round) % kLists;
                    const TributosBreakdown b = DteCatalogModel::get_tributos_breakdown(lists[i]);
                    // from_scaled(13, -2) is 0.13, so list 5 must give 5.13; comparing Decimals
                    // avoids formatting in the hot loop.
                    if (b.vat != Decimal(i) + Decimal::from_scaled(13, -2) || b.fovial != Decimal::from_scaled(20, -2)) {
                        ++wrong[t];
                    }
                }
            }
        });
    }
    // The counters may be read only after every thread has ended.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace fiscora
