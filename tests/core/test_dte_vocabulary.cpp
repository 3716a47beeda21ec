/*
 * Pins down the document vocabulary and its helpers by comparing them with values written out by
 * hand. The first tests check the constant tables and code sets against one another and against a
 * literal matrix, so a code added in one place and forgotten in another shows up. The next ones
 * feed codes, categories and small JSON events to the label and classification functions. The last
 * ones sort tagged documents and view records and compare the resulting order. The tests share no
 * mutable state and can run in any order.
 */
#include "fiscora/models/dte_catalog_model.h"

#include <set>

#include <gtest/gtest.h>

namespace fiscora {
namespace {

// The result is a temporary at the call site, so a test that keeps part of it must copy that part
// out, as the sort tests do by initialising a JsonArray.
Json J(std::string_view text) { return json_text::parse(text); }

TEST(DteVocabulary, TablesAgreeWithEachOther) {
    // This has to be an ASSERT: the loop below advances a second iterator in step with DOC_TYPE,
    // and a shorter abbreviation table would send it past its end.
    ASSERT_EQ(DOC_TYPE.size(), DOC_TYPE_ABBREVIATION.size());
    auto abbreviation = DOC_TYPE_ABBREVIATION.begin();
    for (const auto& entry : DOC_TYPE) {
        EXPECT_EQ(entry.code, (abbreviation++)->code) << "same codes in the same order";
    }
    // The selections must follow DOC_TYPE order too, because the matrix test below reads them by
    // the row index of the type table.
    for (const auto& selection : {DTE_TYPES_DEFAULT_SELECTION, SUMMARY_PURCHASES_DTE_SELECTION,
                                  SUMMARY_SALES_DTE_SELECTION}) {
        ASSERT_EQ(selection.size(), DOC_TYPE.size());
        auto type = DOC_TYPE.begin();
        for (const auto& entry : selection) EXPECT_EQ(entry.code, (type++)->code);
    }
    for (const char* paper : {"02", "10", "12", "13"}) EXPECT_FALSE(DOC_TYPE.contains(paper)) << paper;
    // The SORT_ sets must contain the plain category sets and must not overlap, otherwise one
    // category could count as both a sale and a purchase.
    for (const auto& category : SALES_CATEGORIES) EXPECT_TRUE(SORT_SALES_CATEGORIES.contains(category));
    for (const auto& category : PURCHASES_CATEGORIES) EXPECT_TRUE(SORT_PURCHASES_CATEGORIES.contains(category));
    for (const auto& category : SORT_SALES_CATEGORIES) {
        EXPECT_FALSE(SORT_PURCHASES_CATEGORIES.contains(category)) << category;
    }
    // An unknown code gives an empty optional, not an empty string, so callers can tell "no such
    // code" from a blank name.
    EXPECT_EQ(DOC_INCOME_TYPE.find("11"), std::nullopt);
    EXPECT_EQ(DOC_INCOME_TYPE.find("12"), "Ingresos que ya fueron sujetos de retención informados en el F14 y "
                                          "consolidados en F910");
    EXPECT_EQ(DOC_SECTOR.find("0"), "Cuando se trata de periodos anteriores a febrero 2024");
}

TEST(DteVocabulary, EachDocumentTypeWithItsNameAbbreviationSetsAndSummaryDefaults) {
    // Set columns: purchases, sales to taxpayers, their DTE types, consumer sales, common, invoices.
    const struct {
        const char* code;
        const char* name;
        const char* abbreviation;
        const char* sets;
        int purchases_summary;
        int sales_summary;
    } rows[] = {
        {"01", "Factura", "FAE", "...CCI", 1, 1},
        {"03", "Comprobante de cr\xC3\xA9" "dito fiscal", "CFE", "PSD.C.", 1, 1},
        {"04", "Nota de remisi\xC3\xB3n", "NRE", ".S..C.", 0, 0},
        {"05", "Nota de cr\xC3\xA9" "dito", "NFE", "PSD.C.", 1, 1},
        {"06", "Nota de d\xC3\xA9" "bito", "NDE", "PSD.C.", 1, 1},
        {"07", "Comprobante de retenci\xC3\xB3n", "CRE", "PS....", 0, 0},
        {"08", "Comprobante de liquidaci\xC3\xB3n", "CDL", "PS....", 0, 0},
        {"09", "Documento contable de liquidaci\xC3\xB3n", "DCL", "PS....", 0, 0},
        {"11", "Facturas de exportaci\xC3\xB3n", "FEXE", "...C.I", 1, 1},
        {"14", "Factura de sujeto excluido", "FSEE", "....CI", 1, 0},
        {"15", "Comprobante de donaci\xC3\xB3n", "CDE", "......", 1, 1},
    };
    // The pointer order here gives the `sets` columns their meaning, so both must change together.
    const CodeSet* sets[] = {&PURCHASES_TYPES,      &SALES_CONTRIBUTOR_TYPES, &SALES_CONTRIBUTOR_DTE_TYPES,
                             &CONSUMER_SALES_TYPES, &COMMON_DTE_TYPES,        &INVOICE_DTE_TYPES};
    ASSERT_EQ(DOC_TYPE.size(), std::size(rows));
    std::size_t members = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.code);
        EXPECT_EQ(DOC_TYPE.begin()[i].code, row.code);
        EXPECT_EQ(DOC_TYPE.find(row.code), row.name);
        EXPECT_EQ(DOC_TYPE_ABBREVIATION.find(row.code), row.abbreviation);
        for (std::size_t s = 0; s < std::size(sets); ++s) {
            EXPECT_EQ(sets[s]->contains(row.code), row.sets[s] != '.') << "set column " << s;
            // Counts the expected memberships over the whole matrix, 27 with the rows above, for
            // the size check after the loop.
            members += row.sets[s] != '.' ? 1 : 0;
        }
        EXPECT_EQ(SUMMARY_PURCHASES_DTE_SELECTION[i].selected, row.purchases_summary);
        EXPECT_EQ(SUMMARY_SALES_DTE_SELECTION[i].selected, row.sales_summary);
        EXPECT_EQ(DTE_TYPES_DEFAULT_SELECTION[i].selected, 1);
    }
    // The loop above looks up codes from the type table, so it cannot notice a stray code in a
    // set. Such a code would raise the summed sizes above the 27 counted memberships.
    std::size_t set_sizes = 0;
    for (const CodeSet* set : sets) set_sizes += set->size();
    EXPECT_EQ(set_sizes, members) << "no set holds a code outside the type table";
    EXPECT_EQ(EVENT_TYPE.find("17"), "Evento de Operaciones Especiales");
    EXPECT_EQ(EVENT_TYPE.find("18"), "Evento de Retorno");
}

