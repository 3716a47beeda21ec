/*
 * Draws display lists into a PDF through libharu and measures text with the same font metrics.
 * Text is split between a standard font, for characters that have a WinAnsi byte, and a fallback
 * font that is loaded on first use. Impl mirrors the page's current font, colours and open path so
 * that repeated settings can be skipped; begin_page() must reset this mirror and end_page() must
 * close whatever is open. The library's errors are recorded by a callback and turned into
 * exceptions by check(). Pages are drawn one at a time, between begin_page() and end_page(),
 * before save() writes the file.
 */
#include "fiscora/models/reports/core/hpdf_painter.h"

#include <hpdf.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using namespace text_utils;

namespace {

void record_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data);

// Callers pass only segments in which every character has a WinAnsi byte, so the -1 of
// winansi_byte() is not cast here. The result has one byte per character: "ñ" shrinks from the two
// bytes C3 B1 to F1.
std::string to_winansi(std::string_view utf8_segment) {
    std::string out;
    out.reserve(utf8_segment.size());
    std::size_t i = 0;
    while (i < utf8_segment.size()) {
        auto cp = decode_utf8(utf8_segment, i);
        out += char(winansi_byte(cp.value_or(U'?')));
    }
    return out;
}

}  // namespace

// Holds the document, the font tables and a copy of the page's drawing state. It lives on the
// heap, so the pointer given to libharu stays valid for the painter's whole life.
struct HpdfPainter::Impl {
    HPDF_Doc pdf = nullptr;
    HPDF_Page page = nullptr;
    // The first libharu error; the C callback only records it.
    HPDF_STATUS error = 0;
    HPDF_STATUS detail = 0;

    // The arrays of two are indexed by int(FontWeight), which relies on Regular being 0 and Bold
    // being 1.
    std::array<HPDF_Font, 2> base{};
    std::array<std::array<double, 256>, 2> widths{};  // per 1000 units
    // Mutable because width() is const but may have to load a font or store a new measurement.
    mutable std::array<HPDF_Font, 2> fallback{};
    mutable std::array<std::unordered_map<char32_t, double>, 2> fallback_widths;

    bool in_text = false;
    HPDF_Font cur_font = nullptr;
    double cur_size = -1;
    std::optional<Color> cur_fill;
    // A stroke in progress, shared by consecutive lines of one width and colour.
    bool stroking = false;
    double stroke_width = -1;
    std::optional<Color> cur_stroke;

    // `error` is never cleared, so after a first failure every later check throws too. This is
    // what allows one check after a series of libharu calls.
    void check(const char* what) const {
        if (error != 0)
            throw std::runtime_error(fmt::format("PDF writer error 0x{:04X} (detail {}) in {}", unsigned(error),
                                                 unsigned(detail), what));
    }

    HPDF_Font fallback_font(FontWeight w) const {
        // Each weight is loaded once, and only when a character needs it, so a document of pure
        // WinAnsi text works without the font files.
        auto& f = fallback[int(w)];
        if (f) return f;
        const auto file = fallback_font_dir() /
                          (w == FontWeight::Bold ? "LiberationSans-Bold.ttf" : "LiberationSans-Regular.ttf");
        std::error_code ec;
        // Testing for the file first gives a message that names the missing font instead of a bare
        // library error code.
        if (!std::filesystem::is_regular_file(file, ec))
            throw std::runtime_error("fallback font not found: " + file.filename().string());
        const char* name = HPDF_LoadTTFontFromFile(pdf, file.string().c_str(), HPDF_TRUE);
        check("loading the fallback font");
        f = HPDF_GetFont(pdf, name, "UTF-8");
        check("opening the fallback font");
        return f;
    }

    // Returns thousandths of the font size, the same unit as `widths`, so width() can add both
    // kinds. The cache is keyed by character and kept apart for each weight.
    double fallback_width(char32_t cp, std::string_view utf8, FontWeight w) const {
        auto& cache = fallback_widths[int(w)];
        if (auto it = cache.find(cp); it != cache.end()) return it->second;
        HPDF_Font font = fallback_font(w);
        const HPDF_TextWidth tw =
            HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(utf8.data()), HPDF_UINT(utf8.size()));
        check("measuring text");
        cache.emplace(cp, double(tw.width));
        return double(tw.width);
    }

    // Does nothing when no text block is open, so callers need not test first. libharu accepts
    // path operators only outside a text block, which is why shapes call this before they draw.
    void end_text() {
        if (in_text) HPDF_Page_EndText(page);
        in_text = false;
    }
    // Paints all the lines gathered since the path was opened.
    void end_stroke() {
        if (stroking) HPDF_Page_Stroke(page);
        stroking = false;
    }
    // Text and rectangles share one fill colour in PDF, so both go through here to keep `cur_fill`
    // in step with the page.
    void set_fill(const Color& c) {
        if (cur_fill && *cur_fill == c) return;
        HPDF_Page_SetRGBFill(page, HPDF_REAL(c.r), HPDF_REAL(c.g), HPDF_REAL(c.b));
        cur_fill = c;
    }
};

