#pragma once
// The page canvas of the VAT books: holds every finished page until the document
// is complete, then paints each one with its footer ("Página X de Y" and, unless
// the business switched it off, "Generado por Fiscora").
#include <string>
#include <vector>

#include "fiscora/models/reports/core/layout.h"
#include "fiscora/utils/json_text.h"

namespace fiscora::reports {

class NumberedCanvas {
public:
    // `business_info`: the business information of this build (only its
    // `reports` map is read); null or empty means none.
    explicit NumberedCanvas(Json business_info = nullptr);

    // The engine's end-of-page call: the page is held, nothing is written yet.
    void showPage(PageDisplayList&& page);
    // Paints every held page with its footer through `painter` and writes `path`.
    void save(Painter& painter, const TextMeasurer& measurer, const std::string& path);

    std::size_t page_count() const { return pages_.size(); }
    const std::vector<PageDisplayList>& pages() const { return pages_; }

    // Whether the "Generado por Fiscora" line is drawn for `business_info`.
    static bool watermark_enabled(const Json& business_info);

    // Appends the footer of page `number` of `count` to `page`.
    void _draw_footer(PageDisplayList& page, std::size_t number, std::size_t count,
                      const TextMeasurer& measurer) const;

private:
    Json business_info_;
    std::vector<PageDisplayList> pages_;
};

}  // namespace fiscora::reports
