/*
 * Checks the static rules of JsonReaderDteModel that read a document and decide about it without a
 * store. They cover its category for a given business, its direction, whether it is an event,
 * whether it may be overwritten, and whether it counts as invalidated, returned or adjusted. The
 * inputs are documents from the builders, to which two helpers add the internal state that would
 * otherwise come from storing and from MH answers. Most rules are laid out as tables of cases,
 * with the name of the case printed on failure.
 */
#include <gtest/gtest.h>

#include "fiscora/models/json_reader_dte_model.h"
#include "fixtures/dte_builders.h"

using namespace fiscora;
namespace fx = fiscora::fixtures;
using M = JsonReaderDteModel;

namespace {

// The kind beside each number matters, not only the number: a 03 reaching a business with an NRC
// is filed under _purchases, and one reaching a business known by its DUI under _other_purchases.
BusinessDocuments by_nrc_and_nit() {
    const auto b = fx::business_party();
    return {{b.nrc, "Registro de IVA"}, {b.nit, "36"}};
}

// A business known only by the DUI of its owner.
const fx::Party OWNER{"Jose Lopez", "", "7654321", "04512378-9"};
// Written without the hyphen that OWNER has in its DUI, so the match has to work on the digits
// alone.
BusinessDocuments by_dui() { return {{"045123789", "13"}}; }

// Takes the document by value and returns the changed copy, so one base document can serve several
// cases. The whole mh_status is replaced.
Json with_mh_status(Json dte, JsonObject status) {
    M::_ensure_internal(dte)["mh_status"] = std::move(status);
    return dte;
}

// Does the same for internal_status, the state that events leave on a document. The two helpers
// can be nested, since each touches only its own key.
Json with_internal(Json dte, JsonObject internal) {
    M::_ensure_internal(dte)["internal_status"] = std::move(internal);
    return dte;
}

}  // namespace

TEST(DteClassification, PutsEachDocumentInTheCategoryOfTheBusiness) {
    const auto biz = fx::business_party();
    const auto supplier = fx::supplier_party();
    struct Case {
        const char* name;
        Json dte;
        BusinessDocuments business;
        std::optional<std::string> category;
    };
    // The issuer decides first between sale and purchase, then the type picks the table. Type 14
    // is the exception: it is a purchase even when the business issued it. Invalidations go by
    // their issuer and by the type they target, so a supplier's invalidation of a 01 concerns
    // _other_purchases. A document with no party of the business has no category, and neither has
    // any document when no numbers are known.
    const Case cases[] = {
        {"03 to the NRC", fx::build_dte({.type = "03"}), by_nrc_and_nit(), "_purchases"},
        {"05 to the NRC", fx::build_dte({.type = "05", .related_code = fx::code_for(9)}), by_nrc_and_nit(), "_purchases"},
        {"03 to a DUI-only business", fx::build_dte({.type = "03", .receiver = OWNER}), by_dui(), "_other_purchases"},
        {"01 to the business", fx::build_dte({.type = "01", .receiver = biz}), by_nrc_and_nit(), "_other_purchases"},
        {"04 sold", fx::build_dte({.type = "04", .issuer = biz, .receiver = supplier}), by_nrc_and_nit(),
         "_sales_contributor"},
        {"03 sold", fx::build_dte({.type = "03", .issuer = biz, .receiver = supplier}), by_nrc_and_nit(),
         "_sales_contributor"},
        {"11 sold", fx::build_dte({.type = "11", .issuer = biz, .receiver = supplier}), by_nrc_and_nit(),
         "_consumer_sales"},
        {"01 sold", fx::build_dte({.type = "01", .issuer = biz, .receiver = fx::consumer_party()}), by_nrc_and_nit(),
         "_consumer_sales"},
        {"14 of the business", fx::build_dte({.type = "14", .issuer = biz, .receiver = fx::consumer_party()}),
         by_nrc_and_nit(), "_other_purchases"},
        {"14 to the business as excluded subject", fx::build_dte({.type = "14", .receiver = biz}), by_nrc_and_nit(),
         "_other_purchases"},
        {"not the business's", fx::build_dte({.type = "03", .receiver = fx::consumer_party()}), by_nrc_and_nit(),
         std::nullopt},
        {"no business numbers", fx::build_dte({.type = "03"}), {}, std::nullopt},
        {"invalidation of its own 03", fx::build_invalidation({.target_type = "03"}), by_nrc_and_nit(),
         "_invalidated_sales_contributor"},
        {"invalidation of its own 01", fx::build_invalidation({.target_type = "01"}), by_nrc_and_nit(),
         "_invalidated_consumer_sales"},
        {"supplier's invalidation of a 01", fx::build_invalidation({.issuer = supplier, .target_type = "01"}),
         by_nrc_and_nit(), "_invalidated_other_purchases"},
        {"supplier's invalidation of a 03", fx::build_invalidation({.issuer = supplier, .target_type = "03"}),
         by_nrc_and_nit(), "_invalidated_purchases"},
        {"return by the business", fx::build_return_event(), by_nrc_and_nit(), "_returned_consumer_sales"},
        {"return from a supplier", fx::build_return_event({.issuer = supplier}), by_nrc_and_nit(),
         "_returned_other_purchases"},
    };
    for (const auto& c : cases) EXPECT_EQ(M::get_category(c.dte, c.business), c.category) << c.name;
}

