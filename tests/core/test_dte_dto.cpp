/*
 * Builds small tax documents and events, wraps them in DteDTO views and checks the fields that the
 * constructor derives from the JSON. Tests with several inputs run a table of named cases, with
 * SCOPED_TRACE putting the case name into a failure. The optional second constructor argument is a
 * table name such as `_purchases`, and it steers which party is the counterparty and how the list
 * net is worked out. Metadata under `_fiscora` is laid over a built document to show where it
 * takes precedence over the document's own fields. The last test sends several views through
 * sort_dtes by way of their sort records.
 */
#include "fiscora/models/dte_dto.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/dte_builders.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;

namespace {

// Takes the document by value, so the caller's copy stays as it was, and replaces whatever
// `_fiscora` block the builder may have put there.
Json with_meta(Json dte, JsonObject meta) {
    dte.get_object()["_fiscora"] = std::move(meta);
    return dte;
}

// An invoice of type 01 from the business to a consumer whose taxed amount of 113.00 already
// includes VAT: 100.00 net plus 13.00. The round net makes it plain in the amount test whether the
// tax was taken out.
Json invoice_113() {
    fx::DteOptions o;
    o.type = "01";
    o.gravada = 113.0;
    o.receiver = fx::consumer_party();
    o.issuer = fx::business_party();
    return fx::build_dte(o);
}

}  // namespace

