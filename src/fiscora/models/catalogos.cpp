/*
 * Turns one embedded JSON resource into in-memory tables and answers lookups on them. The first
 * accessor call reaches tables(), which runs load_tables() once; later calls return references
 * into that same static object. The label functions scan those tables in stored order and hand the
 * first match to _build_label.
 */
#include "fiscora/models/catalogos.h"

#include <stdexcept>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/resources.h"

namespace fiscora {

namespace {

constexpr std::string_view CATALOGUE_RESOURCE = "catalogos.json";

// A value that is not a JSON string becomes an empty string, so a numeric code such as 5 loads as
// "" and not as "5".
std::string text_of(const Json& value) {
    return value.is_string() ? std::string(value.as_string()) : std::string();
}

// The member key becomes the code and its value the name, in the order the object yields them.
std::vector<CatalogEntry> entries_of(const Json& map) {
    std::vector<CatalogEntry> out;
    for (const auto& member : map.as_object()) {
        out.push_back({std::string(member.key()), text_of(member.value())});
    }
    return out;
}

struct Tables {
    std::vector<std::string> paises;
    std::vector<CatalogEntry> paises_ca;
    std::vector<CatalogEntry> tipo_item;
    std::vector<Departamento> el_salvador;
    std::vector<CatalogEntry> actividades;
};

Tables load_tables() {
    const auto bytes = resources::get(CATALOGUE_RESOURCE);
    // Throwing here leaves the static in tables() uninitialised, so the next accessor call tries
    // the load again.
    if (!bytes) throw std::runtime_error("The built-in geography and activity catalogue is missing");
    const Json parsed = json_text::parse(*bytes);
    const JsonObject& root = parsed.as_object();
    Tables t;
    for (const auto& name : root.at("PAISES").as_array()) t.paises.push_back(text_of(name));
    t.paises_ca = entries_of(root.at("PAISES_CA"));
    t.tipo_item = entries_of(root.at("CAT_011_TIPO_ITEM"));
    t.actividades = entries_of(root.at("ACTIVIDAD_ECONOMICA"));
    // The nesting is reversed from entries_of: here the key is the name and the code sits inside
    // the object. Districts are an array whose items hold both.
    for (const auto& dept : root.at("EL_SALVADOR").as_object()) {
        const JsonObject& d = dept.value().as_object();
        Departamento out{std::string(dept.key()), text_of(d.at("code")), {}};
        for (const auto& mun : d.at("municipios").as_object()) {
            const JsonObject& m = mun.value().as_object();
            Municipio mo{std::string(mun.key()), text_of(m.at("code")), {}};
            for (const auto& dist : m.at("distritos").as_array()) {
                const JsonObject& x = dist.as_object();
                mo.distritos.push_back({text_of(x.at("code")), text_of(x.at("name"))});
            }
            out.municipios.push_back(std::move(mo));
        }
        t.el_salvador.push_back(std::move(out));
    }
    return t;
}

// A function-local static is initialised once even when several threads arrive together, and the
// references handed out stay valid until program exit.
const Tables& tables() {
    static const Tables t = load_tables();
    return t;
}

}  // namespace

const std::vector<std::string>& Catalogos::PAISES() { return tables().paises; }
const std::vector<CatalogEntry>& Catalogos::PAISES_CA() { return tables().paises_ca; }
const std::vector<CatalogEntry>& Catalogos::CAT_011_TIPO_ITEM() { return tables().tipo_item; }
const std::vector<Departamento>& Catalogos::EL_SALVADOR() { return tables().el_salvador; }
const std::vector<CatalogEntry>& Catalogos::ACTIVIDAD_ECONOMICA() { return tables().actividades; }

bool Catalogos::is_central_american(std::string_view country_code) {
    for (const auto& e : PAISES_CA()) {
        if (e.code == country_code) return true;
    }
    return false;
}

// Joins both parts only when both exist: "01" and "X" give "01 - X", "01" and "" give "01", and
// two empty parts give "".
std::string Catalogos::_build_label(std::string_view code, std::string_view name) {
    if (!code.empty() && !name.empty()) {
        std::string out(code);
        out += " - ";
        out += name;
        return out;
    }
    return std::string(!name.empty() ? name : code);
}

std::string Catalogos::get_dept_label_from_code(std::string_view code) {
    if (code.empty()) return {};
    for (const auto& d : EL_SALVADOR()) {
        if (d.code == code) return _build_label(d.code, d.name);
    }
    return std::string(code);
}

// Searches across all departments, since the caller gives no department; if two municipalities
// shared a code, the earlier one would win.
std::string Catalogos::get_mun_label_from_code(std::string_view code) {
    if (code.empty()) return {};
    for (const auto& d : EL_SALVADOR()) {
        for (const auto& m : d.municipios) {
            if (m.code == code) return _build_label(m.code, m.name);
        }
    }
    return std::string(code);
}

// Same first-match rule as for municipalities, one level deeper.
std::string Catalogos::get_dist_label_from_code(std::string_view code) {
    if (code.empty()) return {};
    for (const auto& d : EL_SALVADOR()) {
        for (const auto& m : d.municipios) {
            for (const auto& x : m.distritos) {
                if (x.code == code) return _build_label(x.code, x.name);
            }
        }
    }
    return std::string(code);
}

}  // namespace fiscora