TEST(DteClassification, AReturnNamingTwoKindsBelongsInBothTables) {
    // The types are 01, 14 and 01 again. The second 01 adds no further table, so two names come
    // back, and the comparison of vectors fixes their order too.
    const auto mixed = fx::build_return_event(
        {.related = {{"01", fx::code_for(1)}, {"14", fx::code_for(2)}, {"01", fx::code_for(3)}}});
    EXPECT_EQ(M::get_return_categories(mixed, by_nrc_and_nit()),
              (std::vector<std::string>{"_returned_consumer_sales", "_returned_other_purchases"}));
    // Issued by a supplier, the same two types lead to a single table, because both are purchases
    // for the business.
    const auto received = fx::build_return_event({.issuer = fx::supplier_party(),
                                                  .related = {{"01", fx::code_for(1)}, {"14", fx::code_for(2)}}});
    EXPECT_EQ(M::get_return_categories(received, by_nrc_and_nit()),
              (std::vector<std::string>{"_returned_other_purchases"}));
    // An ordinary document gives an empty list instead of an error.
    EXPECT_TRUE(M::get_return_categories(fx::build_dte(), by_nrc_and_nit()).empty());
    // Business numbers in the list form of the business record, with hyphens.
    const Json records = json_text::parse(
        R"([{"document_number":"0614-250321-101-5","document_type":"36"},{"document_type":"13"}])");
    EXPECT_EQ(M::get_return_categories(mixed, business_documents_from_json(records)).size(), 2u);
}

TEST(DteClassification, TellsEventsApart) {
    const auto invalidation = fx::build_invalidation();
    const auto ret = fx::build_return_event();
    // Without tipoEvento, what is left of the event must be enough to recognise it as a return.
    Json ret_by_type = ret;
    ret_by_type.as_object()["identificacion"].as_object().erase("tipoEvento");
    // An ordinary document given an event type that is not handled still counts as an event, so it
    // cannot pass for a normal document.
    Json special = fx::build_dte();
    special.as_object()["identificacion"].as_object()["tipoEvento"] = "17";
    EXPECT_TRUE(M::is_invalidation_event(invalidation));
    EXPECT_TRUE(M::is_event_document(invalidation));
    EXPECT_TRUE(M::is_return_event(ret_by_type));
    EXPECT_FALSE(M::is_invalidation_event(ret));
    EXPECT_TRUE(M::is_unsupported_event(special));
    EXPECT_TRUE(M::is_event_document(special));
    EXPECT_FALSE(M::is_event_document(fx::build_dte()));
    // For an event the answer is the same word that a document invalidated by an event gives.
    EXPECT_EQ(M::get_invalidation_type(invalidation), "invalidation_event");
}

