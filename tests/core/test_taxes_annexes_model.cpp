/*
 * Checks TaxesAnnexesModel from end to end: its static tables of headers and columns, its month
 * cut-overs, the choice of documents, the run of a strategy over them, identity number formatting
 * and the handling of return events. Tests that touch storage or the strategy registry run on the
 * AnnexModelTest fixture, while the others call static functions without it. The usual path is to
 * register a small strategy under an annex key, give a model its documents through set_annex_data,
 * and read the cells or the error that load returns. The registry belongs to the class and not to
 * a model, so a strategy registered in one test stays visible until the fixture removes it.
 */
#include "fiscora/models/taxes_annexes_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "fiscora/models/base_annex_strategy.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"
#include "fixtures/dte_builders.h"
#include "fixtures/http_stand_in.h"
#include "fixtures/store_environment.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

// The reader that stores documents and the model that looks them up must both use this id, or
// get_documents would search under another business.
const Uint128 BIZ = Uint128::from_u64(123456);

// Takes the annex before the category, while the constructor wants the category first; both are
// strings, so a swap would still compile. The default month, 2024-03, matches the default date of
// purchase(). The model is held by shared_ptr because load_async has to keep it alive after the
// caller lets go.
std::shared_ptr<TaxesAnnexesModel> make_model(std::string annex, std::string category, std::string year = "2024",
                                              std::string month = "03",
                                              std::optional<std::string> mode = std::nullopt) {
    return std::make_shared<TaxesAnnexesModel>(Session::instance(), year, month, BIZ, category, annex, mode);
}

// Emits one row per document: its dash-free code, its date and a raw identity cell.
class EchoStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    // Dereferences annex_data, so it may run only once documents are set. It writes up to column
    // 15 and therefore needs a kind with at least 16 headers; the two keys it is registered under
    // have 23. A sink that returns false ends the run early.
    void generate_rows(const RowSink& sink) override {
        for (const auto& document : *model.annex_data) {
            working_on(document);
            AnnexRow row(headers.size());
            row[0] = document.issue_date;
            row[3] = document_code_cell(document);
            row[4] = document.subject_document;
            // The dash is left in on purpose: the load test expects 012345678, which shows that
            // identity columns are cleaned after the strategy has filled them.
            row[15] = std::string("01234567-8");
            finish_row(row);
            if (!sink(std::move(row))) return;
        }
    }
};

// Fails on the second document.
class FailingStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override {
        int n = 0;
        for (const auto& document : *model.annex_data) {
            // Must come before the throw, because the error text that load builds is expected to
            // contain the code of the document being worked on.
            working_on(document);
            // The first document has already delivered its row at this point, so the test also
            // proves that rows sent before a failure are discarded.
            if (++n == 2) throw std::runtime_error("malformed amount");
            sink(AnnexRow(headers.size()));
        }
    }
};

// Opens the protected helpers.
class ProbeStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    using BaseAnnexStrategy::gather_return_events;
    using BaseAnnexStrategy::pair_return_events;
    using BaseAnnexStrategy::return_event_code_cell;
    using BaseAnnexStrategy::sort_for_purchases;
    using BaseAnnexStrategy::sort_for_sales;
    // Stays empty because the tests call the opened helpers directly and never load rows through
    // this class.
    void generate_rows(const RowSink&) override {}
};

class AnnexModelTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // environment, and it is destroyed only after TearDown has run.
    fx::StoreEnvironment env;
    // Removes the two keys that tests in this suite register. It also runs after tests that
    // registered nothing, so unregistering an absent key has to be harmless. A new test that
    // registers another key must add it here, or its factory leaks into later tests.
    void TearDown() override {
        TaxesAnnexesModel::unregister_strategy("_purchases");
        TaxesAnnexesModel::unregister_strategy("_consumer_sales");
    }
    // The same n gives the same generation code, which lets a test name the document it expects.
    // The category is passed along, so these documents carry one, unlike those wrapped from raw
    // maps.
    static DteDTO purchase(int n, std::string date = "2024-03-15") {
        return DteDTO(fx::build_dte({.type = "03", .code = fx::code_for(n), .date = std::move(date)}), "_purchases");
    }
};

