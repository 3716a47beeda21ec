#pragma once
// What every annex row strategy stands on: the invalidated codes of the
// month, which documents annex mode leaves out, how codes are written, the
// gathering and pairing of return events, and how a row is finished.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/models/taxes_annexes_model.h"

namespace fiscora {

// The code an entry of an event names: the first key, else the second
// (stored events name related documents by either).
std::string related_document_code(const Json& entry, std::string_view first, std::string_view second);

// Normalises the identity cells of rows after one identity-column map.
class DocumentIdFormatter {
public:
    using Check = std::function<AnnexCell(std::string_view kind, const AnnexCell& value)>;

    explicit DocumentIdFormatter(DgiiFieldMap field_map);
    // Changes the row in place; columns beyond its end are skipped.
    AnnexRow& format_row(AnnexRow& row, const Check& check) const;

    const DgiiFieldMap& field_map() const { return field_map_; }

private:
    DgiiFieldMap field_map_;
};

// A return event paired with one of its related-document entries.
struct ReturnEventPair {
    std::shared_ptr<const Json> event;
    Json related;
};

// A document in sorted order with the key it was sorted by.
template <class Key>
struct SortedDocument {
    Key key;
    const DteDTO* document;
};

class BaseAnnexStrategy {
public:
    // Takes false to stop.
    using RowSink = std::function<bool(AnnexRow&&)>;

    explicit BaseAnnexStrategy(TaxesAnnexesModel& model);
    virtual ~BaseAnnexStrategy() = default;
    BaseAnnexStrategy(const BaseAnnexStrategy&) = delete;
    BaseAnnexStrategy& operator=(const BaseAnnexStrategy&) = delete;

    TaxesAnnexesModel& model;
    std::vector<std::string> headers;

    // The rows in their final order, one cell per header.
    virtual void generate_rows(const RowSink& sink) = 0;

    // The generation code of the document being worked on, for failure reports.
    const std::string& current_generation_code() const { return current_generation_code_; }

    // Hyphens removed, upper case, trimmed.
    static std::string normalize_code(std::string_view code);
    // Hyphens removed, case kept.
    static std::string dash_free_code(std::string_view code);

    // Normalised codes of the documents, of the ones events cancel and of the
    // month's pending invalidations; store failures shrink the set.
    std::set<std::string> _collect_invalidated_codes();

protected:
    // Names the document in a failure report.
    void working_on(const DteDTO& document);
    void working_on(std::string code) { current_generation_code_ = std::move(code); }

    // Annex mode leaves out a document invalidated in any way.
    static bool is_invalidated(const DteDTO& document, const std::set<std::string>& invalidated_codes);
    // The code a cell shows: dash-free in annex mode, type-prefixed in book mode.
    std::string document_code_cell(const DteDTO& document) const;
    // "ER: " and the normalised code of the document an event names.
    static std::string return_event_code_cell(std::string_view target_code);

    // The return events among the model's documents, then the records of the
    // named tables of the month's store; invalidated ones and repeats of equal
    // content left out. A store failure ends the second step quietly.
    std::vector<Json> gather_return_events(const std::vector<std::string>& tables,
                                           const std::set<std::string>& invalidated_codes);
    // Normalised target code -> pairs in gathering order.
    static std::map<std::string, std::vector<ReturnEventPair>> pair_return_events(const std::vector<Json>& events);

    // Dates written DD/MM/YYYY and identity cells normalised.
    void finish_row(AnnexRow& row) const;

    // Stable sorts by the sales key and by the purchases key.
    static void sort_for_sales(std::vector<DteDTO>& documents);
    static void sort_for_purchases(std::vector<DteDTO>& documents);

    // The same stable orders over pointers, so the documents stay where they are.
    static std::vector<SortedDocument<SalesSortKey>> sorted_for_sales(const std::vector<const DteDTO*>& documents);
    static std::vector<SortedDocument<PurchasesSortKey>> sorted_for_purchases(const std::vector<const DteDTO*>& documents);
    static std::vector<const DteDTO*> pointers_to(const std::vector<DteDTO>& documents);

private:
    std::string current_generation_code_;
    AnnexSpecialColumns special_columns_;
    DocumentIdFormatter formatter_;
};

}  // namespace fiscora
