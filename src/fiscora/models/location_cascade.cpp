/*
 * Keeps country, department, municipality and district in step by refilling each lower list when
 * the level above changes. Each level finds its choice in label maps filled by the level above, so
 * loading must go from country down to district. A user change can pick a first value, while a
 * load keeps the texts already present. The payload turns the shown labels back into codes.
 */
#include "fiscora/models/location_cascade.h"

#include <algorithm>
#include <charconv>

#include "fiscora/models/catalogos.h"

namespace fiscora {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text must be a decimal number: "05" gives 5, while "5a", an empty code or one too
// large for long gives 0.
long numeric_code(const std::string& code) {
    long value = 0;
    const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    return (ec == std::errc() && ptr == code.data() + code.size()) ? value : 0;
}

template <typename Items>
std::vector<std::string> fill_maps(LocationLabelMaps& maps, const Items& items, bool foreigners_last) {
    // Old labels must go first, or a choice from the previous parent would still be found. If two
    // items share a code, the later one wins in code_to_label.
    maps.clear();
    std::vector<std::pair<std::string, std::string>> labelled;  // code, label
    for (const auto& item : items) {
        const std::string label = LocationCascade::label(item.code, item.name);
        maps.label_to_code[label] = item.code;
        maps.code_to_label[item.code] = label;
        maps.label_to_name[label] = item.name;
        maps.name_to_label[item.name] = label;
        labelled.emplace_back(item.code, label);
    }
    // Equal numbers, including non-numeric codes that all count as 0, keep catalogue order because
    // the sort is stable. With foreigners_last, "00" goes behind the rest instead of first: "00",
    // "01", "02" becomes "01", "02", "00".
    std::stable_sort(labelled.begin(), labelled.end(), [&](const auto& a, const auto& b) {
        if (foreigners_last) {
            const bool a_last = a.first == "00";
            const bool b_last = b.first == "00";
            if (a_last != b_last) return b_last;
        }
        return numeric_code(a.first) < numeric_code(b.first);
    });
    std::vector<std::string> labels;
    for (auto& [code, label] : labelled) labels.push_back(std::move(label));
    return labels;
}

std::string found(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

const Departamento* department_named(const std::string& name) {
    for (const auto& dept : Catalogos::EL_SALVADOR())
        if (dept.name == name) return &dept;
    return nullptr;
}

std::string text_of(const JsonObject& object, const char* key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr) return {};
    if (value->is_string()) return std::string(value->as_string());
    if (value->is_int64()) return std::to_string(value->as_int64());
    return {};
}

}  // namespace

void LocationLabelMaps::clear() {
    label_to_code.clear();
    code_to_label.clear();
    label_to_name.clear();
    name_to_label.clear();
}

std::string LocationCascade::label(const std::string& code, const std::string& name) {
    if (code.empty()) return name;
    if (name.empty()) return code;
    return code + " - " + name;
}

void LocationCascade::clear(LocationComboState& combo) {
    combo.text.clear();
    combo.values.clear();
}

bool LocationCascade::is_el_salvador() const { return trimmed(country.text) == EL_SALVADOR; }

void LocationCascade::setup(bool has_country_combobox) {
    department_maps.clear();
    municipality_maps.clear();
    district_maps.clear();
    if (!has_country_combobox) return;
    if (country.text.empty()) country.text = EL_SALVADOR;
    country_changed(false);
}

void LocationCascade::country_changed(bool user_change) {
    // Outside El Salvador the label maps stay as they were; the payload does not consult them, as
    // it uses fixed codes for this case.
    if (!is_el_salvador()) {
        for (auto* combo : {&department, &municipality, &district}) {
            combo->enabled = false;
            clear(*combo);
        }
        return;
    }
    for (auto* combo : {&department, &municipality, &district}) combo->enabled = true;
    fill_departments(user_change);
}

