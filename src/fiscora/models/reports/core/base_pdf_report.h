#pragma once
// The template of every PDF report of the VAT books: US Letter pages with the
// theme's margins, the four-line business header, the layout's main table, an
// optional summary, the signature block and the numbered footer. build() never
// lets an error escape.
#include <functional>
#include <string>
#include <vector>

#include "fiscora/models/reports/core/layout.h"
#include "fiscora/models/reports/core/theme.h"
#include "fiscora/utils/json_text.h"

namespace fiscora::reports {

struct ReportPeriod {
    std::string start;  // "01/03/2025"
    std::string end;    // "31/03/2025"
    int year = 0;
    int month = 0;
};

struct PageSize {
    double width = 792;
    double height = 612;
};

// (true, path) when the file was written; (false, nothing) on any failure.
struct ReportBuildOutcome {
    bool ok = false;
    std::string path;
};

struct SignerInfo {
    std::string name;
    std::string role;
};

// The text of a value read from a business record: texts as they are, numbers in
// their usual text form, anything else (missing included) empty.
std::string record_text(const Json* value);

class BaseReportGenerator {
public:
    // `business_info`: name_legal, nrc, nit, reports (a map that may be empty).
    BaseReportGenerator(std::string save_path, Json business_info, ReportPeriod period);
    virtual ~BaseReportGenerator() = default;

    ReportBuildOutcome build() noexcept;

    std::string save_path;
    Json business_info;
    ReportPeriod period;
    ReportTheme theme;

    // A paragraph style of its own name, derived from the base body style
    // (Helvetica 10 pt on 12 pt, left, black, no space) with `change` applied.
    ParagraphStyle _ps(std::string name, const std::function<void(ParagraphStyle&)>& change = {}) const;

    virtual std::vector<FlowablePtr> _build_universal_header();
    virtual void _add_summary_and_signature(std::vector<FlowablePtr>& story, const std::vector<FlowablePtr>& summary,
                                            bool signature_on, const std::string& signer_name,
                                            const std::string& signer_role);
    virtual std::string get_report_title() = 0;
    virtual std::vector<FlowablePtr> build_main_table() = 0;
    virtual std::vector<FlowablePtr> build_summary() { return {}; }
    virtual PageSize get_page_size() { return PageSize{792, 612}; }
    virtual double get_spacer_before_table() { return 0.4 * CM; }

    // The signer from the `reports` map (name: signature_iva_name, else
    // signature_name; role: signature_iva_role, else signature_role, else "Contador").
    SignerInfo resolve_signer() const;
    // The `reports` map of the business information, or nothing.
    const JsonObject* reports_settings() const;
};

}  // namespace fiscora::reports
