/*
 * Checks the fixed lookup tables of Catalogos against literal codes, names and sizes, so an edit
 * to the data that drops, reorders or duplicates an entry shows up here. Label lookups run from
 * one table of cases, while the label builder is reached through an accessor struct because its
 * empty-part cases do not come from a lookup. The territory tree is walked once from department to
 * municipality to district, gathering counts and codes that are compared after the loops. The
 * remaining tables are checked by size first, since later checks index into them by position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "fiscora/models/catalogos.h"

namespace fiscora {
struct CatalogosTestAccess {
    // Forwards straight to the builder, so a test can pass an empty code or an empty name without
    // needing a catalogue entry that has one.
    static std::string label(std::string_view code, std::string_view name) {
        return Catalogos::_build_label(code, name);
    }
};
}  // namespace fiscora

using fiscora::Catalogos;

namespace {

// The function pointer lets one table of cases drive the department, municipality and district
// lookups through the same loop.
struct LabelCase {
    std::string (*lookup)(std::string_view);
    const char* code;
    const char* expected;
};

TEST(Catalogos, LabelsComeFromTheirOwnLevelOnly) {
    // A code that the level does not know comes back unchanged. Municipality and district codes
    // both have four digits, so the same text can be known to one level and not the other: "0623"
    // gets a name as a municipality but stays "0623" as a district, and "0601" is the reverse.
    // There is no trimming or zero padding, hence " 0623" and "6" stay as they are.
    const LabelCase cases[] = {
        {Catalogos::get_dept_label_from_code, "06", "06 - San Salvador"},
        {Catalogos::get_dept_label_from_code, "00", "00 - Otro (Para extranjeros)"},
        {Catalogos::get_dept_label_from_code, "14", "14 - La Unión"},
        {Catalogos::get_dept_label_from_code, "6", "6"},
        {Catalogos::get_dept_label_from_code, "99", "99"},
        {Catalogos::get_dept_label_from_code, "", ""},
        {Catalogos::get_dept_label_from_code, "0623", "0623"},
        {Catalogos::get_mun_label_from_code, "0623", "0623 - San Salvador Centro"},
        {Catalogos::get_mun_label_from_code, "0910", "0910 - Cabañas Oeste"},
        {Catalogos::get_mun_label_from_code, "0000", "0000 - Otro (Para extranjeros)"},
        {Catalogos::get_mun_label_from_code, "0601", "0601"},
        {Catalogos::get_mun_label_from_code, "06", "06"},
        {Catalogos::get_mun_label_from_code, " 0623", " 0623"},
        {Catalogos::get_dist_label_from_code, "0601", "0601 - San Salvador"},
        {Catalogos::get_dist_label_from_code, "0000", "0000 - Otro (Para extranjeros)"},
        {Catalogos::get_dist_label_from_code, "1326", "1326 - Yoloaiquín"},
        {Catalogos::get_dist_label_from_code, "0623", "0623"},
        {Catalogos::get_dist_label_from_code, "601", "601"},
        {Catalogos::get_dist_label_from_code, "", ""},
    };
    for (const auto& c : cases) {
        // The quotes in the message keep an empty code or a leading blank visible when a case
        // fails.
        EXPECT_EQ(c.lookup(c.code), c.expected) << "code '" << c.code << "'";
    }
}

TEST(Catalogos, LabelFallsBackToWhicheverPartIsPresent) {
    // The " - " separator appears only when both parts are present, so a lone part has no dangling
    // dash and two empty parts give an empty text.
    EXPECT_EQ(fiscora::CatalogosTestAccess::label("0601", ""), "0601");
    EXPECT_EQ(fiscora::CatalogosTestAccess::label("", "San Salvador"), "San Salvador");
    EXPECT_EQ(fiscora::CatalogosTestAccess::label("", ""), "");
}

// The numbering rules every consumer of the tree relies on.
TEST(Catalogos, TerritoryTreeFollowsItsNumbering) {
    const auto& tree = Catalogos::EL_SALVADOR();
    // Fourteen numbered departments plus the "00" entry for foreigners, which has to stay last
    // because the loop below treats the final position as the exception.
    ASSERT_EQ(tree.size(), 15u);
    EXPECT_EQ(tree.front().code, "01");
    EXPECT_EQ(tree.front().name, "Ahuachapán");
    EXPECT_EQ(tree.back().code, "00");

    std::size_t municipalities = 0;
    std::set<std::string> district_codes;
    std::size_t districts = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto& dept = tree[i];
        if (i + 1 < tree.size()) {
            // The code follows from the position: index 0 gives "01", index 8 gives "09", and
            // index 9 gives "10" without the extra zero.
            const std::string expected = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
            EXPECT_EQ(dept.code, expected);
        }
        std::vector<std::string> own;
        // Starts empty, which sorts before any code, so the first comparison passes. The strict
        // comparison then rejects a repeated municipality as well as one out of order.
        std::string previous_mun;
        for (const auto& mun : dept.municipios) {
            ++municipalities;
            EXPECT_EQ(mun.code.size(), 4u);
            EXPECT_EQ(mun.code.substr(0, 2), dept.code) << mun.name;
            EXPECT_LT(previous_mun, mun.code) << mun.name;
            previous_mun = mun.code;
            // Reset for each municipality: districts must ascend within their own municipality,
            // but the numbers may go back when the next municipality starts.
            std::string previous;
            for (const auto& d : mun.distritos) {
                ++districts;
                EXPECT_EQ(d.code.substr(0, 2), dept.code) << d.name;
                EXPECT_LT(previous, d.code) << d.name;
                previous = d.code;
                // Gathers the districts of the whole department, since their numbering runs across
                // its municipalities and can be checked for gaps only once they are together.
                own.push_back(d.code);
                district_codes.insert(d.code);
            }
        }
        // The "00" entry uses 0000 for its codes, so a rule that counts from 1 cannot hold for it.
        if (dept.code == "00") continue;
        // Districts 01..n without gaps, municipalities n+1 onwards.
        std::sort(own.begin(), own.end());
        // After sorting, the k-th code must end in k + 1. A gap or a duplicate shifts the rest and
        // fails from that point on.
        for (std::size_t k = 0; k < own.size(); ++k) {
            EXPECT_EQ(std::stoi(own[k].substr(2)), static_cast<int>(k + 1)) << dept.name;
        }
        for (std::size_t k = 0; k < dept.municipios.size(); ++k) {
            // Municipality numbers continue where the districts stop: a department with 19
            // districts must number its first municipality 20. Adding a district therefore moves
            // the municipality codes of that department.
            EXPECT_EQ(std::stoi(dept.municipios[k].code.substr(2)), static_cast<int>(own.size() + k + 1))
                << dept.municipios[k].name;
        }
    }
    EXPECT_EQ(municipalities, 45u);
    EXPECT_EQ(districts, 263u);
    // As many distinct codes as districts counted, so no district code occurs twice anywhere in
    // the tree.
    EXPECT_EQ(district_codes.size(), 263u);
}

TEST(Catalogos, ActivitiesCountriesAndSmallTables) {
    const auto& acts = Catalogos::ACTIVIDAD_ECONOMICA();
    // Stops the test on a wrong size, because the checks below read fixed positions up to 769.
    ASSERT_EQ(acts.size(), 770u);
    EXPECT_EQ(acts.front().code, "01111");
    EXPECT_EQ(acts.front().name, "Cultivo de cereales excepto arroz y para forrajes");
    EXPECT_EQ(acts[764].code, "99000");
    const char* personal[][2] = {{"10001", "Empleados"}, {"10002", "Jubilado"}, {"10003", "Estudiante"},
                                 {"10004", "Desempleado"}, {"10005", "Otros"}};
    std::set<std::string> divisions;
    std::set<std::string> codes;
    for (std::size_t i = 0; i < acts.size(); ++i) {
        codes.insert(acts[i].code);
        // Positions 0 to 764 are the ordered activities and 765 to 769 the five personal ones. The
        // second group starts again at "10001", below the "99000" before it, so it is left out of
        // the ordering check and compared with its own table.
        if (i < 765) {
            divisions.insert(acts[i].code.substr(0, 2));
            if (i > 0) {
                EXPECT_LT(acts[i - 1].code, acts[i].code);
            }
        } else {
            EXPECT_EQ(acts[i].code, personal[i - 765][0]);
            EXPECT_EQ(acts[i].name, personal[i - 765][1]);
        }
    }
    EXPECT_EQ(codes.size(), 770u);
    EXPECT_EQ(divisions.size(), 88u);
    const auto find = [&](std::string_view code) {
        const auto it = std::find_if(acts.begin(), acts.end(), [&](const auto& e) { return e.code == code; });
        return it == acts.end() ? std::string("<none>") : it->name;
    };
    EXPECT_EQ(find("62010"), "Programación informática");
    EXPECT_EQ(find("47111"), "Venta en supermercados");
    EXPECT_EQ(find("96092"), "Servicios n.c.p.");

    const auto& paises = Catalogos::PAISES();
    ASSERT_EQ(paises.size(), 194u);
    // The first eight countries are placed ahead of the rest, which starts at index 8 with
    // "Afganistán".
    const std::vector<std::string> first(paises.begin(), paises.begin() + 8);
    EXPECT_EQ(first, (std::vector<std::string>{"El Salvador", "Guatemala", "Honduras", "Nicaragua", "Costa Rica",
                                               "Panamá", "Belice", "Estados Unidos"}));
    EXPECT_EQ(paises[8], "Afganistán");
    EXPECT_EQ(paises.back(), "Zimbabue");
    EXPECT_EQ(std::set<std::string>(paises.begin(), paises.end()).size(), 194u);
    // An absent name gives the size of the list, the value that the Ciudad del Vaticano check
    // below rules out.
    const auto at = [&](std::string_view name) { return std::find(paises.begin(), paises.end(), name) - paises.begin(); };
    // The list is not in plain byte order here: "Guinea" would sort before "Guyana". Sorting the
    // table again would break this.
    EXPECT_LT(at("Guyana"), at("Guinea"));
    EXPECT_LT(at("Guinea ecuatorial"), at("Guinea-Bisáu"));
    EXPECT_NE(at("Ciudad del Vaticano"), static_cast<long>(paises.size()));

    // The match is exact on upper-case codes, so "sv" is refused, and Panama and Belize do not
    // count as Central American here.
    for (const char* code : {"SV", "GT", "HN", "NI", "CR"}) EXPECT_TRUE(Catalogos::is_central_american(code)) << code;
    for (const char* code : {"PA", "BZ", "US", "sv", ""}) EXPECT_FALSE(Catalogos::is_central_american(code)) << code;
    ASSERT_EQ(Catalogos::CAT_011_TIPO_ITEM().size(), 4u);
    EXPECT_EQ(Catalogos::CAT_011_TIPO_ITEM().back().name, "Otros tributos por ítem.");
}

}  // namespace