TEST(DteVocabulary, EventStatusAndCategorySetsHoldExactlyTheirMembers) {
    const struct {
        const char* name;
        const CodeSet& set;
        // A std::set ignores order and merges duplicates, so comparing contents alone would miss a
        // member listed twice. The separate size comparison in the loop catches that.
        std::set<std::string_view> members;
    } cases[] = {
        {"RETURN_EVENT_TYPES", RETURN_EVENT_TYPES, {"18", "er"}},
        {"UNSUPPORTED_EVENTS", UNSUPPORTED_EVENTS, {"17"}},
        {"DISCARDED_STATUSES", DISCARDED_STATUSES, {"DTE_NOT_BELONG", "DTE_TYPE_INACTIVE", "DTE_EVENT_UNSUPPORTED"}},
        {"PURCHASES_CATEGORIES", PURCHASES_CATEGORIES,
         {"PURCHASES", "_purchases", "OTHER_PURCHASES", "_other_purchases", "_returned_purchases",
          "_returned_other_purchases"}},
        {"SALES_CATEGORIES", SALES_CATEGORIES,
         {"CONSUMER_SALES", "_consumer_sales", "SALES_CONTRIBUTOR", "_sales_contributor", "_returned_consumer_sales"}},
        {"CONSUMER_SALES_CATEGORIES", CONSUMER_SALES_CATEGORIES,
         {"CONSUMER_SALES", "_consumer_sales", "_returned_consumer_sales", "_invalidated_consumer_sales"}},
        {"OTHER_PURCHASES_CATEGORIES", OTHER_PURCHASES_CATEGORIES,
         {"OTHER_PURCHASES", "_other_purchases", "_returned_other_purchases", "_invalidated_other_purchases"}},
        {"INVALIDATED_TABLES", INVALIDATED_TABLES,
         {"_invalidated_purchases", "_invalidated_other_purchases", "_invalidated_sales_contributor",
          "_invalidated_consumer_sales", "_pending_invalidations"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string_view> actual(c.set.begin(), c.set.end());
        EXPECT_EQ(actual, c.members);
        EXPECT_EQ(c.set.size(), c.members.size()) << "no member listed twice";
    }
    // Removing the plain categories leaves what the sort set adds. Erasing an absent category does
    // nothing, so this subtraction does not prove containment; TablesAgreeWithEachOther does.
    std::set<std::string_view> extra_sales(SORT_SALES_CATEGORIES.begin(), SORT_SALES_CATEGORIES.end());
    for (const auto& category : SALES_CATEGORIES) extra_sales.erase(category);
    EXPECT_EQ(extra_sales, (std::set<std::string_view>{"_invalidated_consumer_sales", "_invalidated_sales_contributor",
                                                       "sales_for_domiciled_third_parties"}));
    std::set<std::string_view> extra_purchases(SORT_PURCHASES_CATEGORIES.begin(), SORT_PURCHASES_CATEGORIES.end());
    for (const auto& category : PURCHASES_CATEGORIES) extra_purchases.erase(category);
    EXPECT_EQ(extra_purchases, (std::set<std::string_view>{"default", "_default", "excluded_subjects",
                                                           "_excluded_subjects", "_invalidated_purchases",
                                                           "_invalidated_other_purchases"}));
}

// Changes one returned object and asks for another: 04 must still be 1 there, so an edit by one
// caller cannot leak into the shared defaults. The compact text also fixes the key order and the
// use of 0 and 1 instead of booleans.
TEST(DteVocabulary, SelectionsAreHandedOutAsFreshObjects) {
    JsonObject mine = selection_object(DTE_TYPES_DEFAULT_SELECTION);
    mine["04"] = 0;
    EXPECT_EQ(selection_object(DTE_TYPES_DEFAULT_SELECTION).at("04"), 1);
    EXPECT_EQ(json_text::compact(selection_object(SUMMARY_SALES_DTE_SELECTION)),
              R"({"01":1,"03":1,"04":0,"05":1,"06":1,"07":0,"08":0,"09":0,"11":1,"14":0,"15":1})");
}

// Codes are trimmed and a single digit is padded, so " 1 " is looked up as 01 and gives FAE.
// Longer forms are not shortened: "007" finds nothing. Event codes 17 and 18 have abbreviations
// although DOC_TYPE does not hold them, and unknown codes give an empty string.
TEST(DteVocabulary, Abbreviations) {
    const struct {
        const char* code;
        const char* abbreviation;
    } cases[] = {{" 1 ", "FAE"}, {"7", "CRE"}, {"03", "CFE"}, {"18", "ER"}, {"17", "EOE"},
                 {"12", ""},     {"er", ""}, {"einv", ""},   {"", ""},     {"007", ""}};
    for (const auto& c : cases) EXPECT_EQ(get_dte_abbreviation(c.code), c.abbreviation) << c.code;
}

// A plain code is trimmed, loses its hyphens, is upper-cased and gets the type's abbreviation in
// front, if there is one. Text that already carries a label, such as "ER: " or "FEXE:", comes back
// unchanged even when the label differs from the type passed in. "CFEx" has no separator after the
// letters, so it is treated as a plain code and becomes "CFE CFEX". Blank input stays empty
// instead of showing a bare abbreviation.
TEST(DteVocabulary, GenerationCodeDisplayForms) {
    const struct {
        const char* type;
        const char* code;
        const char* shown;
    } cases[] = {
        {"03", "123e4567-e89b-12d3-a456-426614174000", "CFE 123E4567E89B12D3A456426614174000"},
        {"1", " 123e4567-e89b-12d3-a456-426614174000 ", "FAE 123E4567E89B12D3A456426614174000"},
        {"12", "123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000"},
        {"einv", "123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000"},
        {"03", "ER: abc-def", "ER: abc-def"},
        {"03", "inv 123e4567-e89b", "inv 123e4567-e89b"},
        {"01", "FEXE:x-1", "FEXE:x-1"},
        {"03", "CFEx", "CFE CFEX"},
        {"03", "ab-\xC3\xA9", "CFE AB\xC3\x89"},  // upper case by Unicode rules
        {"03", "", ""},
        {"03", "   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_dte_generation_code(c.type, c.code), c.shown) << c.code;
}

// A related document of type 01 wins over an earlier one of another type, which is why the first
// case shows BBBB2 and not AAAA1. Without a 01 the code of another related document is used. The
// relation may be an array or a single object, values are trimmed, and with no usable code the
// result is empty, without the "ER: " prefix.
TEST(DteVocabulary, ReturnEventDisplayCodeNamesTheAffectedInvoice) {
    const struct {
        const char* event;
        const char* shown;
    } cases[] = {
        {R"({"documentoRelacionado":[{"tipoDocumento":"03","codigoGeneracion":"aaaa-1"},
                                     {"tipoDocumento":"01","codigoGeneracion":"bbbb-2"}]})", "ER: BBBB2"},
        {R"({"documentoRelacionado":[{"tipoDocumento":"03","codigoGeneracion":"aaaa-1"}]})", "ER: AAAA1"},
        {R"({"documentoRelacionado":{"tipoDocumento":" 14 ","codigoGeneracion":" cc-3 "}})", "ER: CC3"},
        {R"({"documentoRelacionado":[{"tipoDocumento":"01"},{"tipoDocumento":"03","codigoGeneracion":""}]})", ""},
        {R"({"documentoRelacionado":[{"tipoDocumento":"01","codigoGeneracion":"\u00f1-1"}]})", "ER: \xC3\x91" "1"},
        {R"({"documentoRelacionado":[]})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_er_display_code(J(c.event)), c.shown) << c.event;
}

// Labels need the exact two-digit code: "3" is echoed back, although get_dte_abbreviation would
// pad it. "18" is echoed too, even though it has an abbreviation, because it is not in the type
// table.
TEST(DteVocabulary, TypeLabels) {
    EXPECT_EQ(get_dte_type_display_label("03"), "03 - CFE - Comprobante de crédito fiscal");
    EXPECT_EQ(get_dte_type_display_label("03", false), "03 - CFE");
    EXPECT_EQ(get_dte_type_compact_label("03"), "03 - CFE");
    EXPECT_EQ(get_dte_type_compact_label("3"), "3");
    EXPECT_EQ(get_dte_type_display_label("18"), "18");
}

// Classification covers the wider sort sets, so invalidated and third-party categories count as
// well. The pending tables belong to neither side, so a false answer from one function does not
// imply true from the other.
TEST(DteVocabulary, CategoryTests) {
    for (const char* sales : {"_consumer_sales", "SALES_CONTRIBUTOR", "_returned_consumer_sales",
                              "sales_for_domiciled_third_parties", "_invalidated_sales_contributor"}) {
        EXPECT_TRUE(is_sales_category(sales)) << sales;
        EXPECT_FALSE(is_purchases_category(sales)) << sales;
    }
    for (const char* purchases : {"_purchases", "default", "_excluded_subjects", "_invalidated_other_purchases"}) {
        EXPECT_TRUE(is_purchases_category(purchases)) << purchases;
        EXPECT_FALSE(is_sales_category(purchases)) << purchases;
    }
    for (const char* neither : {"_pending_invalidations", "_pending_returns", "", "nothing"}) {
        EXPECT_FALSE(is_sales_category(neither)) << neither;
        EXPECT_FALSE(is_purchases_category(neither)) << neither;
    }
    EXPECT_TRUE(DteCatalogModel::is_sales_category("_consumer_sales"));
}

// Control numbers of the documents in the order given.
std::vector<std::string> controls(const std::vector<Json>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(std::string(d.at("tag").as_string()));
    return out;
}

// Issue time plays no part in the sales order: b, issued at 23:00, comes before c, issued at
// 08:00, because 0002 precedes 0003. The earlier date puts a ahead of both despite its higher
// number 0009, and the empty date of z sorts first.
TEST(DteVocabulary, SalesSortByDateThenControlNumberOnly) {
    const JsonArray docs = J(R"([
        {"tag":"c","identificacion":{"fecEmi":"2024-01-02","horEmi":"08:00:00","numeroControl":"DTE-03-0003"}},
        {"tag":"b","identificacion":{"fecEmi":"2024-01-02","horEmi":"23:00:00","numeroControl":"DTE-03-0002"}},
        {"tag":"a","identificacion":{"fecEmi":"2024-01-01","horEmi":"10:00:00","numeroControl":"DTE-03-0009"}},
        {"tag":"z","fecEmi":"","numeroControl":"X"}
    ])").as_array();
    const std::vector<Json> input(docs.begin(), docs.end());
    EXPECT_EQ(controls(sort_dtes(input, "_consumer_sales")), (std::vector<std::string>{"z", "a", "b", "c"}));
    EXPECT_EQ(controls(input), (std::vector<std::string>{"c", "b", "a", "z"})) << "input untouched";
    // std::get selects the sales key by type, so this line also requires that a returned-sales
    // category yields that kind of key.
    EXPECT_EQ(std::get<SalesSortKey>(get_dte_sort_key(input[0], "_returned_consumer_sales")).control_number,
              "DTE-03-0003");
}

// Five documents share date and time, so the upper-cased provider decides: BETA, CARLOS, ZETA,
// then ÑANDÚ, whose first UTF-8 byte is above "Z". The two BETA entries fall back on control
// numbers 1 and 2. "late" is one second later and ends last, although AAA would lead by name.
// "flat" shows that the un-nested field names feed the same key.
TEST(DteVocabulary, PurchasesSortByDateTimeProviderAndControlNumber) {
    const JsonArray docs = J(R"([
        {"tag":"late","identificacion":{"fecEmi":"2024-01-01","horEmi":"10:00:01","tipoDte":"03","numeroControl":"1"},
         "emisor":{"nombre":"aaa"}},
        {"tag":"zeta","identificacion":{"fecEmi":"2024-01-01","horEmi":"10:00","tipoDte":"03","numeroControl":"1"},
         "emisor":{"nombre":"zeta"}},
        {"tag":"beta2","identificacion":{"fecEmi":"2024-01-01","horEmi":"10:00:00","tipoDte":"03","numeroControl":"2"},
         "emisor":{"nombre":"Beta"}},
        {"tag":"beta1","identificacion":{"fecEmi":"2024-01-01","horEmi":"10:00:00","tipoDte":"03","numeroControl":"1"},
         "emisor":{"nombre":"beta"}},
        {"tag":"accent","identificacion":{"fecEmi":"2024-01-01","horEmi":"10:00:00","tipoDte":"14","numeroControl":"1"},
         "sujetoExcluido":{"nombre":"Ñandú"}},
        {"tag":"flat","fecha":"2024-01-01","issue_time":"10:00:00","proveedor":"Carlos","del_control":"5"}
    ])").as_array();
    const std::vector<std::string> expected{"beta1", "beta2", "flat", "zeta", "accent", "late"};
    EXPECT_EQ(controls(sort_dtes(std::vector<Json>(docs.begin(), docs.end()))), expected);
    // A category that is neither sales nor purchases gets the same order as the default argument,
    // the purchases one.
    EXPECT_EQ(controls(sort_dtes(std::vector<Json>(docs.begin(), docs.end()), "_pending_returns")), expected);
    const auto key = get_dte_purchases_sort_key(docs[1]);
    // "10:00" is completed with seconds. Left as it was, it would compare lower than "10:00:00"
    // and move zeta ahead of the beta entries.
    EXPECT_EQ(key.issue_time, "10:00:00");
    EXPECT_EQ(key.provider, "ZETA");
    EXPECT_EQ(get_dte_purchases_sort_key(docs[4]).provider, "ÑANDÚ");
}

// The tag is not part of the key, so all three documents compare equal and the sort has to be
// stable to keep them in place.
TEST(DteVocabulary, EqualKeysKeepTheirInputOrder) {
    std::vector<Json> docs;
    for (const char* tag : {"first", "second", "third"}) {
        docs.push_back(J(R"({"fecEmi":"2024-02-01","numeroControl":"N"})"));
        docs.back().as_object()["tag"] = tag;
    }
    EXPECT_EQ(controls(sort_dtes(docs, "_purchases")), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(sort_dtes(std::vector<Json>{}).empty());
}

// A view record may lack ready-made date and time texts. The first record derives them from its
// local date-time, zero-padded, so 9:07:04 becomes "09:07:04". The second has nothing but its
// JSON, and there type 14 takes the provider from sujetoExcluido, giving "PEDRO".
TEST(DteVocabulary, ViewRecordsFallBackOnTheirDateTimeAndJson) {
    using namespace std::chrono;
    DteSortRecord with_datetime;
    with_datetime.subject_name = "Proveedor";
    with_datetime.control_number = "C1";
    with_datetime.issue_datetime = local_days{year{2024} / 3 / 5} + hours{9} + minutes{7} + seconds{4};
    const SortFields a = _extract_sort_field_values(with_datetime);
    EXPECT_EQ(a.issue_date, "2024-03-05");
    EXPECT_EQ(a.issue_time, "09:07:04");

    const Json original = J(R"({"identificacion":{"fecEmi":"2024-03-01","horEmi":"11:30","numeroControl":"N-9",
                                 "tipoDte":"14"},"receptor":{},"sujetoExcluido":{"nombre":"pedro"}})");
    DteSortRecord from_json;
    // The record holds a plain pointer, so `original` must outlive the records and their sorted
    // copies.
    from_json.original_json = &original;
    const SortFields b = _extract_sort_field_values(from_json);
    EXPECT_EQ(b.issue_date, "2024-03-01");
    EXPECT_EQ(b.issue_time, "11:30:00");
    EXPECT_EQ(b.control_number, "N-9");
    EXPECT_EQ(b.provider, "PEDRO");

    const std::vector<DteSortRecord> records{with_datetime, from_json};
    // The extractor passed in lets the same sort work on records that are not JSON, because it
    // supplies the key fields.
    const auto sorted = sort_dtes(records, "_purchases",
                                  [](const DteSortRecord& r) { return _extract_sort_field_values(r); });
    ASSERT_EQ(sorted.size(), 2u);
    // The record dated 2024-03-01 moves ahead of the one dated 2024-03-05, and the pointer
    // identifies it.
    EXPECT_EQ(sorted[0].original_json, &original);
}

}  // namespace
}  // namespace fiscora
