/*
 * Builds a PDF report from business data and leaves it at one target path. build() gathers
 * flowables in a fixed order (header, spacer, main table, summary with signature), layout_story()
 * turns them into pages, and a NumberedCanvas paints those pages through one HpdfPainter. Derived
 * classes supply the title, table and summary through virtual calls, while business_info feeds the
 * header, the signer and the footer. The output goes to a temporary file that takes the target's
 * name at the end, and an exception on the way becomes a false outcome.
 */
#include "fiscora/models/reports/core/base_pdf_report.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include <QCoreApplication>

#include "fiscora/models/reports/core/canvas.h"
#include "fiscora/models/reports/core/hpdf_painter.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using namespace text_utils;

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("fiscora.models.reports.core.base_pdf_report"); }

// A temporary name beside `target`, so a failed build leaves nothing under the target's name.
fs::path temporary_beside(const fs::path& target) {
    // The process id separates processes and the counter separates builds within one process, even
    // on several threads. For example, "out/iva.pdf" in process 4120 first gives
    // "out/.iva.pdf.4120.1.part", then "out/.iva.pdf.4120.2.part".
    static std::atomic<unsigned> counter{0};
    const auto pid = QCoreApplication::applicationPid();
    return target.parent_path() /
           ("." + target.filename().string() + "." + std::to_string(pid) + "." + std::to_string(++counter) + ".part");
}

}  // namespace

// Accepts the result of if_contains() directly: a missing key (null pointer) and a JSON null both
// give an empty text. Booleans become "True" or "False", and arrays and objects become compact
// JSON.
std::string record_text(const Json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return std::string(value->as_string());
    if (value->is_int64()) return std::to_string(value->as_int64());
    if (value->is_uint64()) return std::to_string(value->as_uint64());
    if (value->is_double()) return json_text::format_double(value->as_double());
    if (value->is_bool()) return value->as_bool() ? "True" : "False";
    return json_text::compact(*value);
}

BaseReportGenerator::BaseReportGenerator(std::string path, Json info, ReportPeriod p)
    : save_path(std::move(path)), business_info(std::move(info)), period(std::move(p)) {
    // Later code calls as_object() on this field, so it must hold an object; with an empty one the
    // lookups simply find nothing. Code that assigns the public field afterwards must keep to
    // this.
    if (!business_info.is_object()) business_info = JsonObject{};
}

// `change` runs last, on a style that already has its name and defaults, so it wins over both; an
// empty function is accepted.
ParagraphStyle BaseReportGenerator::_ps(std::string name, const std::function<void(ParagraphStyle&)>& change) const {
    ParagraphStyle style;  // the base body style
    style.name = std::move(name);
    if (change) change(style);
    return style;
}

// The pointer refers into business_info, so it is valid only until that field is changed. A
// `reports` value that is not an object counts as missing.
const JsonObject* BaseReportGenerator::reports_settings() const {
    const auto* object = business_info.if_object();
    if (!object) return nullptr;
    const auto* reports = object->if_contains("reports");
    return reports ? reports->if_object() : nullptr;
}

std::vector<FlowablePtr> BaseReportGenerator::_build_universal_header() {
    const auto& info = business_info.as_object();
    const std::string nit = record_text(info.if_contains("nit"));
    const std::string nrc = record_text(info.if_contains("nrc"));
    auto centred = [&](const char* name, double size, bool bold, double after) {
        return _ps(name, [&](ParagraphStyle& s) {
            s.font_name = bold ? theme.FONT_BOLD : theme.FONT_REGULAR;
            s.font_size = size;
            s.alignment = Align::Center;
            s.space_after = after;
        });
    };
    std::vector<FlowablePtr> out;
    out.push_back(std::make_shared<Paragraph>(record_text(info.if_contains("name_legal")),
                                              centred("HeaderName", theme.SIZE_TITLE, true, 2)));
    out.push_back(std::make_shared<Paragraph>(
        get_report_title() + "  |  del: " + period.start + " al " + period.end,
        centred("HeaderTitle", theme.SIZE_SUBTITLE, false, 2)));
    // Without a NIT its label is dropped too: nit "" and nrc "123-4" print "NRC: 123-4". The NRC
    // label stays even when its value is empty.
    out.push_back(std::make_shared<Paragraph>(nit.empty() ? "NRC: " + nrc : "NIT: " + nit + "    NRC: " + nrc,
                                              centred("HeaderIds", theme.SIZE_SUBTITLE, false, 2)));
    auto currency = centred("HeaderCurrency", theme.SIZE_SUBTITLE, false, 10);
    currency.text_color = theme.COLOR_GRID_SUBTLE;
    out.push_back(std::make_shared<Paragraph>("(Expresado en US$)", currency));
    return out;
}