// Counts come back in the order of this list, which the expected vector in the first test repeats
// position by position; a new kind has to be added to both at the same place. An annex can appear
// twice because its columns depend on the category: advance_to_account_2_percent has 8 under
// _purchases and 9 under _sales_contributor.
std::vector<std::size_t> header_counts() {
    std::vector<std::size_t> counts;
    const std::pair<const char*, const char*> order[] = {
        {"_purchases", "_purchases"},
        {"excluded_subjects", "_other_purchases"},
        {"_sales_contributor", "_sales_contributor"},
        {"_consumer_sales", "_consumer_sales"},
        {"sales_for_domiciled_third_parties", "_sales_contributor"},
        {"advance_to_account_2_percent", "_purchases"},
        {"advance_to_account_2_percent", "_sales_contributor"},
        {"vat_withholding_1_percent", "_purchases"},
        {"vat_withholding_1_percent", "_sales_contributor"},
        {"vat_withholding_13_percent", "_sales_contributor"},
        {"vat_perception_1_percent", "_purchases"},
        {"vat_perception_1_percent", "_sales_contributor"},
        {"_invalidated_documents", "_sales_contributor"}};
    for (const auto& [annex, category] : order) counts.push_back(TaxesAnnexesModel::kind_entry(annex, category).headers.size());
    return counts;
}

}  // namespace

TEST(AnnexKinds, HeadersAndColumnTablesOfTheThirteenKinds) {
    EXPECT_EQ(header_counts(), (std::vector<std::size_t>{23, 13, 20, 23, 15, 8, 9, 9, 10, 10, 9, 10, 10}));
    // Header texts are compared character by character, accents and spelling included, so any edit
    // to the header table has to be matched here.
    EXPECT_EQ(TaxesAnnexesModel::kind_entry("advance_to_account_2_percent", "_purchases").headers[3], "Nímero de Documento");
    EXPECT_EQ(TaxesAnnexesModel::kind_entry("sales_for_domiciled_third_parties", "_sales_contributor").headers[8],
              "IVA de la Operaccion");
    EXPECT_EQ(TaxesAnnexesModel::kind_entry("vat_withholding_13_percent", "_sales_contributor").headers[3], "Serie de Documento");
    EXPECT_EQ(TaxesAnnexesModel::kind_entry("vat_withholding_1_percent", "_sales_contributor").headers[3], "Resolucion");
    // Both names exist, but not as a pair: the lookup needs annex and category to match together
    // and throws otherwise.
    EXPECT_THROW(TaxesAnnexesModel::kind_entry("_purchases", "_consumer_sales"), std::out_of_range);

    const auto special = TaxesAnnexesModel::get_special_columns("vat_withholding_1_percent", "_sales_contributor");
    EXPECT_EQ(special.date_cols, std::set<int>{1});
    // Column numbers start at zero, so 9 is the last of the ten columns of this kind.
    EXPECT_EQ(special.annex_number_col, 9);
    EXPECT_EQ(TaxesAnnexesModel::get_special_columns("sales_for_domiciled_third_parties").date_cols, (std::set<int>{2, 12}));
    // Unlike kind_entry, this lookup answers an unknown annex with a default value instead of
    // throwing, and so does get_dgii_field_map for an unknown category.
    EXPECT_EQ(TaxesAnnexesModel::get_special_columns("unknown"), AnnexSpecialColumns{});

    EXPECT_EQ(TaxesAnnexesModel::get_dgii_field_map("_purchases", "_purchases"), *DGII_FIELD_MAP().at("_purchases").entry);
    EXPECT_EQ(TaxesAnnexesModel::get_dgii_field_map("vat_perception_1_percent", "_purchases").dui, std::set<int>{7});
    EXPECT_EQ(TaxesAnnexesModel::get_dgii_field_map("vat_perception_1_percent", "_other"), DgiiFieldMap{});

    EXPECT_EQ(TaxesAnnexesModel::get_annex_number("advance_to_account_2_percent", "_sales_contributor"), "11");
    // A kind that has headers but no number gives the same answer as an unknown category, so
    // callers can't tell the two apart from the result.
    EXPECT_EQ(TaxesAnnexesModel::get_annex_number("_invalidated_documents", "_sales_contributor"), "");
    EXPECT_EQ(TaxesAnnexesModel::get_annex_number("_purchases", "nothing"), "");
}

