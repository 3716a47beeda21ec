#pragma once
// The PDF page-layout engine of the VAT books.
//
// Pass 1 (`layout_story`) lays a story of flowables out into one display list per
// page, measuring text through a TextMeasurer. Pass 2 paints the held pages
// through a Painter once the page count is known (see NumberedCanvas), so
// "Página X de Y" is exact. Texts are literal: there is no markup.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fiscora::reports {

constexpr double CM = 72.0 / 2.54;

struct Color {
    double r = 0, g = 0, b = 0;
    static Color hex(std::string_view text);  // "#2C3E50" or "2C3E50"
    friend bool operator==(const Color&, const Color&) = default;
};

enum class FontWeight { Regular, Bold };

// Font names of the standard fonts: "Helvetica" and "Helvetica-Bold".
FontWeight font_weight_of(std::string_view font_name);

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // Advance width in points of UTF-8 `text`.
    virtual double width(std::string_view text, FontWeight weight, double size) const = 0;
};

// ---- display lists ---------------------------------------------------------

struct TextOp {
    double x = 0, y = 0;  // start of the baseline
    FontWeight weight = FontWeight::Regular;
    double size = 10;
    Color color;
    std::string text;  // UTF-8
};
struct LineOp {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    double width = 1;
    Color color;
};
struct RectOp {
    double x = 0, y = 0, w = 0, h = 0;
    Color fill;
};
struct PathSegment {
    enum Kind { Move, Line, Curve } kind = Move;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;  // Move/Line use x1,y1; Curve all three
};
struct PathOp {
    std::vector<PathSegment> segments;
    bool close = false;
    double width = 1;
    Color color;
};
using DisplayOp = std::variant<TextOp, LineOp, RectOp, PathOp>;

struct PageDisplayList {
    double width = 0, height = 0;
    std::vector<DisplayOp> ops;
};

class Painter {
public:
    virtual ~Painter() = default;
    virtual void begin_page(double width, double height) = 0;
    virtual void paint(const DisplayOp& op) = 0;
    virtual void end_page() = 0;
    // Writes the finished document; throws on failure.
    virtual void save(const std::string& path) = 0;
};

// ---- paragraphs --------------------------------------------------------------

enum class Align { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };
enum class WrapMode {
    Words,     // break at blanks only; a longer word overflows
    Anywhere,  // break between any two characters, preferring a blank in the line's second half
};

struct ParagraphStyle {
    std::string name = "Normal";
    std::string font_name = "Helvetica";
    double font_size = 10;
    double leading = 12;
    Align alignment = Align::Left;
    Color text_color;
    double space_before = 0;
    double space_after = 0;
    WrapMode wrap = WrapMode::Words;
    bool keep_with_next = false;
};

// A piece of literal text with its own weight and colour (the style's when unset).
struct Run {
    std::string text;
    std::optional<FontWeight> weight;
    std::optional<Color> color;
    bool line_break = false;  // a forced break; `text` is ignored

    static Run plain(std::string text) { return Run{std::move(text), std::nullopt, std::nullopt, false}; }
    static Run bold(std::string text) { return Run{std::move(text), FontWeight::Bold, std::nullopt, false}; }
    static Run coloured(std::string text, Color color) {
        return Run{std::move(text), std::nullopt, color, false};
    }
    static Run br() { return Run{{}, std::nullopt, std::nullopt, true}; }
};

// ---- flowables ---------------------------------------------------------------

class Flowable;
using FlowablePtr = std::shared_ptr<Flowable>;

// Where a flowable draws: the display list of the page in progress.
struct DrawTarget {
    std::vector<DisplayOp>* ops = nullptr;
    const TextMeasurer* measurer = nullptr;
};

class Flowable {
public:
    virtual ~Flowable() = default;
    // Height needed at `avail_width`; may cache its layout for draw().
    virtual double wrap(const TextMeasurer& measurer, double avail_width) = 0;
    // Width actually used after wrap() (tables: their own width).
    virtual double width() const = 0;
    // Draws with the top-left corner at (x, top), after wrap() at the same width.
    virtual void draw(DrawTarget& target, double x, double top) = 0;
    virtual double space_before() const { return 0; }
    virtual double space_after() const { return 0; }
    virtual bool keep_with_next() const { return false; }
    // Horizontal placement in a wider frame.
    virtual Align h_align() const { return Align::Left; }
};

