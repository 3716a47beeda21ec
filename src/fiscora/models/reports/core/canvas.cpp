/*
 * Collects finished pages and paints them once their number is known, because the footer shows
 * both the page number and the total. layout_story() delivers pages through showPage(); save()
 * then adds a footer to each display list, replays it on the painter and writes the file. The
 * business information decides whether the extra footer line appears.
 */
#include "fiscora/models/reports/core/canvas.h"

#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using namespace text_utils;

namespace {
const Color FOOTER_COLOR = Color::hex("#7F8C8D");
constexpr double FOOTER_SIDE = 1.5 * CM;
constexpr double FOOTER_BASELINE = 0.75 * CM;
}  // namespace

NumberedCanvas::NumberedCanvas(Json business_info) : business_info_(std::move(business_info)) {}

void NumberedCanvas::showPage(PageDisplayList&& page) { pages_.push_back(std::move(page)); }

// A missing setting at any level means on, while a value that is present is tested for truth. So
// "TRUE" is on, but "yes", null, 0 and an empty list are off.
bool NumberedCanvas::watermark_enabled(const Json& info) {
    const auto* object = info.if_object();
    if (!object || object->empty()) return true;
    const auto* reports = object->if_contains("reports");
    if (!reports || !reports->is_object()) return true;
    const auto* flag = reports->as_object().if_contains("watermark_enabled");
    if (!flag) return true;
    if (flag->is_string()) return ascii_lower(std::string_view(flag->as_string())) == "true";
    if (flag->is_bool()) return flag->as_bool();
    if (flag->is_null()) return false;
    if (flag->is_int64()) return flag->as_int64() != 0;
    if (flag->is_uint64()) return flag->as_uint64() != 0;
    if (flag->is_double()) return flag->as_double() != 0;
    if (flag->is_array()) return !flag->as_array().empty();
    return !flag->as_object().empty();
}

void NumberedCanvas::_draw_footer(PageDisplayList& page, std::size_t number, std::size_t count,
                                  const TextMeasurer& measurer) const {
    if (watermark_enabled(business_info_))
        page.ops.push_back(TextOp{FOOTER_SIDE, FOOTER_BASELINE, FontWeight::Regular, 5, FOOTER_COLOR,
                                  "Generado por Fiscora"});
    std::string text = "Página " + std::to_string(number) + " de " + std::to_string(count);
    // The text is right-aligned by hand, so its width must be measured at the size used to draw
    // it. On a 792-point page a 40-point text starts at 792 - FOOTER_SIDE - 40.
    const double w = measurer.width(text, FontWeight::Regular, 7);
    page.ops.push_back(
        TextOp{page.width - FOOTER_SIDE - w, FOOTER_BASELINE, FontWeight::Regular, 7, FOOTER_COLOR, std::move(text)});
}

// Meant to be called once, after the last showPage(): it appends footers to the held pages and
// empties their operations after painting. The page entries remain, so page_count() keeps its
// value.
void NumberedCanvas::save(Painter& painter, const TextMeasurer& measurer, const std::string& path) {
    const std::size_t count = pages_.size();
    for (std::size_t i = 0; i < count; ++i) {
        PageDisplayList& page = pages_[i];
        _draw_footer(page, i + 1, count, measurer);
        painter.begin_page(page.width, page.height);
        for (const DisplayOp& op : page.ops) painter.paint(op);
        painter.end_page();
        page.ops.clear();  // painted: its memory can go
        page.ops.shrink_to_fit();
    }
    painter.save(path);
}

}  // namespace fiscora::reports