TEST_F(AnnexModelTest, CutOverMonthsAndModes) {
    // The rows sit on both sides of each cut-over. For _purchases, 2024-01 is before the limit and
    // 2024-02 is already past it, so the limit month itself counts as new. For _consumer_sales,
    // predictive metadata starts at 2025-01, with 2024-12 still off. The withholding annex stays
    // off even in 2026, so the annex matters as well as the date. The month "2" shows that a
    // missing leading zero is accepted.
    struct Case { std::string annex, category, year, month; bool before_feb_2024, predictive; };
    for (const auto& c : {Case{"_purchases", "_purchases", "2024", "01", true, false},
                          Case{"_purchases", "_purchases", "2024", "2", false, true},
                          Case{"excluded_subjects", "_other_purchases", "2024", "02", false, true},
                          Case{"_consumer_sales", "_consumer_sales", "2024", "12", false, false},
                          Case{"_consumer_sales", "_consumer_sales", "2025", "01", false, true},
                          Case{"vat_withholding_1_percent", "_purchases", "2026", "01", false, false}}) {
        SCOPED_TRACE(c.annex + " " + c.year + "-" + c.month);
        auto model = make_model(c.annex, c.category, c.year, c.month);
        EXPECT_EQ(model->PREVIUS_TO_LIMIT_FEBRUARY_2024, c.before_feb_2024);
        EXPECT_EQ(model->should_apply_predictive_metadata(), c.predictive);
    }
    // The mode sets two opposite flags: consolidated turns the VAT book on and return event
    // effects off, and detailed does the reverse.
    auto consolidated = make_model("_consumer_sales", "_consumer_sales", "2025", "01", "consolidated");
    EXPECT_TRUE(consolidated->for_vat_book);
    EXPECT_FALSE(consolidated->apply_er_effects);
    auto detailed = make_model("_consumer_sales", "_consumer_sales", "2025", "01", "detailed");
    EXPECT_FALSE(detailed->for_vat_book);
    EXPECT_TRUE(detailed->apply_er_effects);
    // Bad periods are refused in the constructor, so no model exists with a month above 12 or a
    // two-digit year.
    EXPECT_THROW(make_model("_purchases", "_purchases", "2024", "13"), std::invalid_argument);
    EXPECT_THROW(make_model("_purchases", "_purchases", "24", "01"), std::invalid_argument);
}

TEST_F(AnnexModelTest, GetDocumentsKeepsTheAnnexTypesThatAreNotInvalidated) {
    JsonReaderDteModel march(Session::instance(), "2024", "03", BIZ);
    Json kept = fx::build_dte({.type = "03", .code = fx::code_for(1)});
    Json other_type = fx::build_dte({.type = "14", .code = fx::code_for(2)});
    Json invalidated = fx::build_dte({.type = "03", .code = fx::code_for(3)});
    // The status sits in the metadata block beside the document's own fields, and get_documents
    // has to look there to drop the document.
    invalidated.as_object()["_fiscora"] = JsonObject{{"mh_status", JsonObject{{"status", "invalidated"}}}};
    // All three are stored under _purchases, so the single survivor proves that get_documents
    // filters by type and status and not merely by where a document was stored.
    for (auto* doc : {&kept, &other_type, &invalidated}) {
        const std::string code(doc->at("identificacion").at("codigoGeneracion").as_string());
        ASSERT_TRUE(march.set_document(*doc, code, "_purchases").ok);
    }
    auto model = make_model("_purchases", "_purchases");
    ASSERT_TRUE(model->get_documents("_purchases"));
    ASSERT_EQ(model->annex_data->size(), 1u);
    EXPECT_EQ((*model->annex_data)[0].generation_code, fx::code_for(1));

    // A month without documents returns false but still sets annex_data to an empty list, which
    // keeps "searched and found nothing" distinct from "never searched".
    auto april = make_model("_purchases", "_purchases", "2024", "04");
    EXPECT_FALSE(april->get_documents("_purchases"));
    ASSERT_TRUE(april->annex_data.has_value());
    EXPECT_TRUE(april->annex_data->empty());
}