TEST(DteDto, TypeNameAndCodesOfDocumentsAndEvents) {
    // The type is overwritten after building, so the builder still sees an ordinary type while the
    // view gets the bare "1", which has to come out as "01".
    Json one_digit = fx::build_dte({.type = "01"});
    one_digit.get_object()["identificacion"].get_object()["tipoDte"] = "1";
    Json unknown = fx::build_dte();
    unknown.get_object()["identificacion"].get_object()["tipoDte"] = "99";
    Json other_event = fx::build_return_event();
    other_event.get_object()["identificacion"].get_object()["tipoEvento"] = "42";
    Json invalidation = fx::build_invalidation();
    invalidation.get_object()["identificacion"].get_object()["tipoEvento"] = "18";

    struct Case {
        const char* name;
        Json document;
        std::string type_formatted;
        std::string document_name;
    };
    // Events are shown as type 18 whatever they are. A return event is named by its tipoEvento,
    // and a code not in the table gives "Evento 42". An invalidation keeps its own name even when
    // its tipoEvento is forced to 18, the type shown for events.
    const Case cases[] = {
        {"one digit", one_digit, "01", "Factura"},
        {"credit note", fx::build_dte({.type = "05", .related_code = fx::code_for(2)}), "05", "Nota de crédito"},
        {"unknown type", unknown, "99", "Unknown"},
        {"return event", fx::build_return_event(), "18", "Evento de Retorno"},
        {"event missing from the table", other_event, "18", "Evento 42"},
        {"invalidation whatever its event type", invalidation, "18", "Evento de Invalidación"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DteDTO dto(c.document, std::string("_purchases"));
        EXPECT_EQ(dto.dte_type_formatted, c.type_formatted);
        EXPECT_EQ(dto.document_name, c.document_name);
    }
    // Here no table name is given; the fields checked below do not depend on one.
    const DteDTO dto(fx::build_dte());
    EXPECT_EQ(dto.generation_code, fx::code_for(1));
    EXPECT_EQ(dto.issue_date, "2024-03-15");
    EXPECT_EQ(dto.issue_time, "10:20:30");
    EXPECT_EQ(dto.current_period, "2024-03");
    // The sort record holds a pointer to the view's own JSON and not a copy, so a record must not
    // outlive its view.
    EXPECT_EQ(dto.sort_record().original_json, &dto.original_json);
}

// An internal status is used before the MH answer, and without either the document counts as not
// consulted. The tag follows the raw status, so "waiting", which has none, keeps its text but gets
// an empty tag.
TEST(DteDto, StatusFromInternalStatusThenMhAnswer) {
    struct Case {
        const char* name;
        JsonObject meta;
        std::string raw, detail, tag;
    };
    // In the case without details the status is "success" while the detail stays "No Consultado":
    // the two fall back separately. In the last two cases MH says "success" with "ok", yet both
    // raw status and detail come from the internal status.
    const Case cases[] = {
        {"never checked", {}, "NOT_CONSULTED", "No Consultado", ""},
        {"rejected", {{"mh_status", JsonObject{{"status", "rejected"}, {"details", "Sello inválido"}}}},
         "rejected", "Sello inválido", "error"},
        {"adjusted", {{"mh_status", JsonObject{{"status", "adjusted"}, {"details", "Ajustado"}}}}, "adjusted",
         "Ajustado", "warning"},
        {"status without details", {{"mh_status", JsonObject{{"status", "success"}}}}, "success", "No Consultado",
         "success"},
        {"unknown status has no tag", {{"mh_status", JsonObject{{"status", "waiting"}, {"details", "x"}}}},
         "waiting", "x", ""},
        {"returned wins over MH",
         {{"internal_status", JsonObject{{"status", "returned"}}},
          {"mh_status", JsonObject{{"status", "success"}, {"details", "ok"}}}},
         "returned", "Retornado", "warning"},
        {"invalidated by an event",
         {{"internal_status", JsonObject{{"status", "invalidated"}}},
          {"mh_status", JsonObject{{"status", "success"}, {"details", "ok"}}}},
         "invalidated", "Invalidado", "dark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DteDTO dto(with_meta(fx::build_dte(), c.meta), std::string("_purchases"));
        EXPECT_EQ(dto.raw_status, c.raw);
        EXPECT_EQ(dto.status_detail, c.detail);
        EXPECT_EQ(dto.status_tag, c.tag);
    }
}

TEST(DteDto, IssueDateTimeAndPeriod) {
    struct Case {
        const char* name;
        std::string date, time;
        std::optional<std::string> meta_period;
        std::optional<std::chrono::local_seconds> expected;
        std::string period;
    };
    using namespace std::chrono;
    // The expected moment is put together from calendar parts, so it does not rely on the parser
    // under test. For the full case it is midnight of 15 March plus 37230 seconds, which is
    // 10:20:30.
    const auto day = local_days(year(2024) / 3 / 15);
    // A missing time leaves no moment at all, but an unreadable one such as 25:99:00 falls back to
    // midnight. For 30 February the moment is empty while the period is still "2024-02", so the
    // period does not need a valid day.
    const Case cases[] = {
        {"full", "2024-03-15", "10:20:30", std::nullopt, day + hours(10) + minutes(20) + seconds(30), "2024-03"},
        {"no time", "2024-03-15", "", std::nullopt, std::nullopt, "2024-03"},
        {"invalid time gives midnight", "2024-03-15", "25:99:00", std::nullopt, local_seconds(day), "2024-03"},
        {"invalid date", "2024-02-30", "10:00:00", std::nullopt, std::nullopt, "2024-02"},
        {"metadata period wins", "2024-03-15", "10:20:30", std::string("2024-04"),
         day + hours(10) + minutes(20) + seconds(30), "2024-04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json dte = fx::build_dte({.date = c.date, .time = c.time});
        JsonObject meta;
        // The key is left out entirely when the case has no period, so the view has to take it
        // from the issue date.
        if (c.meta_period) meta["current_period"] = *c.meta_period;
        const DteDTO dto(with_meta(dte, meta));
        EXPECT_EQ(dto.issue_datetime, c.expected);
        EXPECT_EQ(dto.current_period, c.period);
    }
    // The same date and time parse once per process, from any thread.
    const std::size_t before = DteDTO::date_cache_size();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            // Four threads build 200 views apiece with one date and time, 800 constructions that
            // race for a single cache entry.
            for (int k = 0; k < 200; ++k) DteDTO dto(fx::build_dte({.date = "2023-07-01", .time = "08:00:00"}));
        });
    for (auto& t : threads) t.join();
    // Growth of exactly one relies on this date and time being new to the process. If another test
    // in the same binary used the pair first, the size would not change and the check would fail.
    EXPECT_EQ(DteDTO::date_cache_size(), before + 1);
}

TEST(DteDto, AmountsAsDecimalsAndTheListNet) {
    // In the consumer sales list the VAT is taken out of the shown net, 113.00 / 1.13 = 100.00.
    // The purchases view of the same invoice further down shows net_amount unchanged.
    const DteDTO consumer(invoice_113(), std::string("_consumer_sales"));
    EXPECT_EQ(consumer.total_amount, Decimal::from_string("113.00"));
    EXPECT_EQ(consumer.vat_amount, Decimal::from_string("13.00"));
    EXPECT_DOUBLE_EQ(consumer.ui_net_amount_f, 100.0);
    EXPECT_DOUBLE_EQ(consumer.total_amount_f, 113.0);

    const DteDTO purchase(invoice_113(), std::string("_purchases"));
    EXPECT_DOUBLE_EQ(purchase.ui_net_amount_f, purchase.net_amount.to_double());
    EXPECT_EQ(purchase.net_amount, Decimal::from_string("113.00")) << "an invoice's subtotal carries its VAT";

    Json dte = fx::build_dte();
    JsonObject& r = dte.get_object()["resumen"].get_object();
    r["totalGravada"] = 100.00;
    r["descuGravada"] = 10.00;
    // Given as text so that the half cent is exact; a binary double cannot hold 5.005, and the
    // rounding checked below depends on it.
    r["totalExenta"] = "5.005";
    r["descuExenta"] = 1;
    r["totalNoSuj"] = 2.5;
    // A null discount and the empty text on the next line both have to count as zero and not as
    // unreadable amounts.
    r["descuNoSuj"] = nullptr;
    r["reteRenta"] = "";
    const DteDTO sums(dte, std::string("_purchases"));
    // Discounts are subtracted and the result is rounded to cents with halves going up: 100.00 -
    // 10.00 = 90.00, 5.005 - 1 = 4.005 which becomes 4.01, and 2.5 less nothing stays 2.50.
    EXPECT_EQ(sums.ventas_gravadas, Decimal::from_string("90.00"));
    EXPECT_EQ(sums.ventas_exentas, Decimal::from_string("4.01"));
    EXPECT_EQ(sums.ventas_no_sujetas, Decimal::from_string("2.50"));
    // This sum leaves the discounts out: 5.005 + 2.5 = 7.505, which becomes 7.51. With the
    // discount of 1 taken off it would be near 6.51.
    EXPECT_EQ(sums.compras_exentas_no_sujetas, Decimal::from_string("7.51"));
    EXPECT_EQ(sums.income_tax, Decimal::from_string("0.00"));
}

TEST(DteDto, AnAmountThatCannotBeReadNamesTheDocument) {
    Json dte = fx::build_dte();
    dte.get_object()["resumen"].get_object()["totalGravada"] = "cien";
    try {
        DteDTO dto(dte);
        // Reached only if the constructor returns; without it a view that accepts the text "cien"
        // would pass the test unnoticed.
        FAIL() << "built a view of a damaged document";
    } catch (const DteDtoError& e) {
        // Searching backwards from position 0 is a starts-with test, so the message must begin
        // with this text, and what follows is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Error processing DTE [codigoGeneracion: " + fx::code_for(1) + "]: ", 0),
                  0u)
            << e.what();
        // The call throws only when an exception is nested inside the caught one, so the check
        // covers both that a cause is attached and that it is a DecimalError.
        EXPECT_THROW(std::rethrow_if_nested(e), DecimalError) << "the cause stays linked";
    }
    // The copy keeps the unreadable amount, so construction still fails, but the message has no
    // generation code left to name.
    Json anonymous = dte;
    anonymous.get_object()["identificacion"].get_object().erase("codigoGeneracion");
    EXPECT_THROW(
        {
            try {
                DteDTO dto(anonymous);
            } catch (const DteDtoError& e) {
                EXPECT_NE(std::string(e.what()).find("[codigoGeneracion: DESCONOCIDO]"), std::string::npos);
                // Thrown again so that EXPECT_THROW outside also sees the exception and can check
                // its type; swallowing it here would make that check fail.
                throw;
            }
        },
        DteDtoError);
}

