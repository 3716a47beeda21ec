#pragma once
// Fixed catalogues of places and activities that business and user records
// refer to: countries, the Central American codes, DTE item types, the
// territory of El Salvador (departments, municipalities, districts) and the
// economic activities. Built once from the embedded data file, never changed,
// so any thread may read them.
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

struct CatalogEntry {
    std::string code;
    std::string name;
};

struct Municipio {
    std::string name;
    std::string code;
    std::vector<CatalogEntry> distritos;
};

struct Departamento {
    std::string name;
    std::string code;
    std::vector<Municipio> municipios;
};

class Catalogos {
public:
    Catalogos() = delete;

    // Country names in Spanish, El Salvador and its neighbours first.
    static const std::vector<std::string>& PAISES();
    // codPais -> name of the countries whose trade counts as Central American.
    static const std::vector<CatalogEntry>& PAISES_CA();
    static bool is_central_american(std::string_view country_code);
    static const std::vector<CatalogEntry>& CAT_011_TIPO_ITEM();
    // Departments in code order "01".."14", then "00" for foreigners.
    static const std::vector<Departamento>& EL_SALVADOR();
    // Activity code -> description, the personal codes last.
    static const std::vector<CatalogEntry>& ACTIVIDAD_ECONOMICA();

    // "<code> - <name>" for a known code of that level; anything else unchanged.
    static std::string get_dept_label_from_code(std::string_view code);
    static std::string get_mun_label_from_code(std::string_view code);
    static std::string get_dist_label_from_code(std::string_view code);

private:
    friend struct CatalogosTestAccess;
    static std::string _build_label(std::string_view code, std::string_view name);
};

}  // namespace fiscora