TEST_F(AnnexModelTest, LoadAnswersHeadersAloneWithoutDocumentsAndRowsOfTheStrategy) {
    TaxesAnnexesModel::register_strategy("_purchases", [](TaxesAnnexesModel& m) { return std::make_unique<EchoStrategy>(m); });
    auto model = make_model("_purchases", "_purchases");
    // No documents have been set yet, and EchoStrategy would dereference the missing list, so load
    // must answer with the headers before it reaches the strategy.
    auto empty = model->load();
    EXPECT_EQ(empty.headers.size(), 23u);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_TRUE(empty.error.empty());

    model->set_annex_data(std::vector<DteDTO>{purchase(1)});
    auto loaded = model->load();
    ASSERT_EQ(loaded.rows.size(), 1u);
    const auto& row = loaded.rows[0];
    ASSERT_EQ(row.size(), 23u);
    // The document's date, 2024-03-15, comes out with the day first.
    EXPECT_EQ(annex_cell_text(row[0]), "15/03/2024");
    EXPECT_EQ(annex_cell_text(row[3]), BaseAnnexStrategy::dash_free_code(fx::code_for(1)));
    EXPECT_EQ(annex_cell_text(row[15]), "012345678");
    EXPECT_TRUE(loaded.error.empty());

    // The flag is read when rows are made, so the same model can be loaded again in the other
    // mode; the code cell then no longer has the dash-free form.
    model->for_vat_book = true;
    EXPECT_NE(annex_cell_text(model->load().rows[0][3]), BaseAnnexStrategy::dash_free_code(fx::code_for(1)));
}

TEST_F(AnnexModelTest, FailingStrategyGivesNoHeadersNoRowsAndNamesTheDocument) {
    TaxesAnnexesModel::register_strategy("_purchases", [](TaxesAnnexesModel& m) { return std::make_unique<FailingStrategy>(m); });
    fiscora::testing::LogCapture log({"TaxesAnnexesModel"});
    auto model = make_model("_purchases", "_purchases");
    model->set_annex_data(std::vector<DteDTO>{purchase(1), purchase(2)});
    auto result = model->load();
    // Empty headers are what separate a failure from an annex without documents, which still
    // returns its 23 headers.
    EXPECT_TRUE(result.headers.empty());
    EXPECT_TRUE(result.rows.empty());
    EXPECT_NE(result.error.find("malformed amount"), std::string::npos);
    EXPECT_NE(result.error.find(fx::code_for(2)), std::string::npos);
    EXPECT_FALSE(log.starting_with("An error occurred while loading annex data").empty());

    // No strategy for a key is a failure too, not an empty annex.
    TaxesAnnexesModel::register_strategy("_consumer_sales", [](TaxesAnnexesModel&) { return nullptr; });
    auto sales = make_model("_consumer_sales", "_consumer_sales");
    // Documents are needed here: without them load would answer before it asked for a strategy,
    // and the missing one would go unnoticed.
    sales->set_annex_data(std::vector<DteDTO>{purchase(1)});
    EXPECT_FALSE(sales->load().error.empty());
}

TEST_F(AnnexModelTest, LoadAsyncReportsOnItsThreadAndKeepsTheModelAlive) {
    TaxesAnnexesModel::register_strategy("_purchases", [](TaxesAnnexesModel& m) { return std::make_unique<EchoStrategy>(m); });
    // Declared outside the inner block because the callback holds a reference to it and may run
    // after that block has ended.
    std::promise<std::size_t> rows;
    {
        auto model = make_model("_purchases", "_purchases");
        model->set_annex_data(std::vector<DteDTO>{purchase(1), purchase(2)});
        // The return value is dropped, so the default last argument must leave nothing for the
        // caller to join. Passing false, as further down, hands back a worker that has to be
        // joined.
        model->load_async([&rows](const AnnexLoad& result) { rows.set_value(result.rows.size()); });
    }  // the caller drops its share at once
    auto answer = rows.get_future();
    // The time limit turns a callback that never comes into a failed test; calling get directly
    // would block forever. If the worker has already finished, the promise has kept the value.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 2u);

    // A failing success callback goes to the error callback.
    auto model = make_model("_purchases", "_purchases");
    model->set_annex_data(std::vector<DteDTO>{purchase(1)});
    std::string error;
    auto worker = model->load_async([](const AnnexLoad&) { throw std::runtime_error("callback broke"); },
                                    [&error](const std::string& message) { error = message; }, false);
    ASSERT_TRUE(worker.joinable());
    // The error callback writes to a local string on the worker thread, so the join must come
    // before the string is read.
    worker.join();
    EXPECT_EQ(error, "callback broke");
}