// One and the same document has a different counterparty depending on the table: the issuer when
// it is a purchase, the receiver when it is a sale.
TEST(DteDto, CounterpartyByDirectionAndEventTable) {
    const auto supplier = fx::supplier_party();
    const auto business = fx::business_party();
    const DteDTO purchase(fx::build_dte(), std::string("_purchases"));
    EXPECT_EQ(purchase.subject_name, supplier.name);
    EXPECT_EQ(purchase.subject_nrc, std::optional<std::string>(supplier.nrc));
    const DteDTO sale(fx::build_dte(), std::string("_sales_contributor"));
    EXPECT_EQ(sale.subject_name, business.name);
    EXPECT_EQ(sale.get_subject_document_no_nrc(), business.nit);

    // The invalidation's issuer is the business; its `documento` block names the other party.
    const Json event = fx::build_invalidation({.issuer = supplier, .target_receiver = fx::consumer_party()});
    const DteDTO in_purchases(event, std::string("_invalidated_purchases"));
    EXPECT_EQ(in_purchases.subject_name, supplier.name);
    const DteDTO in_sales(event, std::string("_invalidated_sales_contributor"));
    const Json* documento = event.get_object().if_contains("documento");
    // An assertion and not an expectation, because the pointer is followed on the next line.
    ASSERT_NE(documento, nullptr);
    const Json* name = documento->get_object().if_contains("nombre");
    // The expected name is read from the event itself, with an empty string when there is no
    // textual name. The inequality below then makes sure that the two directions do not end up
    // with the same party.
    EXPECT_EQ(in_sales.subject_name, name != nullptr && name->is_string() ? std::string(name->get_string()) : "");
    EXPECT_NE(in_sales.subject_name, in_purchases.subject_name);
}