namespace {
void record_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    auto* impl = static_cast<HpdfPainter::Impl*>(user_data);
    // Only the first error is kept, since later ones may merely follow from it.
    if (impl->error == 0) {
        impl->error = error_no;
        impl->detail = detail_no;
    }
}
}  // namespace

std::filesystem::path HpdfPainter::fallback_font_dir() {
    // The variable wins without a look at what the folder holds, while an empty value counts as
    // unset.
    if (const char* dir = std::getenv("FISCORA_REPORT_FALLBACK_FONT_DIR"); dir && *dir) return dir;
    for (const char* candidate : {"/usr/share/fonts/truetype/liberation2", "/usr/share/fonts/truetype/liberation",
                                  "/usr/share/fonts/liberation-sans", "/usr/local/share/fonts"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::path(candidate) / "LiberationSans-Regular.ttf", ec))
            return candidate;
    }
    // Nothing was found, but a path is still returned; fallback_font() then reports the missing
    // file if the font is really needed.
    return "/usr/share/fonts/truetype/liberation2";
}

HpdfPainter::HpdfPainter() : impl_(std::make_unique<Impl>()) {
    impl_->pdf = HPDF_New(record_error, impl_.get());
    if (!impl_->pdf) throw std::runtime_error("PDF writer could not start");
    HPDF_SetCompressionMode(impl_->pdf, HPDF_COMP_ALL);
    // Needed for the "UTF-8" encoding that fallback_font() asks for later.
    HPDF_UseUTFEncodings(impl_->pdf);
    impl_->base[0] = HPDF_GetFont(impl_->pdf, "Helvetica", "WinAnsiEncoding");
    impl_->base[1] = HPDF_GetFont(impl_->pdf, "Helvetica-Bold", "WinAnsiEncoding");
    impl_->check("opening the standard fonts");
    // Byte widths from the fonts' built-in metrics.
    for (char32_t cp = 0; cp <= 0x2122; ++cp) {
        // The scan ends at 0x2122, the highest code point winansi_byte() maps, so it reaches every
        // byte that function can return. For example, U+20AC fills slot 0x80.
        const int b = winansi_byte(cp);
        if (b < 0) continue;
        for (int w = 0; w < 2; ++w) impl_->widths[w][b] = HPDF_Font_GetUnicodeWidth(impl_->base[w], HPDF_UNICODE(cp));
    }
    impl_->check("reading font metrics");
}

HpdfPainter::~HpdfPainter() {
    // This runs before impl_ is destroyed, so the object registered with the error callback still
    // exists while the library cleans up.
    if (impl_->pdf) HPDF_Free(impl_->pdf);
}

// Adds up widths in thousandths and scales once at the end: "AA" in Helvetica is 2 x 667 units, so
// at size 10 it measures 13.34 points. Invalid UTF-8 throws.
double HpdfPainter::width(std::string_view text, FontWeight weight, double size) const {
    const int w = int(weight);
    double units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            units += impl_->widths[w][c];
            ++i;
            continue;
        }
        const std::size_t start = i;
        auto cp = decode_utf8(text, i);
        if (!cp) throw std::invalid_argument("text is not valid UTF-8");
        const int b = winansi_byte(*cp);
        units += b >= 0 ? impl_->widths[w][b] : impl_->fallback_width(*cp, text.substr(start, i - start), weight);
    }
    return units * size / 1000.0;
}

void HpdfPainter::begin_page(double width, double height) {
    auto& m = *impl_;
    m.page = HPDF_AddPage(m.pdf);
    m.check("adding a page");
    HPDF_Page_SetWidth(m.page, HPDF_REAL(width));
    HPDF_Page_SetHeight(m.page, HPDF_REAL(height));
    // Round ends reach half a line width past the end points, so lines that meet at a corner leave
    // no notch.
    HPDF_Page_SetLineCap(m.page, HPDF_ROUND_END);
    // A new PDF page starts with default graphics settings. Without this reset, paint() would take
    // the last page's font, colour or line width as still set and skip the call that sets it.
    m.in_text = false;
    m.stroking = false;
    m.cur_font = nullptr;
    m.cur_size = -1;
    m.cur_fill.reset();
    m.cur_stroke.reset();
    m.stroke_width = -1;
    m.check("setting up a page");
}