TEST_F(AnnexModelTest, SetAnnexDataWrapsRawMaps) {
    auto model = make_model("_purchases", "_purchases");
    const Json raw = fx::build_dte({.type = "03", .code = fx::code_for(7)});
    // The first entry is the document itself and the second wraps it under original_json; both
    // must end up as the same kind of object. Two entries with one code remain two, so setting
    // data does not remove duplicates.
    model->set_annex_data(JsonArray{raw, JsonObject{{"original_json", raw}}});
    ASSERT_EQ(model->annex_data->size(), 2u);
    EXPECT_EQ((*model->annex_data)[1].generation_code, fx::code_for(7));
    EXPECT_FALSE((*model->annex_data)[0].category.has_value());
    model->set_annex_data(std::nullopt);
    EXPECT_FALSE(model->annex_data.has_value());
}

TEST_F(AnnexModelTest, ProviderIds) {
    // Only the number at the start of a text counts, so "01 Gravada" gives 1 and a text without
    // one gives 0. Decimals are cut and not rounded: 7.9 becomes 7.
    EXPECT_EQ(TaxesAnnexesModel::_to_int_value(AnnexCell(std::string("01 Gravada"))), 1);
    EXPECT_EQ(TaxesAnnexesModel::_to_int_value(AnnexCell(std::string("05"))), 5);
    EXPECT_EQ(TaxesAnnexesModel::_to_int_value(AnnexCell(std::string("Gravada"))), 0);
    EXPECT_EQ(TaxesAnnexesModel::_to_int_value(AnnexCell(Decimal::from_string("7.9"))), 7);
    EXPECT_EQ(TaxesAnnexesModel::_to_int_value(AnnexCell()), 0);
    // Dashes are dropped, but a letter spoils the whole value: "AB-12" gives nothing rather than
    // 12.
    EXPECT_EQ(TaxesAnnexesModel::_to_provider_id(AnnexCell(std::string("0614-010101-101-2"))), "06140101011012");
    EXPECT_EQ(TaxesAnnexesModel::_to_provider_id(AnnexCell(std::string("AB-12"))), "");
    EXPECT_EQ(TaxesAnnexesModel::_to_provider_id(AnnexCell(std::int64_t{42})), "42");

    std::atomic<int> runs{0};
    // The counter proves that ids for _consumer_sales are found without creating the strategy: the
    // one id equals the digits of BIZ. The factory refers to a local variable, so it must not be
    // called once this test body has ended; TearDown removes it.
    TaxesAnnexesModel::register_strategy("_consumer_sales", [&runs](TaxesAnnexesModel& m) {
        ++runs;
        return std::make_unique<EchoStrategy>(m);
    });
    auto sales = make_model("_consumer_sales", "_consumer_sales");
    EXPECT_TRUE(sales->get_unique_provider_ids().empty());
    sales->set_annex_data(std::vector<DteDTO>{purchase(1)});
    EXPECT_EQ(sales->get_unique_provider_ids(), std::set<std::string>{"123456"});
    EXPECT_EQ(runs.load(), 0);

    TaxesAnnexesModel::register_strategy("_purchases", [](TaxesAnnexesModel& m) { return std::make_unique<EchoStrategy>(m); });
    auto purchases = make_model("_purchases", "_purchases");
    purchases->set_annex_data(std::vector<DteDTO>{purchase(1), purchase(2)});
    const auto ids = purchases->get_unique_provider_ids();
    // The two documents differ only in their code, so their supplier's id appears once in the set.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(std::all_of(ids.begin()->begin(), ids.begin()->end(), [](char c) { return c >= '0' && c <= '9'; }));
}