TEST(DteDto, StampItemsAndMapAccess) {
    // Built without a stamp so that the one set by hand below is the only one, which shows that
    // the view reads selloRecibido. The later view adds a metadata stamp, and that one wins.
    Json dte = fx::build_dte({.with_stamp = false});
    const std::string stamp = fx::sample_stamp();
    dte.get_object()["selloRecibido"] = stamp;
    dte.get_object()["cuerpoDocumento"] = json_text::parse(
        R"([{"descripcion":"Papel"},{"descripcion":""},{"descripcion":"Tinta"}])");
    const DteDTO dto(dte);
    EXPECT_EQ(dto.reception_stamp, stamp);
    // The empty description is skipped and not joined, otherwise the text would be "Papel,,Tinta".
    EXPECT_EQ(dto.item_descriptions(), "Papel,Tinta");
    const DteDTO stamped(with_meta(dte, {{"reception_stamp", "2024META"}}));
    EXPECT_EQ(stamped.reception_stamp, "2024META");

    EXPECT_TRUE(dto.contains("resumen"));
    // Indexing a missing key throws, whereas get() hands back the given default; callers that
    // expect gaps need the second form.
    EXPECT_THROW(dto["nope"], std::out_of_range);
    EXPECT_EQ(dto.get("nope", "fallback"), Json("fallback"));
    Json copy = dto.copy();
    copy.get_object().erase("resumen");
    EXPECT_TRUE(dto.contains("resumen")) << "the copy is the caller's";
}

TEST(DteDto, SortsThroughItsSortRecord) {
    std::vector<DteDTO> views;
    // The views go in as codes 1, 2, 3 and have to come out as 3, 2, 1, so leaving the order alone
    // cannot pass.
    views.emplace_back(fx::build_dte({.code = fx::code_for(1), .date = "2024-03-20"}), std::string("_purchases"));
    views.emplace_back(fx::build_dte({.code = fx::code_for(2), .date = "2024-03-05"}), std::string("_purchases"));
    views.emplace_back(fx::build_dte({.code = fx::code_for(3), .date = "2024-03-05", .time = "08:00:00"}),
                       std::string("_purchases"));
    // A record points into its view, so it is taken inside the callback, once the vector has
    // stopped growing and moving its elements.
    const auto sorted = sort_dtes(views, "_purchases",
                                  [](const DteDTO& d) { return _extract_sort_field_values(d.sort_record()); });
    std::vector<std::string> codes;
    for (const auto& v : sorted) codes.push_back(v.generation_code);
    // Ascending by date, then by time: codes 2 and 3 share 5 March, and 08:00:00 comes before the
    // builder's default of 10:20:30. Code 1, on 20 March, comes last.
    EXPECT_EQ(codes, (std::vector<std::string>{fx::code_for(3), fx::code_for(2), fx::code_for(1)}));
}
