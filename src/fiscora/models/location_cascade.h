#pragma once
// Country, department, municipality and district of a location form, chosen
// from the El Salvador catalogue as "code - name" labels and stored as codes.
// Holds what each combobox shows; the window copies it onto its widgets after
// every change and reports picks back as user changes.
#include <map>
#include <string>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora {

struct LocationComboState {
    std::string text;
    std::vector<std::string> values;
    bool enabled = true;  // false: disabled; true: read-only, pick only
};

struct LocationLabelMaps {
    std::map<std::string, std::string> label_to_code;
    std::map<std::string, std::string> code_to_label;
    std::map<std::string, std::string> label_to_name;
    std::map<std::string, std::string> name_to_label;

    void clear();
};

class LocationCascade {
public:
    static constexpr const char* EL_SALVADOR = "El Salvador";

    // "code - name", or the part that is not empty.
    static std::string label(const std::string& code, const std::string& name);

    // Empties the label maps; with a country combobox also fills the lists
    // (an empty country becomes "El Salvador") as a load.
    void setup(bool has_country_combobox = true);

    void country_changed(bool user_change);
    void department_changed(bool user_change);
    void municipality_changed(bool user_change);

    // Codes or names; an empty map changes nothing.
    void apply_location_data(const JsonObject& location);
    JsonObject get_location_payload() const;

    LocationComboState country;
    LocationComboState department;
    LocationComboState municipality;
    LocationComboState district;
    std::string address;

    LocationLabelMaps department_maps;
    LocationLabelMaps municipality_maps;
    LocationLabelMaps district_maps;

private:
    bool is_el_salvador() const;
    void fill_departments(bool user_change);
    static void clear(LocationComboState& combo);
};

}  // namespace fiscora