TEST(DteClassification, FindsSelfConsumptionAndDirection) {
    const auto biz = fx::business_party();
    // With the business on both sides the purchase side wins, in the category as in the direction
    // below.
    const Json own = fx::build_dte({.type = "01", .issuer = biz, .receiver = biz});
    EXPECT_TRUE(M::is_self_consumption(own, by_nrc_and_nit()));
    EXPECT_EQ(M::get_category(own, by_nrc_and_nit()), "_other_purchases");
    EXPECT_FALSE(M::is_self_consumption(fx::build_dte({.type = "01", .issuer = biz, .receiver = fx::consumer_party()}),
                                        by_nrc_and_nit()));
    // The same party on both sides is not enough: a 03 is not self consumption.
    EXPECT_FALSE(M::is_self_consumption(fx::build_dte({.type = "03", .issuer = biz, .receiver = biz}), by_nrc_and_nit()));

    // Here the business is given by its NIT alone, without the kinds that the category rules need.
    const std::set<std::string, std::less<>> numbers{biz.nit};
    EXPECT_EQ(M::get_document_direction(own, numbers), "purchases");
    EXPECT_EQ(M::get_document_direction(fx::build_dte({.issuer = biz, .receiver = fx::supplier_party()}), numbers),
              "sales");
    EXPECT_FALSE(M::get_document_direction(fx::build_dte({.receiver = fx::consumer_party()}), numbers));

    // An event names its buyer in `documento`.
    const auto parties = M::get_dte_party_documents(fx::build_invalidation());
    // Stops the test if the buyer was not found, as the next lines dereference it.
    ASSERT_TRUE(parties.receptor);
    EXPECT_EQ(parties.receptor->nit, fx::supplier_party().nit);
    // The event gives no NRC for its buyer, and the field must then be absent, not an empty text.
    EXPECT_FALSE(parties.receptor->nrc);
    EXPECT_EQ(parties.emisor->nit, biz.nit);
}

TEST(DteClassification, ProtectsDocumentsThatMhHasAnswered) {
    const auto dte = fx::build_dte();
    // These four answers lock a document. The two in the next loop, returned and error, leave it
    // open to be overwritten.
    for (const char* status : {"success", "adjusted", "rejected", "invalidated"})
        EXPECT_TRUE(M::is_dte_protected(with_mh_status(dte, {{"status", status}}))) << status;
    for (const char* status : {"returned", "error"}) {
        EXPECT_FALSE(M::is_dte_protected(with_mh_status(dte, {{"status", status}}))) << status;
        const auto decision = M::can_overwrite_dte(with_mh_status(dte, {{"status", status}}));
        EXPECT_TRUE(decision.allowed);
        EXPECT_EQ(decision.reason, "El DTE se puede sobreescribir.");
    }
    // The status and the details are joined in the reason, giving "success: d".
    const auto protected_dte = with_mh_status(dte, {{"status", "success"}, {"details", "d"}});
    const auto decision = M::can_overwrite_dte(protected_dte);
    EXPECT_FALSE(decision.allowed);
    EXPECT_EQ(decision.reason, "DTE protegido (success: d). Eliminar para modificar.");
    // The second argument marks a status update, which is allowed on a protected document and has
    // a reason of its own.
    const auto forced = M::can_overwrite_dte(protected_dte, true);
    EXPECT_TRUE(forced.allowed);
    EXPECT_EQ(forced.reason, "Status update allowed regardless of protection");
}