class Paragraph final : public Flowable {
public:
    Paragraph(std::vector<Run> runs, ParagraphStyle style);
    Paragraph(std::string text, ParagraphStyle style);

    double wrap(const TextMeasurer& measurer, double avail_width) override;
    double width() const override { return width_; }
    void draw(DrawTarget& target, double x, double top) override;
    double space_before() const override { return style_.space_before; }
    double space_after() const override { return style_.space_after; }
    bool keep_with_next() const override { return style_.keep_with_next; }

    const ParagraphStyle& style() const { return style_; }
    const std::vector<Run>& runs() const { return runs_; }
    // The lines of the last wrap(), each as its texts joined (for tests and cells).
    std::vector<std::string> line_texts() const;

    struct Piece {
        double dx;
        std::string text;
        FontWeight weight;
        Color color;
    };
    struct Line {
        double width = 0;
        std::vector<Piece> pieces;
    };

private:
    std::vector<Run> runs_;
    ParagraphStyle style_;
    std::vector<Line> lines_;
    double width_ = 0;
    double wrapped_at_ = -1;
};

class Spacer final : public Flowable {
public:
    explicit Spacer(double height, double width = 0) : height_(height), width_(width) {}
    double wrap(const TextMeasurer&, double) override { return height_; }
    double width() const override { return width_; }
    void draw(DrawTarget&, double, double) override {}
    double height() const { return height_; }

private:
    double height_;
    double width_;
};

// Its contents go on one page: when they do not fit below what is already on the
// page, they start the next page (they flow normally when taller than a page).
class KeepTogether final : public Flowable {
public:
    explicit KeepTogether(std::vector<FlowablePtr> content) : content_(std::move(content)) {}
    double wrap(const TextMeasurer& measurer, double avail_width) override;
    double width() const override { return width_; }
    void draw(DrawTarget& target, double x, double top) override;
    double space_before() const override;
    double space_after() const override;
    const std::vector<FlowablePtr>& content() const { return content_; }

private:
    std::vector<FlowablePtr> content_;
    double width_ = 0;
};

// ---- tables ------------------------------------------------------------------

// A cell: a literal text (lines split at '\n', never wrapped) or flowables.
struct Cell {
    Cell() = default;
    Cell(std::string t) : text(std::move(t)) {}                   // NOLINT: implicit, rows read as lists
    Cell(const char* t) : text(t) {}                              // NOLINT
    Cell(FlowablePtr f) : flowables{std::move(f)}, is_text(false) {}  // NOLINT
    Cell(std::vector<FlowablePtr> fs) : flowables(std::move(fs)), is_text(false) {}  // NOLINT
    std::string text;
    std::vector<FlowablePtr> flowables;
    bool is_text = true;
};

// One style command over the cells (c0, r0) to (c1, r1), both inclusive; a
// negative index counts from the end (-1 is the last column or row).
struct TableStyleCommand {
    enum Op {
        TopPadding, BottomPadding, LeftPadding, RightPadding, Padding,  // number
        VAlignOp,                                                        // valign
        AlignOp,                                                         // align
        Background, TextColor,                                           // color
        Font,                                                            // font name, number = size (0 keeps), number2 = leading (0: 1.2 x size)
        FontSize,                                                        // number
        Leading,                                                         // number
        LineBelow, LineAbove, LineBefore, LineAfter, Box, Grid, InnerGrid,  // number = width, color
        Span,
    };
    Op op = Padding;
    int c0 = 0, r0 = 0, c1 = -1, r1 = -1;
    double number = 0;
    double number2 = 0;
    Color color;
    std::string font;
    Align align = Align::Left;
    VAlign valign = VAlign::Middle;

