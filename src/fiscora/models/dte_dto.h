#pragma once
// The flat, read-only view of one stored document: every fact the lists,
// dashboards, annexes and books need, computed once when it is built.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/utils/decimal.h"
#include "fiscora/utils/json_text.h"

namespace fiscora {

// A document that cannot become a view. The message names its generation
// code ("DESCONOCIDO" when it has none); the cause is nested.
class DteDtoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// MH state to list colour tag.
std::optional<std::string_view> dte_status_tag(std::string_view raw_status);

// The facts derived from a stored document, kept apart from its JSON so a
// copy of a view can copy them member by member and the JSON in one block.
struct DteDTOFields {
    std::string dte_type;
    std::string dte_type_formatted;
    std::string document_name;
    std::string generation_code;
    std::string control_number;
    std::string issue_date;
    std::string issue_time;
    std::optional<std::chrono::local_seconds> issue_datetime;
    std::string reception_stamp;
    std::string current_period;
    std::string status_tag;
    std::string status_detail;
    std::string raw_status;
    bool invalidated = false;
    std::optional<std::string> invalidation_type;
    bool is_self_consumption = false;

    std::string subject_name;
    std::string subject_document;
    std::optional<std::string> subject_nit;
    std::optional<std::string> subject_nrc;
    std::optional<std::string> subject_dui;

    Decimal net_amount;
    Decimal vat_amount;
    Decimal withheld_vat;
    Decimal perceived_vat;
    Decimal total_amount;
    Decimal fovial;
    Decimal cotrans;
    Decimal other_taxes;
    Decimal income_tax;
    Decimal compras_exentas_no_sujetas;
    Decimal ventas_exentas;
    Decimal ventas_no_sujetas;
    Decimal ventas_gravadas;

    // For drawing lists only, never for sums.
    double net_amount_f = 0;
    double vat_amount_f = 0;
    double withheld_vat_f = 0;
    double perceived_vat_f = 0;
    double income_tax_f = 0;
    double fovial_f = 0;
    double cotrans_f = 0;
    double other_taxes_f = 0;
    double total_amount_f = 0;
    double ui_net_amount_f = 0;
};

class DteDTO : public DteDTOFields {
public:
    // DteDtoError (with the cause nested) when any derivation fails.
    explicit DteDTO(Json original_json, std::optional<std::string> category = std::nullopt);

    // A copy keeps its JSON in a memory block of its own: copying a month of
    // documents then costs a few allocations per document instead of one per
    // node, and freeing the copy does not return every node to the heap.
    DteDTO(const DteDTO& other);
    DteDTO(DteDTO&&) = default;
    DteDTO& operator=(const DteDTO&) = default;
    DteDTO& operator=(DteDTO&&) = default;
    ~DteDTO() = default;

    Json original_json;
    std::optional<std::string> category;


    JsonArray cuerpo_documento;

    // The non-empty item descriptions joined by ","; joined at the first read.
    const std::string& item_descriptions() const;
    // The counterparty's NIT, else its document number, without blanks and hyphens.
    std::string get_subject_document_no_nrc() const;
    DteSortRecord sort_record() const;

    // Reads of the stored document. operator[] throws std::out_of_range for an absent key.
    const Json& operator[](std::string_view key) const;
    bool contains(std::string_view key) const;
    Json get(std::string_view key, Json fallback = nullptr) const;
    // A copy of the stored document the caller may change.
    Json copy() const;

    static bool is_purchase_category(std::string_view category);
    // Entries in the process-wide issue date cache (tests).
    static std::size_t date_cache_size();

private:
    DteDTO(const DteDTO& other, const boost::json::storage_ptr& storage);
    void _derive();
    bool _is_purchase() const;

    struct ItemCache;
    std::shared_ptr<ItemCache> items_;
};

}  // namespace fiscora