TEST(DteClassification, InvalidatedAndReturnedStatesHonourLocksAndReversals) {
    const auto dte = fx::build_dte();
    struct Case {
        const char* name;
        Json dte;
        std::optional<std::string> invalidation;
        bool returned;
    };
    // A lock flag cancels the state it belongs to: with period_locked_at_invalidation a document
    // that MH invalidated does not count as invalidated, and period_locked_at_return does the same
    // for a return. In the reversed return, invalidation_type must not be taken for an
    // invalidation of the document itself, so it is neither returned nor invalidated.
    const Case cases[] = {
        {"plain", dte, std::nullopt, false},
        {"by event", with_internal(dte, {{"invalidation_event_generation_code", fx::code_for(900)}}),
         "invalidation_event", false},
        {"by MH", with_mh_status(dte, {{"status", "invalidated"}}), "mh_status", false},
        {"locked month", with_mh_status(with_internal(dte, {{"period_locked_at_invalidation", true}}),
                                        {{"status", "invalidated"}}),
         std::nullopt, false},
        {"returned", with_internal(dte, {{"status", "returned"}}), std::nullopt, true},
        {"return reversed",
         with_internal(dte, {{"status", "returned"}, {"is_return_invalidated", true}, {"invalidation_type", "invalidation_event"}}),
         std::nullopt, false},
        {"return while locked", with_internal(dte, {{"status", "returned"}, {"period_locked_at_return", true}}),
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(M::get_invalidation_type(c.dte), c.invalidation) << c.name;
        // The yes or no answer must agree with the type in each case: it is true exactly when a
        // type is expected.
        EXPECT_EQ(M::is_document_invalidated(c.dte), c.invalidation.has_value()) << c.name;
        EXPECT_EQ(M::is_document_returned(c.dte), c.returned) << c.name;
    }
    // The status alone is not a detail. Either an invalidation_date in the internal section or an
    // invalidacion object within mh_status is enough.
    Json details = with_mh_status(dte, {{"status", "invalidated"}});
    EXPECT_FALSE(M::has_mh_invalidation_details(details));
    M::_ensure_internal(details)["invalidation_date"] = "2024-03-20";
    EXPECT_TRUE(M::has_mh_invalidation_details(details));
    EXPECT_TRUE(M::has_mh_invalidation_details(with_mh_status(dte, {{"invalidacion", JsonObject{{"fecha", "x"}}}})));
}

TEST(DteClassification, DescribesMhAdjustments) {
    // The second entry lacks the date and the validation number, to show how gaps are handled.
    const Json adjustments = json_text::parse(
        R"([{"tipDteRef":"05","codigoGeneracionRef":"AAA","numValidacionRef":"N1","fecHorEmi":"2024-03-02 10:00:00"},
            {"tipDteRef":"07","codigoGeneracionRef":"BBB"}])");
    // Entries are numbered from 1, 05 is worded as Nota de Crédito and 07 as Ajuste, and a missing
    // date is written N/A. The validation number N1 does not appear, and there is no line break
    // after the last entry.
    EXPECT_EQ(M::_generate_adjustment_description(adjustments),
              "DTE transmitido y registrado satisfactoriamente en la DGII.\n"
              "Los datos fueron ajustados posteriormente con:\n"
              "\n"
              "1. Nota de Crédito:\n"
              "   - Código: AAA\n"
              "   - Fecha: 2024-03-02 10:00:00\n"
              "\n"
              "2. Ajuste:\n"
              "   - Código: BBB\n"
              "   - Fecha: N/A");
    EXPECT_EQ(M::_generate_adjustment_description(JsonArray{}), "");

    // Here ajustes is a single object and not a list. It must be read as a list of one, which the
    // size check below relies on.
    const auto adjusted = with_mh_status(fx::build_dte(), {{"status", "adjusted"},
                                                           {"ajustes", adjustments.as_array()[1]},
                                                           {"adjustments_description", "texto"}});
    EXPECT_TRUE(M::is_dte_ajusted(adjusted));
    const auto details = M::get_adjustment_details(adjusted);
    ASSERT_TRUE(details.has_adjustments);
    ASSERT_EQ(details.details.size(), 1u);
    EXPECT_EQ(details.details[0].tipo_descripcion, "Ajuste");
    EXPECT_EQ(details.details[0].codigo_generacion_ref, "BBB");
    // In the details a missing date stays null. N/A is used only in the written description.
    EXPECT_TRUE(details.details[0].fecha_emision.is_null());
    // The description stored with the status is returned as it is, in place of one generated from
    // the entries.
    EXPECT_EQ(M::get_adjustment_message(adjusted), "texto");
    EXPECT_FALSE(M::get_adjustment_details(fx::build_dte()).has_adjustments);
}