    static TableStyleCommand padding(Op which, int c0, int r0, int c1, int r1, double points);
    static TableStyleCommand valign_cmd(int c0, int r0, int c1, int r1, VAlign v);
    static TableStyleCommand align_cmd(int c0, int r0, int c1, int r1, Align a);
    static TableStyleCommand colour(Op which, int c0, int r0, int c1, int r1, Color c);
    static TableStyleCommand font_cmd(int c0, int r0, int c1, int r1, std::string name, double size = 0,
                                      double leading = 0);
    static TableStyleCommand number_cmd(Op which, int c0, int r0, int c1, int r1, double value);
    static TableStyleCommand line(Op which, int c0, int r0, int c1, int r1, double width, Color c);
    static TableStyleCommand span(int c0, int r0, int c1, int r1);
};

struct RoundedOutline {
    double radius = 4;
    double width = 0.8;
    Color color;
};

class Table : public Flowable {
public:
    Table(std::vector<std::vector<Cell>> rows, std::vector<double> col_widths, int repeat_rows = 0);

    void set_style(std::vector<TableStyleCommand> commands);
    void add_style(const std::vector<TableStyleCommand>& commands);
    void set_h_align(Align a) { h_align_ = a; }
    void set_rounded_outline(RoundedOutline outline) { outline_ = outline; }

    double wrap(const TextMeasurer& measurer, double avail_width) override;
    double width() const override { return total_width_; }
    void draw(DrawTarget& target, double x, double top) override;
    Align h_align() const override { return h_align_; }

    int row_count() const { return static_cast<int>(rows_.size()); }
    int col_count() const { return static_cast<int>(col_widths_.size()); }
    int repeat_rows() const { return repeat_rows_; }
    const std::vector<TableStyleCommand>& commands() const { return commands_; }
    const std::vector<std::vector<Cell>>& rows() const { return rows_; }
    // After wrap(): the height of each row.
    const std::vector<double>& row_heights() const { return row_heights_; }

    // A piece of this table for one page: repeated header rows then rows [first, last).
    void draw_rows(DrawTarget& target, double x, double top, int first, int last, bool with_header);
    // The height of that piece.
    double rows_height(int first, int last, bool with_header) const;

    struct CellStyle {
        double top = 3, bottom = 3, left = 6, right = 6;
        Align align = Align::Left;
        VAlign valign = VAlign::Bottom;
        std::optional<Color> background;
        Color text_color;
        std::string font = "Helvetica";
        double size = 10;
        double leading = 12;
    };
    const CellStyle& cell_style(int col, int row) const { return styles_[std::size_t(row) * col_widths_.size() + col]; }

private:
    struct SpanInfo {
        int c0, r0, c1, r1;
    };
    struct RuleInfo {
        TableStyleCommand::Op op;
        int c0, r0, c1, r1;
        double width;
        Color color;
    };
    void resolve_styles();
    // -1 when the cell is free; else the span index.
    int span_at(int col, int row) const { return span_of_[std::size_t(row) * col_widths_.size() + col]; }
    double cell_content_height(int col, int row, double inner_width);

    std::vector<std::vector<Cell>> rows_;
    std::vector<double> col_widths_;
    std::vector<double> col_x_;
    int repeat_rows_;
    std::vector<TableStyleCommand> commands_;
    Align h_align_ = Align::Center;
    std::optional<RoundedOutline> outline_;

    std::vector<CellStyle> styles_;
    std::vector<int> span_of_;
    std::vector<SpanInfo> spans_;
    std::vector<RuleInfo> rules_;
    std::vector<double> row_heights_;
    std::vector<double> content_heights_;  // per cell, of its content
    double total_width_ = 0;
    bool styles_ready_ = false;
};

// ---- documents ---------------------------------------------------------------

struct PageSetup {
    double width = 792, height = 612;
    double margin_left = 0.75 * CM, margin_right = 0.75 * CM;
    double margin_top = 0.8 * CM, margin_bottom = 1.2 * CM;
};

// Frame padding inside the margins, as in the usual page templates.
constexpr double FRAME_PADDING = 6;

// Lays `story` out page by page; every finished page goes to `on_page` in order.
// At least one page is produced.
void layout_story(std::vector<FlowablePtr> story, const PageSetup& setup, const TextMeasurer& measurer,
                  const std::function<void(PageDisplayList&&)>& on_page);

// ---- text helpers shared with the painter -----------------------------------------

// The Windows-1252 byte of a code point, or -1 when WinAnsi has none.
int winansi_byte(char32_t code_point) noexcept;

}  // namespace fiscora::reports