TEST(AnnexIdentityNumbers, ValidateAndFormat) {
    // An absent expected value means the input was refused. Blank input is not an error and
    // returns unchanged, spaces included. For NIT, "0614-010814-006-6" loses its dashes and leaves
    // 14 digits, while "123" is refused. NIT_OR_NRC accepts 12345, which is too short for a NIT,
    // as an NRC. ANNEX_NUMBER keeps the leading zero of "03" but refuses "103". An unlisted kind
    // is only trimmed.
    struct Case { const char* kind; std::optional<std::string> value; std::optional<std::string> expected; };
    for (const auto& c : {Case{"NIT", "0614-010814-006-6", "06140108140066"}, Case{"NIT", "123", std::nullopt},
                          Case{"NIT", "", ""}, Case{"nit ", "  ", "  "}, Case{"DUI", "01234567-8", "012345678"},
                          Case{"DUI", "1234", std::nullopt}, Case{"NRC", " 123-4 ", "1234"},
                          Case{"NRC", "12A", std::nullopt}, Case{"NIT_OR_NRC", "1234-5", "12345"},
                          Case{"NIT_OR_NRC", "0614-010814-006-6", "06140108140066"},
                          Case{"NIT_OR_NRC", "ABC", std::nullopt}, Case{"ANNEX_NUMBER", "103", std::nullopt},
                          Case{"ANNEX_NUMBER", "03", "03"}, Case{"ANNEX_NUMBER", "x", std::nullopt},
                          Case{"OTHER", " keep ", "keep"}, Case{"NIT", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(std::string(c.kind) + ":" + c.value.value_or("<none>"));
        // A missing value has to stay missing and must not turn into an empty text, since the two
        // have different results. The view points into c and is valid only within this pass of the
        // loop.
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(TaxesAnnexesModel::validate_and_format_dgii_document(c.kind, value), c.expected);
    }
    // A number cell is checked by its digits; a failing one becomes nothing.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        TaxesAnnexesModel::validate_and_format_dgii_document("NIT", AnnexCell(std::int64_t{123}))));
}

TEST(AnnexIdentityNumbers, MixedColumnFollowsItsTypeCell) {
    const DocumentIdFormatter formatter(TaxesAnnexesModel::get_dgii_field_map("excluded_subjects", "_other_purchases"));
    const auto check = [](std::string_view kind, const AnnexCell& v) {
        return TaxesAnnexesModel::validate_and_format_dgii_document(kind, v);
    };
    // Column 0 holds the type and decides how column 1 is checked. The leading number counts, not
    // the words after it: "1" alone still applies the NIT check, so "123" fails and the cell is
    // emptied. Types 3 and 0 leave "AB-12" as it is.
    struct Case { AnnexCell type; std::string value; AnnexCell expected; };
    for (const auto& c : {Case{std::string("2 DUI"), "01234567-8", std::string("012345678")},
                          Case{std::string("1 NIT"), "0614-010814-006-6", std::string("06140108140066")},
                          Case{std::string("1"), "123", std::monostate{}},
                          Case{std::string("3 Otro"), "AB-12", std::string("AB-12")},
                          Case{std::int64_t{0}, "AB-12", std::string("AB-12")}}) {
        AnnexRow row = {c.type, c.value, std::string("Name")};
        formatter.format_row(row, check);
        EXPECT_EQ(row[1], c.expected) << c.value;
    }
    // A row that ends before the number column must come back unchanged instead of being read past
    // its end.
    AnnexRow short_row = {std::string("2")};
    EXPECT_EQ(formatter.format_row(short_row, check).size(), 1u);
}

namespace {

// The same code as TARGET, written in capitals without dashes, so the sums below are found only if
// both spellings are normalized before they are compared.
const std::string ITEM_CODE = "A1B2C3D4000040008000000000000001";
const std::string TARGET = "a1b2c3d4-0000-4000-8000-000000000001";

// Builds the smallest event that can be summed: one related document and one item, both bearing
// ITEM_CODE. The related type decides how the item's amounts are read, so the tests vary it.
Json er_event(const std::string& related_type, JsonObject item) {
    item["codigoGeneracion"] = ITEM_CODE;
    return JsonObject{{"documentoRelacionado", JsonObject{{"codigoGeneracion", ITEM_CODE}, {"tipoDocumento", related_type}}},
                      {"cuerpoDocumento", JsonArray{item}}};
}

}  // namespace

TEST(AnnexReturnEventSums, AmountsOfOneDocument) {
    const auto d = [](const char* text) { return Decimal::from_string(text); };
    // For type 01 the amount includes VAT, so 113.00 less 13.00 leaves 100.00 as both net and
    // taxed amount.
    auto consumer = _get_er_sums(er_event("01", {{"ventaGravada", "113.00"}, {"ivaItem", "13.00"}}), TARGET);
    EXPECT_EQ(consumer.net, d("100.00"));
    EXPECT_EQ(consumer.vat, d("13.00"));
    EXPECT_EQ(consumer.gravadas, d("100.00"));
    EXPECT_TRUE(consumer.exenta.is_zero());
    EXPECT_TRUE(consumer.no_sujeta.is_zero());
    EXPECT_EQ(consumer.net.to_string(), "100.00");  // exact, no floating point on the way

    // For type 14 the VAT is reported but not subtracted: 113.00 stays the taxed amount, the 50 of
    // compra goes to exenta, and net is their sum, 163.00.
    auto excluded = _get_er_sums(er_event("14", {{"ventaGravada", "113.00"}, {"ivaItem", "13.00"}, {"compra", "50"}}), TARGET);
    EXPECT_EQ(excluded.net, d("163.00"));
    EXPECT_EQ(excluded.gravadas, d("113.00"));
    EXPECT_EQ(excluded.exenta, d("50"));
    EXPECT_EQ(excluded.vat, d("13.00"));

    // When ivaItem is zero, the VAT comes from ivaRetenido. The zero is passed as a number and the
    // other amount as text, so both forms must be readable.
    auto withheld = _get_er_sums(er_event("03", {{"ivaItem", 0}, {"ivaRetenido", "6.50"}}), TARGET);
    EXPECT_EQ(withheld.vat, d("6.50"));

    // An event that does not mention the requested document adds zeros and raises no error.
    auto other = _get_er_sums(er_event("01", {{"ventaGravada", "113.00"}}), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(other.net.is_zero() && other.vat.is_zero() && other.gravadas.is_zero());

    // An unreadable amount must stop the calculation; counting it as zero would silently give a
    // wrong total.
    EXPECT_THROW(_get_er_sums(er_event("03", {{"ventaGravada", "abc"}}), TARGET), std::exception);
}

TEST_F(AnnexModelTest, InvalidatedCodesAndReturnEventsOfTheMonth) {
    JsonReaderDteModel march(Session::instance(), "2024", "03", BIZ);
    const std::string y = fx::code_for(41), z = fx::code_for(42);
    march.store()->table(std::string(PENDING_INVALIDATIONS_TABLE)).insert(JsonObject{{"codigo_generacion", y}});
    // This row carries its code in invalidation_codigo instead. The expected set holds both y and
    // z, so both columns of the pending table have to be read.
    march.store()->table(std::string(PENDING_INVALIDATIONS_TABLE)).insert(JsonObject{{"codigo_generacion", ""}, {"invalidation_codigo", z}});

    Json mh_invalidated = fx::build_dte({.type = "03", .code = fx::code_for(1)});
    mh_invalidated.as_object()["_fiscora"] = JsonObject{{"mh_status", JsonObject{{"status", "invalidated"}}}};
    // Lower case on purpose: the target has to match the normalized form in the expected set.
    std::string lower_target = fx::code_for(5);
    std::transform(lower_target.begin(), lower_target.end(), lower_target.begin(), ::tolower);
    Json invalidation = fx::build_invalidation({.code = fx::code_for(900), .target_code = lower_target});

    // A return event stored in a returned table; the same event is also among the documents.
    Json stored_er = fx::build_return_event({.code = fx::code_for(950), .related = {{"01", fx::code_for(6)}, {"01", fx::code_for(7)}}});
    const auto er_id = *DocumentManager::guuid_as_int(fx::code_for(950));
    march.store()->table("_returned_consumer_sales").insert(march.make_stored_record(stored_er).as_object(), er_id);
    // Read back from the store and decrypted, so the annex documents and the returned table hold
    // the same event 950, and gathering meets it twice.
    Json er_back = march.security().decrypt_document(Json(march.store()->table("_returned_consumer_sales").get(er_id)->members));
    Json other_er = fx::build_return_event({.code = fx::code_for(951), .related = {{"01", fx::code_for(6)}}});

    auto model = make_model("_consumer_sales", "_consumer_sales");
    model->set_annex_data(std::vector<DteDTO>{DteDTO(mh_invalidated), DteDTO(invalidation), DteDTO(er_back),
                                              DteDTO(other_er), purchase(8)});
    ProbeStrategy probe(*model);
    const auto codes = probe._collect_invalidated_codes();
    const auto n = [](const std::string& c) { return BaseAnnexStrategy::normalize_code(c); };
    // Five codes from three sources: document 1 through its status, 900 and its target 5 through
    // the invalidation document, y and z through the pending table.
    EXPECT_EQ(codes, (std::set<std::string>{n(fx::code_for(1)), n(fx::code_for(900)), n(fx::code_for(5)), n(y), n(z)}));

    const auto events = probe.gather_return_events({"_returned_consumer_sales", "_returned_purchases"}, codes);
    // Event 950 counts once despite its two sources, and 951 comes from the documents alone, hence
    // two.
    ASSERT_EQ(events.size(), 2u);
    const auto pairs = BaseAnnexStrategy::normalize_code(fx::code_for(6));
    const auto paired = ProbeStrategy::pair_return_events(events);
    // Pairing is by related document: both events name document 6, while only 950 names document
    // 7.
    ASSERT_EQ(paired.at(pairs).size(), 2u);
    EXPECT_EQ(*paired.at(pairs)[0].event, events[0]);  // gathering order
    EXPECT_EQ(*paired.at(pairs)[1].event, events[1]);
    EXPECT_EQ(paired.at(n(fx::code_for(7))).size(), 1u);

    // An event whose own code is invalidated is left out.
    auto without = codes;
    without.insert(n(fx::code_for(951)));
    // With no tables to read, the events come from the annex documents alone: 950 and 951, less
    // the excluded 951.
    EXPECT_EQ(probe.gather_return_events({}, without).size(), 1u);
}

TEST_F(AnnexModelTest, SortsAreStableAndCodesFollowTheMode) {
    // Equal keys (same date, time, supplier and control number) keep their input order.
    auto same = [](int n) {
        Json dte = fx::build_dte({.type = "03", .code = fx::code_for(n), .date = "2024-03-10"});
        // The control number is part of the sort key, so it is forced to one value here; otherwise
        // the documents might be ordered by it and stability would not be tested.
        dte.as_object()["identificacion"].as_object()["numeroControl"] = "DTE-03-00000000-000000000000001";
        return DteDTO(dte, "_purchases");
    };
    std::vector<DteDTO> documents{purchase(1, "2024-03-20"), same(2), same(3), purchase(4, "2024-03-01"), same(5)};
    ProbeStrategy::sort_for_purchases(documents);
    std::vector<std::string> order;
    for (const auto& d : documents) order.push_back(d.generation_code);
    // Day 1 puts document 4 first, day 20 puts document 1 last, and 2, 3 and 5 share day 10 and
    // keep their input order between them.
    EXPECT_EQ(order, (std::vector<std::string>{fx::code_for(4), fx::code_for(2), fx::code_for(3), fx::code_for(5),
                                               fx::code_for(1)}));
    ProbeStrategy::sort_for_sales(documents);
    EXPECT_EQ(documents.front().generation_code, fx::code_for(4));
    EXPECT_EQ(documents[1].generation_code, fx::code_for(2));
    // The cell for a return event has its own prefix and the code in capitals without dashes,
    // whatever form the input had.
    EXPECT_EQ(ProbeStrategy::return_event_code_cell("a1b2c3d4-0000-4000-8000-000000000001"),
              "ER: A1B2C3D4000040008000000000000001");
}