void HpdfPainter::paint(const DisplayOp& op) {
    auto& m = *impl_;
    if (const auto* t = std::get_if<TextOp>(&op)) {
        // An open path has to be painted before libharu accepts a text block.
        m.end_stroke();
        if (!m.in_text) {
            HPDF_Page_BeginText(m.page);
            m.in_text = true;
        }
        m.set_fill(t->color);
        double x = t->x;
        const std::string_view text = t->text;
        // Text is cut wherever the font has to change: "Año ≥ 5" becomes "Año " in Helvetica, "≥"
        // in the fallback and " 5" in Helvetica again.
        std::size_t i = 0;
        while (i < text.size()) {
            // One segment of characters that share a font.
            const std::size_t start = i;
            std::size_t probe = i;
            auto cp = decode_utf8(text, probe);
            if (!cp) throw std::invalid_argument("text is not valid UTF-8");
            const bool ansi = winansi_byte(*cp) >= 0;
            i = probe;
            while (i < text.size()) {
                std::size_t next = i;
                auto c2 = decode_utf8(text, next);
                // An invalid sequence only ends the segment here; the next round of the outer loop
                // meets it first and throws.
                if (!c2 || (winansi_byte(*c2) >= 0) != ansi) break;
                i = next;
            }
            const std::string_view segment = text.substr(start, i - start);
            HPDF_Font font = ansi ? m.base[int(t->weight)] : m.fallback_font(t->weight);
            if (font != m.cur_font || t->size != m.cur_size) {
                HPDF_Page_SetFontAndSize(m.page, font, HPDF_REAL(t->size));
                m.cur_font = font;
                m.cur_size = t->size;
            }
            const std::string bytes = ansi ? to_winansi(segment) : std::string(segment);
            HPDF_Page_TextOut(m.page, HPDF_REAL(x), HPDF_REAL(t->y), bytes.c_str());
            // TextOut is given an absolute position, so the next segment must start where this one
            // ends. Using width() keeps that in agreement with the layout.
            x += width(segment, t->weight, t->size);
        }
    } else if (const auto* l = std::get_if<LineOp>(&op)) {
        m.end_text();
        // Consecutive lines of equal width and colour are gathered into one path and stroked once.
        // Any change must paint the gathered lines first, as a stroke applies one width and colour
        // to the whole path.
        if (!m.stroking || l->width != m.stroke_width || !m.cur_stroke || !(*m.cur_stroke == l->color)) {
            m.end_stroke();
            if (l->width != m.stroke_width) HPDF_Page_SetLineWidth(m.page, HPDF_REAL(l->width));
            if (!m.cur_stroke || !(*m.cur_stroke == l->color))
                HPDF_Page_SetRGBStroke(m.page, HPDF_REAL(l->color.r), HPDF_REAL(l->color.g), HPDF_REAL(l->color.b));
            m.stroke_width = l->width;
            m.cur_stroke = l->color;
            m.stroking = true;
        }
        HPDF_Page_MoveTo(m.page, HPDF_REAL(l->x1), HPDF_REAL(l->y1));
        HPDF_Page_LineTo(m.page, HPDF_REAL(l->x2), HPDF_REAL(l->y2));
    } else if (const auto* r = std::get_if<RectOp>(&op)) {
        m.end_text();
        m.end_stroke();
        m.set_fill(r->fill);
        HPDF_Page_Rectangle(m.page, HPDF_REAL(r->x), HPDF_REAL(r->y), HPDF_REAL(r->w), HPDF_REAL(r->h));
        HPDF_Page_Fill(m.page);
    } else if (const auto* p = std::get_if<PathOp>(&op)) {
        m.end_text();
        m.end_stroke();
        HPDF_Page_SetLineWidth(m.page, HPDF_REAL(p->width));
        HPDF_Page_SetRGBStroke(m.page, HPDF_REAL(p->color.r), HPDF_REAL(p->color.g), HPDF_REAL(p->color.b));
        // The mirror is updated although this path is stroked at once; otherwise a following
        // LineOp would compare itself with outdated settings.
        m.stroke_width = p->width;
        m.cur_stroke = p->color;
        for (const PathSegment& s : p->segments) {
            if (s.kind == PathSegment::Move) HPDF_Page_MoveTo(m.page, HPDF_REAL(s.x1), HPDF_REAL(s.y1));
            else if (s.kind == PathSegment::Line) HPDF_Page_LineTo(m.page, HPDF_REAL(s.x1), HPDF_REAL(s.y1));
            else
                HPDF_Page_CurveTo(m.page, HPDF_REAL(s.x1), HPDF_REAL(s.y1), HPDF_REAL(s.x2), HPDF_REAL(s.y2),
                                  HPDF_REAL(s.x3), HPDF_REAL(s.y3));
        }
        if (p->close) HPDF_Page_ClosePathStroke(m.page);
        else HPDF_Page_Stroke(m.page);
    }
    // One check covers the whole operation, because a recorded error stays until it is read.
    m.check("drawing");
}

void HpdfPainter::end_page() {
    // Closing both here matters for the last lines of a page: their path is gathered but not yet
    // painted.
    impl_->end_text();
    impl_->end_stroke();
    impl_->check("finishing a page");
}

void HpdfPainter::save(const std::string& path) {
    HPDF_SaveToFile(impl_->pdf, path.c_str());
    impl_->check("writing the file");
}

}  // namespace fiscora::reports
