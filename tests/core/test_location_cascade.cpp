/*
 * Tests the linked country, department, municipality and district choices of an address form. Each
 * level has a text, a list of values and an enabled flag, and a change on one level refills those
 * below it. A pick by the user also preselects entries further down, while loading stored data
 * chooses only what the data names. The payload turns the labels back into codes, so it can be
 * loaded again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fiscora/models/location_cascade.h"

using fiscora::JsonObject;
using fiscora::LocationCascade;

namespace {

bool lists(const std::vector<std::string>& values, const std::string& label) {
    return std::find(values.begin(), values.end(), label) != values.end();
}

TEST(LocationCascade, NewFormListsDepartmentsWithForeignersLast) {
    LocationCascade c;
    c.setup();
    EXPECT_EQ(c.country.text, "El Salvador");
    EXPECT_EQ(c.department.text, "");
    // Fourteen departments plus the entry for foreigners, which comes last although its code 00
    // would sort first.
    ASSERT_EQ(c.department.values.size(), 15u);
    EXPECT_EQ(c.department.values.front(), "01 - Ahuachapán");
    EXPECT_EQ(c.department.values.back(), "00 - Otro (Para extranjeros)");
    EXPECT_TRUE(c.municipality.values.empty());
    EXPECT_TRUE(c.district.values.empty());
    // The payload carries all five keys even when nothing is chosen; only the country has a preset
    // value.
    const JsonObject empty{{"country", "El Salvador"}, {"department", ""}, {"municipality", ""},
                           {"district", ""}, {"address", ""}};
    EXPECT_EQ(c.get_location_payload(), empty);
    // Loading an empty object must leave the form as it was.
    c.apply_location_data({});
    EXPECT_EQ(c.get_location_payload(), empty);
}

TEST(LocationCascade, UserPickChoosesFirstMunicipalityButNoDistrict) {
    LocationCascade c;
    c.setup();
    c.department.text = "06 - San Salvador";
    // Assigning the text alone changes nothing below; the caller has to report the change. The
    // argument true marks it as a user's pick, which triggers the preselection.
    c.department_changed(true);
    EXPECT_EQ(c.municipality.text, "0620 - San Salvador Norte");
    EXPECT_EQ(c.district.text, "");
    // The districts are already listed for the preselected municipality, though none is chosen for
    // the user.
    for (const char* d : {"0602 - Aguilares", "0607 - El Paisnal", "0608 - Guazapa"})
        EXPECT_TRUE(lists(c.district.values, d)) << d;
    EXPECT_EQ(c.get_location_payload().at("district"), "");

    // A municipality pick chooses its first district.
    c.municipality.text = c.municipality.values.back();
    c.municipality_changed(true);
    ASSERT_FALSE(c.district.values.empty());
    EXPECT_EQ(c.district.text, c.district.values.front());
}

TEST(LocationCascade, LoadOfDepartmentAloneChoosesNothingBelow) {
    LocationCascade c;
    c.setup();
    // Unlike a user's pick, a load fills the municipality list but selects nothing, so an
    // incomplete stored address is not silently completed.
    c.apply_location_data({{"country", "El Salvador"}, {"department", "06"}});
    EXPECT_EQ(c.department.text, "06 - San Salvador");
    EXPECT_EQ(c.municipality.text, "");
    EXPECT_FALSE(c.municipality.values.empty());
    EXPECT_TRUE(c.district.values.empty());
}

TEST(LocationCascade, NamesAndCodesChooseTheSameEntries) {
    LocationCascade by_name;
    by_name.setup();
    // The plain names carry no codes, and the empty country leaves the preset one in place.
    by_name.apply_location_data({{"country", ""}, {"department", "San Salvador"},
                                 {"municipality", "San Salvador Centro"}, {"district", "Mejicanos"},
                                 {"address", "Calle 1"}});
    const JsonObject expected{{"country", "El Salvador"}, {"department", "06"},
                              {"municipality", "0623"}, {"district", "0610"}, {"address", "Calle 1"}};
    EXPECT_EQ(by_name.get_location_payload(), expected);

    LocationCascade by_code;
    by_code.setup();
    // Feeds the payload back in: codes must select the same entries as names, so saving and
    // loading is a round trip.
    by_code.apply_location_data(expected);
    EXPECT_EQ(by_code.get_location_payload(), expected);
    EXPECT_EQ(by_code.district.text, by_name.district.text);

    // An unknown value leaves that level as it was.
    by_code.apply_location_data({{"department", "06"}, {"municipality", "9999"}});
    EXPECT_EQ(by_code.municipality.text, by_name.municipality.text);
}

TEST(LocationCascade, OtherCountryDisablesLowerLevels) {
    LocationCascade c;
    c.setup();
    // Fills the lower levels first, so that the checks below show them being cleared and not
    // merely empty from the start.
    c.apply_location_data({{"department", "06"}, {"municipality", "0623"}});
    c.apply_location_data({{"country", "Guatemala"}, {"department", "01"}, {"address", "Zona 10"}});
    EXPECT_EQ(c.country.text, "Guatemala");
    for (const auto* combo : {&c.department, &c.municipality, &c.district}) {
        EXPECT_FALSE(combo->enabled);
        EXPECT_TRUE(combo->text.empty());
        EXPECT_TRUE(combo->values.empty());
    }
    // The department "01" passed with Guatemala is ignored: abroad the payload uses the all-zero
    // codes, and only the address is taken over.
    EXPECT_EQ(c.get_location_payload(),
              (JsonObject{{"country", "Guatemala"}, {"department", "00"}, {"municipality", "0000"},
                          {"district", "0000"}, {"address", "Zona 10"}}));
    // Back to El Salvador: selectable again.
    c.country.text = "El Salvador";
    // Returning as a user's pick preselects the first department, whereas a fresh form after
    // setup() leaves it blank.
    c.country_changed(true);
    EXPECT_TRUE(c.department.enabled);
    EXPECT_EQ(c.department.text, "01 - Ahuachapán");
}

// The separator appears only when both code and name are present, so no label starts or ends with
// a stray dash.
TEST(LocationCascade, LabelFallsBackToTheNonEmptyPart) {
    EXPECT_EQ(LocationCascade::label("01", "A"), "01 - A");
    EXPECT_EQ(LocationCascade::label("", "A"), "A");
    EXPECT_EQ(LocationCascade::label("01", ""), "01");
}

}  // namespace
