#pragma once
// The row strategies of the annex kinds. Each builds the rows of one kind
// from the model's documents, in annex mode or in book mode.
#include <string>

#include "fiscora/models/base_annex_strategy.h"

namespace fiscora {

class PurchasesAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;
};

class ExcludedSubjectsAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;
};

class ConsumerSalesAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;

private:
    void detailed_rows(const RowSink& sink);
    void consolidated_rows(const RowSink& sink);
    // Returns of sales one to three months back, and synthetic events of returned sales.
    // Appends to `documents` the returns `kept` does not hold yet.
    void add_returns_of_earlier_months(const std::vector<const DteDTO*>& kept, std::vector<DteDTO>& documents);
    // The month's `_consumer_sales` records of another month, decrypted once per run.
    const std::vector<Json>& month_sales(const std::string& year, const std::string& month);
    // The stored sale of that code in the month of `date`, or nothing.
    const Json* find_sale(const std::string& date, const std::string& normalised_code);
    std::map<std::string, std::vector<Json>> month_sales_;
};

class SalesContributorAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;
};

class SalesForDomiciledThirdPartiesAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;
};

// The advance, withholding and perception kinds share one row pattern.
class TaxCreditAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;

protected:
    virtual Decimal amount_of(const DteDTO& document) const = 0;
    virtual Decimal subject_amount_of(const DteDTO& document) const { return document.net_amount; }
    virtual bool accepts(const DteDTO&) const { return true; }
};

class AdvanceToAccount2PercentAnnexStrategy : public TaxCreditAnnexStrategy {
public:
    using TaxCreditAnnexStrategy::TaxCreditAnnexStrategy;

protected:
    Decimal amount_of(const DteDTO& document) const override { return document.perceived_vat; }
};

class VatWithholdingAnnexStrategy : public TaxCreditAnnexStrategy {
public:
    using TaxCreditAnnexStrategy::TaxCreditAnnexStrategy;

protected:
    Decimal amount_of(const DteDTO& document) const override;
    bool accepts(const DteDTO& document) const override;
};

class VatPerceptionAnnexStrategy : public TaxCreditAnnexStrategy {
public:
    using TaxCreditAnnexStrategy::TaxCreditAnnexStrategy;

protected:
    Decimal amount_of(const DteDTO& document) const override { return document.perceived_vat; }
    Decimal subject_amount_of(const DteDTO& document) const override { return document.ventas_gravadas; }
};

class InvalidatedDocumentsAnnexStrategy : public BaseAnnexStrategy {
public:
    using BaseAnnexStrategy::BaseAnnexStrategy;
    void generate_rows(const RowSink& sink) override;
};

// Registers the strategy of every annex key that has none yet; the model
// runs it before each load, so a strategy registered by hand stays.
void register_annex_strategies();

// Helpers the strategies share.
namespace annex_rows {
// An amount cell: two places at least (zeros added, never rounded), never -0.
Decimal money(const Decimal& value);
// A recorded returned amount of `_fiscora.internal_status`, zero when absent.
Decimal recorded_return(const DteDTO& document, std::string_view key);
// The document's JSON holds the member and it is neither null nor empty.
bool has_member(const Json& dte, std::string_view key);
}  // namespace annex_rows

}  // namespace fiscora