// Summary and signature go into one KeepTogether, so layout_story() moves them to the next page as
// a unit when they fit on a whole page but not in the space left. With no summary and no signature
// the story is unchanged.
void BaseReportGenerator::_add_summary_and_signature(std::vector<FlowablePtr>& story,
                                                     const std::vector<FlowablePtr>& summary, bool signature_on,
                                                     const std::string& signer_name, const std::string& signer_role) {
    std::vector<FlowablePtr> block;
    if (!summary.empty()) {
        block.push_back(std::make_shared<Spacer>(0.3 * CM));
        block.insert(block.end(), summary.begin(), summary.end());
    }
    if (signature_on) {
        block.push_back(std::make_shared<Spacer>(0.3 * CM));
        auto line_style = _ps("SignatureLine", [&](ParagraphStyle& s) {
            s.font_size = 9;
            s.alignment = Align::Center;
        });
        auto name_style = _ps("SignatureName", [&](ParagraphStyle& s) {
            s.font_name = theme.FONT_BOLD;
            s.font_size = 9;
            s.alignment = Align::Center;
        });
        auto role_style = _ps("SignatureRole", [&](ParagraphStyle& s) {
            s.font_size = 8;
            s.leading = 10;
            s.alignment = Align::Center;
            s.text_color = Color::hex("#555555");
        });
        std::vector<FlowablePtr> column{
            std::make_shared<Spacer>(1.8 * CM),
            std::make_shared<Paragraph>(std::string(38, '_'), line_style),
            std::make_shared<Spacer>(0.2 * CM),
            // A non-breaking blank keeps the name line's height when there is no name.
            std::make_shared<Paragraph>(signer_name.empty() ? std::string("\u00A0") : signer_name, name_style),
            std::make_shared<Paragraph>(signer_role, role_style),
        };
        // The empty left column takes up the width that remains, which pushes the 7.5 cm signature
        // column against the right edge.
        const double usable = get_page_size().width - 2 * theme.MARGIN_PAGE;
        std::vector<std::vector<Cell>> rows{{Cell(std::string()), Cell(std::move(column))}};
        auto table = std::make_shared<Table>(std::move(rows), std::vector<double>{usable - 7.5 * CM, 7.5 * CM});
        using C = TableStyleCommand;
        // Zero padding lets the two columns use their full widths, which add up to `usable`.
        table->set_style({C::padding(C::Padding, 0, 0, -1, -1, 0), C::valign_cmd(0, 0, -1, -1, VAlign::Bottom)});
        block.push_back(table);
    }
    if (!block.empty()) story.push_back(std::make_shared<KeepTogether>(std::move(block)));
}

SignerInfo BaseReportGenerator::resolve_signer() const {
    const JsonObject* reports = reports_settings();
    // The fallback applies only when the map or the key is missing. A key that holds blanks is
    // trimmed to an empty text, which is why the callers below test for empty again.
    auto setting = [&](const char* key, const char* fallback) -> std::string {
        if (!reports) return fallback;
        const Json* v = reports->if_contains(key);
        if (!v) return fallback;
        const std::string text = record_text(v);
        return std::string(trim(text));
    };
    SignerInfo signer;
    signer.name = setting("signature_iva_name", "");
    signer.role = setting("signature_iva_role", "");
    if (signer.role.empty()) signer.role = setting("signature_role", "Contador");
    // Needed when signature_role is present but blank: the lookup above then returns an empty text
    // and not its fallback.
    if (signer.role.empty()) signer.role = "Contador";
    if (signer.name.empty()) signer.name = setting("signature_name", "");
    return signer;
}

// Being noexcept, it must catch everything itself, since an escaping exception would end the
// process. The outcome holds the path only after the rename has succeeded.
ReportBuildOutcome BaseReportGenerator::build() noexcept {
    fs::path temporary;
    try {
        const fs::path target(save_path);
        // Set before anything is written, so the cleanup at the end knows the name. If this call
        // throws, `temporary` stays empty and nothing is removed.
        temporary = temporary_beside(target);
        HpdfPainter painter;

        const PageSize size = get_page_size();
        PageSetup setup{size.width, size.height, theme.MARGIN_LEFT, theme.MARGIN_RIGHT, theme.MARGIN_TOP,
                        theme.MARGIN_BOTTOM};
        // The virtual calls run in a fixed order: header, main table, then summary. An override of
        // build_summary() can therefore use totals that build_main_table() has stored.
        std::vector<FlowablePtr> story = _build_universal_header();
        story.push_back(std::make_shared<Spacer>(get_spacer_before_table()));
        for (auto& f : build_main_table()) story.push_back(std::move(f));
        const SignerInfo signer = resolve_signer();
        const std::vector<FlowablePtr> summary = build_summary();
        _add_summary_and_signature(story, summary, true, signer.name, signer.role);

        NumberedCanvas canvas(business_info);
        // The painter also serves as the measurer, so lines are broken with the same widths that
        // are used when the text is drawn.
        layout_story(std::move(story), setup, painter, [&](PageDisplayList&& page) { canvas.showPage(std::move(page)); });
        canvas.save(painter, painter, temporary.string());
        // Reached only after save() has finished without an error, so a failed build leaves an
        // earlier file at the target as it was. The temporary lies in the same folder, so this is
        // a change of name and not a copy between file systems.
        fs::rename(temporary, target);
        return ReportBuildOutcome{true, save_path};
    } catch (const std::exception& error) {
        // Logging can throw as well; the inner try keeps that inside this function and lets the
        // cleanup below run.
        try {
            FISCORA_LOG_ERROR_TRACE(logger(), error, "PDF build failed: {}", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            SPDLOG_LOGGER_ERROR(logger(), "PDF build failed: unknown error");
        } catch (...) {
        }
    }
    // The error_code form does not throw when the removal fails, and a temporary that was never
    // created is not an error.
    std::error_code ec;
    if (!temporary.empty()) fs::remove(temporary, ec);
    return ReportBuildOutcome{false, {}};
}

}  // namespace fiscora::reports