void LocationCascade::fill_departments(bool user_change) {
    department.values = fill_maps(department_maps, Catalogos::EL_SALVADOR(), true);
    // A department already chosen is kept. Since "00" is sorted last, it is not the default while
    // other departments exist. Passing false below fills the municipality list without choosing
    // from it.
    if (user_change && department.text.empty() && !department.values.empty())
        department.text = department.values.front();
    if (!department.text.empty()) department_changed(false);
}

void LocationCascade::department_changed(bool user_change) {
    const auto name = department_maps.label_to_name.find(department.text);
    const Departamento* dept =
        name == department_maps.label_to_name.end() ? nullptr : department_named(name->second);
    if (dept == nullptr) {
        clear(municipality);
        clear(district);
        return;
    }
    // The new labels are assigned after the clearing, because clear() also empties the value list.
    // The municipality picked for a user change is passed on as a load, so the district list is
    // filled but no district is chosen.
    auto labels = fill_maps(municipality_maps, dept->municipios, false);
    if (user_change) {
        clear(municipality);
        clear(district);
    }
    municipality.values = std::move(labels);
    if (user_change && !municipality.values.empty()) municipality.text = municipality.values.front();
    if (!municipality.text.empty()) municipality_changed(false);
}

void LocationCascade::municipality_changed(bool user_change) {
    // The municipality is looked for only inside the chosen department. An unknown text at either
    // level leaves no municipality, and the district is emptied.
    const Departamento* dept = department_named(found(department_maps.label_to_name, department.text));
    const std::string mun_name = found(municipality_maps.label_to_name, municipality.text);
    const Municipio* mun = nullptr;
    if (dept != nullptr && !mun_name.empty()) {
        for (const auto& m : dept->municipios)
            if (m.name == mun_name) mun = &m;
    }
    if (mun == nullptr) {
        clear(district);
        return;
    }
    auto labels = fill_maps(district_maps, mun->distritos, false);
    if (user_change) clear(district);
    district.values = std::move(labels);
    if (user_change && !district.values.empty()) district.text = district.values.front();
}

void LocationCascade::apply_location_data(const JsonObject& location) {
    if (location.empty()) return;
    const std::string stored_country = text_of(location, "country");
    country.text = stored_country.empty() ? std::string(EL_SALVADOR) : stored_country;
    // This fills department_maps, without which the department lookup below would find nothing.
    country_changed(false);
    if (!is_el_salvador()) {
        department.text.clear();
        municipality.text.clear();
        district.text.clear();
        address = text_of(location, "address");
        return;
    }
    // A stored value is tried as a code first and as a name only when no code matches.
    const auto to_label = [](const LocationLabelMaps& maps, const std::string& value) {
        std::string label = found(maps.code_to_label, value);
        return label.empty() ? found(maps.name_to_label, value) : label;
    };
    // Each handler refills the maps for the next lookup, so the order department, municipality,
    // district is required. A value that matches nothing leaves the current text as it was.
    if (const auto label = to_label(department_maps, text_of(location, "department")); !label.empty()) {
        department.text = label;
        department_changed(false);
    }
    if (const auto label = to_label(municipality_maps, text_of(location, "municipality"));
        !label.empty()) {
        municipality.text = label;
        municipality_changed(false);
    }
    if (const auto label = to_label(district_maps, text_of(location, "district")); !label.empty())
        district.text = label;
    address = text_of(location, "address");
}

JsonObject LocationCascade::get_location_payload() const {
    if (!is_el_salvador()) {
        return JsonObject{{"country", country.text},
                          {"department", "00"},
                          {"municipality", "0000"},
                          {"district", "0000"},
                          {"address", address}};
    }
    // The constant replaces the shown text, so a padded " El Salvador " is stored without blanks,
    // whereas a foreign country goes out exactly as held. A level with no valid choice gives an
    // empty code.
    return JsonObject{{"country", EL_SALVADOR},
                      {"department", found(department_maps.label_to_code, department.text)},
                      {"municipality", found(municipality_maps.label_to_code, municipality.text)},
                      {"district", found(district_maps.label_to_code, district.text)},
                      {"address", address}};
}

}  // namespace fiscora
