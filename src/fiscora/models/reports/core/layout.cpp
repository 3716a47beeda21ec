/*
 * Turns flowables into pages of positioned drawing operations. layout_story() takes the flowables
 * from a queue, measures each with wrap(), starts a new page when the room runs out and lets it
 * draw into the current operation list. Drawing uses the lines, column positions and row heights
 * that wrap() stored, so measuring must come first. Paragraphs break styled runs into lines;
 * tables first resolve their style commands into per-cell styles, spans and rules, and can then be
 * drawn in pieces with repeated header rows. Coordinates are in points with y growing upwards, so
 * moving down the page means subtracting.
 */
#include "fiscora/models/reports/core/layout.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "fiscora/utils/text_utils.h"

namespace fiscora::reports {

using namespace text_utils;

namespace {

// Tolerance for sums of doubles, so that content which exactly fills the room is not pushed out by
// rounding.
constexpr double EPS = 1e-6;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad colour digit");
}

// U+00A0 is deliberately not in this list: it is kept as an ordinary glyph that is neither merged,
// trimmed nor used as a break.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

Color Color::hex(std::string_view text) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6) throw std::invalid_argument("colour needs six hex digits");
    // Each pair of digits is scaled to the range 0 to 1: "7F" is 7 x 16 + 15 = 127, and 127 / 255
    // is about 0.498.
    auto part = [&](int i) { return (hex_digit(text[i]) * 16 + hex_digit(text[i + 1])) / 255.0; };
    return Color{part(0), part(2), part(4)};
}

// An unknown name throws, so this doubles as the check that a style uses a font the painter has.
FontWeight font_weight_of(std::string_view font_name) {
    if (font_name == "Helvetica") return FontWeight::Regular;
    if (font_name == "Helvetica-Bold") return FontWeight::Bold;
    throw std::invalid_argument("unknown font: " + std::string(font_name));
}

// Returns -1 when the character needs the fallback font. That includes U+0080 to U+009F and
// control characters other than tab, newline and carriage return; the bytes 0x80 to 0x9F are
// reached only through the table below.
int winansi_byte(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? int(c) : -1;
    if (c >= 0xA0 && c <= 0xFF) return int(c);
    switch (c) {
        case 0x20AC: return 0x80;
        case 0x201A: return 0x82;
        case 0x0192: return 0x83;
        case 0x201E: return 0x84;
        case 0x2026: return 0x85;
        case 0x2020: return 0x86;
        case 0x2021: return 0x87;
        case 0x02C6: return 0x88;
        case 0x2030: return 0x89;
        case 0x0160: return 0x8A;
        case 0x2039: return 0x8B;
        case 0x0152: return 0x8C;
        case 0x017D: return 0x8E;
        case 0x2018: return 0x91;
        case 0x2019: return 0x92;
        case 0x201C: return 0x93;
        case 0x201D: return 0x94;
        case 0x2022: return 0x95;
        case 0x2013: return 0x96;
        case 0x2014: return 0x97;
        case 0x02DC: return 0x98;
        case 0x2122: return 0x99;
        case 0x0161: return 0x9A;
        case 0x203A: return 0x9B;
        case 0x0153: return 0x9C;
        case 0x017E: return 0x9E;
        case 0x0178: return 0x9F;
        default: return -1;
    }
}

// ---- paragraphs ----------------------------------------------------------------

namespace {

// The unit of line breaking. Each glyph carries its own weight and colour, so a line may break
// inside a run and still keep its styling.
struct Glyph {
    std::string text;  // one character (a blank is " ")
    FontWeight weight;
    Color color;
    double width = 0;
    bool blank = false;
    bool line_break = false;
};

// Flattens the runs into one sequence, with a run's own weight and colour taking precedence over
// the style's. A forced break becomes a glyph without width.
std::vector<Glyph> glyphs_of(const std::vector<Run>& runs, const ParagraphStyle& style,
                             const TextMeasurer& measurer) {
    std::vector<Glyph> out;
    const FontWeight base = font_weight_of(style.font_name);
    for (const Run& run : runs) {
        if (run.line_break) {
            out.push_back(Glyph{{}, base, style.text_color, 0, false, true});
            continue;
        }
        const FontWeight w = run.weight.value_or(base);
        const Color c = run.color.value_or(style.text_color);
        std::size_t i = 0;
        while (i < run.text.size()) {
            const std::size_t start = i;
            auto cp = decode_utf8(run.text, i);
            if (!cp) throw std::invalid_argument("text is not valid UTF-8");
            if (is_blank(*cp)) {
                // The test looks at the output so far, so blanks also merge across two runs, and
                // the first one's weight and width count. A blank after a forced break is kept
                // here and dropped by break_lines().
                if (!out.empty() && out.back().blank) continue;  // runs of blanks print as one
                out.push_back(Glyph{" ", w, c, measurer.width(" ", w, style.font_size), true, false});
                continue;
            }
            std::string ch(run.text.substr(start, i - start));
            const double width = measurer.width(ch, w, style.font_size);
            out.push_back(Glyph{std::move(ch), w, c, width, false, false});
        }
    }
    return out;
}

// Lines as glyph index ranges [first, second).
std::vector<std::pair<std::size_t, std::size_t>> break_lines(const std::vector<Glyph>& g, double avail,
                                                             WrapMode mode) {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    const std::size_t n = g.size();
    if (mode == WrapMode::Words) {
        // Words mode: [ls, le) is the line being filled and lw its width. `open` tells whether it
        // holds a word yet.
        std::size_t i = 0;
        bool open = false;
        std::size_t ls = 0, le = 0;
        double lw = 0;
        bool pending_break = false;
        while (i < n) {
            if (g[i].line_break) {
                // A break with no open line adds an empty range, so two breaks in a row leave a
                // blank line.
                lines.emplace_back(ls, open ? le : ls);
                open = false;
                pending_break = true;
                ++i;
                continue;
            }
            if (g[i].blank) {
                ++i;
                continue;
            }
            const std::size_t ws = i;
            double ww = 0;
            while (i < n && !g[i].blank && !g[i].line_break) ww += g[i++].width;
            // The blank before a word counts only if the word joins the line. With 50 points
            // available, a line of 30, a blank of 3 and a word of 15 give 48 and fit; another
            // blank and a word of 10 would give 61 and start a new line.
            const double sw = (ws > 0 && g[ws - 1].blank) ? g[ws - 1].width : 0;
            if (!open) {
                // The first word is taken without a width test, so a word wider than the line gets
                // a line of its own and sticks out.
                ls = ws, le = i, lw = ww, open = true;
            } else if (lw + sw + ww <= avail + EPS) {
                le = i, lw += sw + ww;
            } else {
                lines.emplace_back(ls, le);
                ls = ws, le = i, lw = ww;
            }
            pending_break = false;
        }
        // A trailing break still yields a last, empty line, because pending_break is cleared only
        // by a following word. Text with neither words nor breaks yields no line at all.
        if (open) lines.emplace_back(ls, le);
        else if (pending_break) lines.emplace_back(n, n);
        return lines;
    }
    // Anywhere: fill character by character; on overflow break at the last blank
    // in the line's second half, else before the character that does not fit.
    std::size_t ls = 0;
    bool open = false;
    double lw = 0;
    auto close_line = [&](std::size_t end) {
        std::size_t e = end;
        while (e > ls && g[e - 1].blank) --e;
        lines.emplace_back(ls, e);
        open = false;
        lw = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (g[i].line_break) {
            if (open) close_line(i);
            else lines.emplace_back(i, i);
            continue;
        }
        if (!open) {
            // Blanks at the start of a line are dropped and do not count towards its width.
            if (g[i].blank) continue;
            ls = i, lw = g[i].width, open = true;
            continue;
        }
        if (lw + g[i].width <= avail + EPS) {
            lw += g[i].width;
            continue;
        }
        // A blank that does not fit just ends the line; it is not carried to the next one.
        if (g[i].blank) {
            close_line(i);
            continue;
        }
        // Last blank whose left edge lies in the second half of the line.
        std::size_t cut = i;
        double x = 0;
        // Later matches overwrite earlier ones, so the last suitable blank wins. With 100 points,
        // glyphs of 10 and blanks at indexes 3 and 7, glyph 10 overflows and the line is cut at 7;
        // with the blank at 3 alone it is cut at 10, before the glyph that did not fit.
        std::size_t best = i;
        for (std::size_t k = ls; k < i; ++k) {
            if (g[k].blank && x >= avail / 2) best = k;
            x += g[k].width;
        }
        if (best < i) cut = best;
        close_line(cut);
        std::size_t next = cut;
        while (next < i && g[next].blank) ++next;
        // The glyphs between the cut and the current one move to the new line, so its width is
        // summed again. In the example above, glyphs 8 to 10 give 30.
        ls = next;
        lw = 0;
        for (std::size_t k = next; k <= i; ++k) lw += g[k].width;
        open = true;
    }
    if (open) close_line(n);
    return lines;
}

}  // namespace

Paragraph::Paragraph(std::vector<Run> runs, ParagraphStyle style) : runs_(std::move(runs)), style_(std::move(style)) {}

Paragraph::Paragraph(std::string text, ParagraphStyle style) : style_(std::move(style)) {
    runs_.push_back(Run::plain(std::move(text)));
}

double Paragraph::wrap(const TextMeasurer& measurer, double avail_width) {
    // Lines are kept as long as the width stays the same. The measurer is not part of the test, so
    // one paragraph must be measured with the same measurer throughout.
    if (wrapped_at_ != avail_width) {
        lines_.clear();
        const auto glyphs = glyphs_of(runs_, style_, measurer);
        for (const auto& [s, e] : break_lines(glyphs, avail_width, style_.wrap)) {
            Line line;
            std::size_t end = e;
            while (end > s && glyphs[end - 1].blank) --end;
            for (std::size_t k = s; k < end; ++k) {
                const Glyph& gl = glyphs[k];
                // Neighbouring glyphs of one weight and colour merge into a single piece, which
                // becomes a single text operation. The piece's offset is the line width reached
                // before it.
                if (!line.pieces.empty() && line.pieces.back().weight == gl.weight &&
                    line.pieces.back().color == gl.color) {
                    line.pieces.back().text += gl.text;
                } else {
                    line.pieces.push_back(Piece{line.width, gl.text, gl.weight, gl.color});
                }
                line.width += gl.width;
            }
            lines_.push_back(std::move(line));
        }
        width_ = avail_width;
        wrapped_at_ = avail_width;
    }
    // The space before and after is left out; the containers add it between neighbours.
    return double(lines_.size()) * style_.leading;
}

std::vector<std::string> Paragraph::line_texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines_) {
        std::string t;
        for (const Piece& p : l.pieces) t += p.text;
        out.push_back(std::move(t));
    }
    return out;
}

// Uses the lines and width of the last wrap(), which must have run before. The first baseline lies
// one font size below the top: with size 10, leading 12 and top 700 the baselines are 690, 678 and
// so on.
void Paragraph::draw(DrawTarget& target, double x, double top) {
    double baseline = top - style_.font_size;
    for (const Line& line : lines_) {
        double offset = 0;
        // For a line wider than the paragraph the offset turns negative, so a centred line sticks
        // out equally on both sides.
        if (style_.alignment == Align::Center) offset = (width_ - line.width) / 2;
        else if (style_.alignment == Align::Right) offset = width_ - line.width;
        for (const Piece& p : line.pieces) {
            target.ops->push_back(TextOp{x + offset + p.dx, baseline, p.weight, style_.font_size, p.color, p.text});
        }
        baseline -= style_.leading;
    }
}

// ---- keep-together -------------------------------------------------------------

double KeepTogether::wrap(const TextMeasurer& measurer, double avail_width) {
    // Between two neighbours the larger of the two spaces counts, not their sum: 10 after and 4
    // before give 10. The outer spaces are reported through space_before() and space_after()
    // instead.
    double h = 0;
    width_ = 0;
    const Flowable* prev = nullptr;
    for (const auto& f : content_) {
        if (prev) h += std::max(prev->space_after(), f->space_before());
        h += f->wrap(measurer, avail_width);
        width_ = std::max(width_, f->width());
        prev = f.get();
    }
    return h;
}

void KeepTogether::draw(DrawTarget& target, double x, double top) {
    const Flowable* prev = nullptr;
    for (const auto& f : content_) {
        if (prev) top -= std::max(prev->space_after(), f->space_before());
        // Children are measured again at the widest child's width, both to set up their lines and
        // to know how far to move down. layout_story() unpacks these blocks itself, so this path
        // serves blocks inside table cells.
        const double h = f->wrap(*target.measurer, width_);
        f->draw(target, x, top);
        top -= h;
        prev = f.get();
    }
}

double KeepTogether::space_before() const { return content_.empty() ? 0 : content_.front()->space_before(); }
double KeepTogether::space_after() const { return content_.empty() ? 0 : content_.back()->space_after(); }

// ---- tables --------------------------------------------------------------------

TableStyleCommand TableStyleCommand::padding(Op which, int c0, int r0, int c1, int r1, double points) {
    // Ranges are inclusive and may be negative, counting from the last column or row. They stay as
    // given until resolve_styles(), since a command does not know the size of its table.
    TableStyleCommand c;
    c.op = which, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.number = points;
    return c;
}
TableStyleCommand TableStyleCommand::valign_cmd(int c0, int r0, int c1, int r1, VAlign v) {
    TableStyleCommand c;
    c.op = VAlignOp, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.valign = v;
    return c;
}
TableStyleCommand TableStyleCommand::align_cmd(int c0, int r0, int c1, int r1, Align a) {
    TableStyleCommand c;
    c.op = AlignOp, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.align = a;
    return c;
}
TableStyleCommand TableStyleCommand::colour(Op which, int c0, int r0, int c1, int r1, Color col) {
    TableStyleCommand c;
    c.op = which, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.color = col;
    return c;
}
TableStyleCommand TableStyleCommand::font_cmd(int c0, int r0, int c1, int r1, std::string name, double size,
                                              double leading) {
    TableStyleCommand c;
    c.op = Font, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.font = std::move(name), c.number = size,
    c.number2 = leading;
    // This makes an unknown font fail when the command is built, not later while a page is being
    // drawn.
    font_weight_of(c.font);  // only the standard fonts
    return c;
}
TableStyleCommand TableStyleCommand::number_cmd(Op which, int c0, int r0, int c1, int r1, double value) {
    TableStyleCommand c;
    c.op = which, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.number = value;
    return c;
}
TableStyleCommand TableStyleCommand::line(Op which, int c0, int r0, int c1, int r1, double width, Color col) {
    TableStyleCommand c;
    c.op = which, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1, c.number = width, c.color = col;
    return c;
}
TableStyleCommand TableStyleCommand::span(int c0, int r0, int c1, int r1) {
    TableStyleCommand c;
    c.op = Span, c.c0 = c0, c.r0 = r0, c.c1 = c1, c.r1 = r1;
    return c;
}

Table::Table(std::vector<std::vector<Cell>> rows, std::vector<double> col_widths, int repeat_rows)
    : rows_(std::move(rows)), col_widths_(std::move(col_widths)), repeat_rows_(repeat_rows) {
    if (col_widths_.empty()) throw std::invalid_argument("a table needs at least one column");
    // Short rows are filled with default cells, so that every [row][column] access within the
    // column count is valid. Longer rows are refused because their extra cells would have no
    // width.
    for (auto& row : rows_) {
        if (row.size() > col_widths_.size()) throw std::invalid_argument("a table row has more cells than columns");
        row.resize(col_widths_.size());
    }
    // Keeps the header row count within the rows that exist, because rows_height() and draw_rows()
    // index by it unchecked.
    repeat_rows_ = std::clamp(repeat_rows_, 0, int(rows_.size()));
}

void Table::set_style(std::vector<TableStyleCommand> commands) {
    commands_ = std::move(commands);
    // Clearing the flag makes the next wrap() resolve the styles and compute the row heights
    // again.
    styles_ready_ = false;
}

void Table::add_style(const std::vector<TableStyleCommand>& commands) {
    commands_.insert(commands_.end(), commands.begin(), commands.end());
    styles_ready_ = false;
}

// Rebuilds everything from the command list, in order, so a later command overrides an earlier one
// on the cells they share. Cell tables are stored row by row, at index r * nc + c.
void Table::resolve_styles() {
    const int nr = row_count(), nc = col_count();
    styles_.assign(std::size_t(nr) * nc, CellStyle{});
    span_of_.assign(std::size_t(nr) * nc, -1);
    spans_.clear();
    rules_.clear();
    for (const TableStyleCommand& cmd : commands_) {
        // -1 means the last column or row: with 14 columns it becomes 13. The result is then
        // clamped to the table, and a range lying wholly outside it is skipped.
        int c0 = cmd.c0 < 0 ? cmd.c0 + nc : cmd.c0, c1 = cmd.c1 < 0 ? cmd.c1 + nc : cmd.c1;
        int r0 = cmd.r0 < 0 ? cmd.r0 + nr : cmd.r0, r1 = cmd.r1 < 0 ? cmd.r1 + nr : cmd.r1;
        c0 = std::max(c0, 0), r0 = std::max(r0, 0);
        c1 = std::min(c1, nc - 1), r1 = std::min(r1, nr - 1);
        if (c0 > c1 || r0 > r1) continue;
        using Op = TableStyleCommand::Op;
        switch (cmd.op) {
            case Op::Span: {
                // A span of one cell changes nothing, so it is not recorded.
                if (c0 == c1 && r0 == r1) break;
                const int index = int(spans_.size());
                spans_.push_back(SpanInfo{c0, r0, c1, r1});
                for (int r = r0; r <= r1; ++r)
                    for (int c = c0; c <= c1; ++c) span_of_[std::size_t(r) * nc + c] = index;
                break;
            }
            case Op::LineBelow: case Op::LineAbove: case Op::LineBefore: case Op::LineAfter:
            case Op::Box: case Op::Grid: case Op::InnerGrid:
                // Rules are stored rather than applied to cells, because draw_rows() draws them in
                // command order over the finished contents.
                rules_.push_back(RuleInfo{cmd.op, c0, r0, c1, r1, cmd.number, cmd.color});
                break;
            default:
                for (int r = r0; r <= r1; ++r) {
                    for (int c = c0; c <= c1; ++c) {
                        CellStyle& s = styles_[std::size_t(r) * nc + c];
                        switch (cmd.op) {
                            case Op::TopPadding: s.top = cmd.number; break;
                            case Op::BottomPadding: s.bottom = cmd.number; break;
                            case Op::LeftPadding: s.left = cmd.number; break;
                            case Op::RightPadding: s.right = cmd.number; break;
                            case Op::Padding: s.top = s.bottom = s.left = s.right = cmd.number; break;
                            case Op::VAlignOp: s.valign = cmd.valign; break;
                            case Op::AlignOp: s.align = cmd.align; break;
                            case Op::Background: s.background = cmd.color; break;
                            case Op::TextColor: s.text_color = cmd.color; break;
                            case Op::Font:
                                s.font = cmd.font;
                                // Without a positive size only the font changes. With one, the
                                // leading is replaced as well: size 10 without its own leading
                                // gives 12.
                                if (cmd.number > 0) {
                                    s.size = cmd.number;
                                    s.leading = cmd.number2 > 0 ? cmd.number2 : 1.2 * cmd.number;
                                }
                                break;
                            case Op::FontSize: s.size = cmd.number; break;
                            case Op::Leading: s.leading = cmd.number; break;
                            default: break;
                        }
                    }
                }
        }
    }
    styles_ready_ = true;
}

double Table::cell_content_height(int col, int row, double inner_width) {
    const Cell& cell = rows_[row][col];
    const CellStyle& s = cell_style(col, row);
    if (cell.is_text) {
        // An empty cell keeps one line of its leading (12 pt unless a font command set it).
        const auto lines = 1 + std::count(cell.text.begin(), cell.text.end(), '\n');
        return double(lines) * s.leading;
    }
    (void)inner_width;
    return 0;  // flowable cells are measured by wrap()
}

double Table::wrap(const TextMeasurer& measurer, double /*avail_width*/) {
    // The heights are kept until a style changes, so layout_story() can call wrap() again for each
    // continued piece at no cost. The available width plays no part, since the column widths are
    // fixed.
    if (styles_ready_ && !row_heights_.empty()) return rows_height(0, row_count(), false);
    if (!styles_ready_) resolve_styles();
    const int nr = row_count(), nc = col_count();
    col_x_.assign(nc + 1, 0);
    // Running sum of the column edges: widths 100 and 50 give 0, 100 and 150, so column c lies
    // between col_x_[c] and col_x_[c + 1].
    for (int c = 0; c < nc; ++c) col_x_[c + 1] = col_x_[c] + col_widths_[c];
    total_width_ = col_x_[nc];
    row_heights_.assign(nr, 0);
    content_heights_.assign(std::size_t(nr) * nc, 0);
    std::vector<std::pair<int, double>> tall_spans;  // span index, height it needs
    for (int r = 0; r < nr; ++r) {
        for (int c = 0; c < nc; ++c) {
            const int sp = span_at(c, r);
            int c1 = c, r1 = r;
            if (sp >= 0) {
                // Only the top left cell of a span holds content; the cells it covers are skipped
                // here and in draw_rows().
                if (spans_[sp].c0 != c || spans_[sp].r0 != r) continue;
                c1 = spans_[sp].c1, r1 = spans_[sp].r1;
            }
            const CellStyle& s = cell_style(c, r);
            // For a span, c1 is its last column, so the content gets the joint width less the
            // padding of the first cell.
            const double inner = col_x_[c1 + 1] - col_x_[c] - s.left - s.right;
            const Cell& cell = rows_[r][c];
            double h = 0;
            if (cell.is_text) {
                h = cell_content_height(c, r, inner);
            } else if (cell.flowables.empty()) {
                // A flowable cell without content still keeps 12 points of height.
                h = 12;
            } else {
                const Flowable* prev = nullptr;
                for (const auto& f : cell.flowables) {
                    if (prev) h += std::max(prev->space_after(), f->space_before());
                    h += f->wrap(measurer, inner);
                    prev = f.get();
                }
            }
            // Kept without padding, as draw_rows() needs the bare height to align content
            // vertically.
            content_heights_[std::size_t(r) * nc + c] = h;
            const double need = h + s.top + s.bottom;
            // A cell that covers several rows cannot be charged to one of them yet, so it waits
            // until the single-row heights are known.
            if (r1 == r) row_heights_[r] = std::max(row_heights_[r], need);
            else tall_spans.emplace_back(sp, need);
        }
    }
    for (const auto& [sp, need] : tall_spans) {
        double have = 0;
        for (int r = spans_[sp].r0; r <= spans_[sp].r1; ++r) have += row_heights_[r];
        // The last row takes the whole shortfall: two rows of 12 under a span that needs 40 become
        // 12 and 28.
        if (need > have) row_heights_[spans_[sp].r1] += need - have;
    }
    return rows_height(0, nr, false);
}

// Covers rows `first` up to but not including `last`. With first equal to last and with_header
// set, it gives the height of the repeated rows alone.
double Table::rows_height(int first, int last, bool with_header) const {
    double h = 0;
    if (with_header)
        for (int r = 0; r < repeat_rows_; ++r) h += row_heights_[r];
    for (int r = first; r < last; ++r) h += row_heights_[r];
    return h;
}

void Table::draw(DrawTarget& target, double x, double top) {
    if (!styles_ready_ || row_heights_.empty()) wrap(*target.measurer, total_width_);
    draw_rows(target, x, top, 0, row_count(), false);
}

// Draws one page's share of the table, rows [first, last), after the repeated header rows if
// asked. It relies on wrap() having run. The order is backgrounds, contents, rules, outline, so
// that fills do not hide text or lines.
void Table::draw_rows(DrawTarget& target, double x, double top, int first, int last, bool with_header) {
    const int nc = col_count();
    const int header = with_header ? repeat_rows_ : 0;
    // Rows on this piece, top to bottom, with the top edge of each.
    std::vector<int> shown;
    shown.reserve(std::size_t(header + last - first));
    for (int r = 0; r < header; ++r) shown.push_back(r);
    for (int r = first; r < last; ++r) shown.push_back(r);
    // One more entry than rows, so tops[p + 1] is the bottom edge of the row at position p, also
    // for the last one.
    std::vector<double> tops(shown.size() + 1);
    double y = top;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        tops[i] = y;
        y -= row_heights_[shown[i]];
    }
    tops[shown.size()] = y;
    const double bottom = y;
    // Maps a table row to its place on this piece, or -1 if it is not there. With 2 header rows
    // and rows 10 to 14 shown, row 1 is at 1, row 12 at 4, and row 5 gives -1.
    auto position = [&](int r) -> int {
        if (r < header) return r;
        if (r >= first && r < last) return header + (r - first);
        return -1;
    };
    auto& ops = *target.ops;

    // Extent of a cell (or its span) on this piece: x0, x1, top, bottom.
    struct Box {
        double x0, x1, t, b;
    };
    auto extent = [&](int c, int r, int& c1, int& r1) {
        c1 = c, r1 = r;
        const int sp = span_at(c, r);
        if (sp >= 0) c1 = spans_[sp].c1, r1 = spans_[sp].r1;
        const int p0 = position(r);
        // If a page break cuts a span, p1 ends at its last row on this piece, so the box does not
        // reach beyond it.
        int p1 = p0;
        for (int rr = r; rr <= r1; ++rr)
            if (int p = position(rr); p >= 0) p1 = p;
        return Box{x + col_x_[c], x + col_x_[c1 + 1], tops[p0], tops[p1 + 1]};
    };

    // Backgrounds, merged along a row.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const int r = shown[i];
        std::optional<RectOp> open;
        for (int c = 0; c < nc; ++c) {
            const int sp = span_at(c, r);
            if (sp >= 0 && (spans_[sp].c0 != c || spans_[sp].r0 != r)) continue;
            const CellStyle& s = cell_style(c, r);
            if (!s.background) {
                if (open) ops.push_back(*open), open.reset();
                continue;
            }
            int c1, r1;
            const Box b = extent(c, r, c1, r1);
            // Equal neighbours grow into one rectangle. The position test is needed because cells
            // covered by a span are skipped without closing the open rectangle, so the next cell
            // may not touch it.
            if (open && r1 == r && open->fill == *s.background && std::abs(open->x + open->w - b.x0) < EPS &&
                std::abs(open->y - b.b) < EPS && std::abs(open->h - (b.t - b.b)) < EPS) {
                open->w = b.x1 - open->x;
            } else {
                if (open) ops.push_back(*open);
                open = RectOp{b.x0, b.b, b.x1 - b.x0, b.t - b.b, *s.background};
            }
        }
        if (open) ops.push_back(*open);
    }

    // Contents.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const int r = shown[i];
        for (int c = 0; c < nc; ++c) {
            const int sp = span_at(c, r);
            if (sp >= 0 && (spans_[sp].c0 != c || spans_[sp].r0 != r)) continue;
            const Cell& cell = rows_[r][c];
            if (cell.is_text && cell.text.empty()) continue;
            const CellStyle& s = cell_style(c, r);
            int c1, r1;
            const Box b = extent(c, r, c1, r1);
            const double inner_w = b.x1 - b.x0 - s.left - s.right;
            const double inner_h = b.t - b.b - s.top - s.bottom;
            const double content_h = content_heights_[std::size_t(r) * nc + c];
            // Top alignment is the default. For Middle, with a cell bottom at 100, paddings of 3,
            // an inner height of 24 and content of 12, the block starts at 100 + 3 + 18 = 121 and
            // leaves 6 points above and below.
            double block_top = b.t - s.top;
            if (s.valign == VAlign::Bottom) block_top = b.b + s.bottom + content_h;
            else if (s.valign == VAlign::Middle) block_top = b.b + s.bottom + (inner_h + content_h) / 2;
            if (cell.is_text) {
                const FontWeight w = font_weight_of(s.font);
                std::size_t start = 0;
                int line_no = 0;
                // `<=` lets an empty last line after a final newline count, matching
                // cell_content_height(). Cell text breaks only at newlines and is not wrapped to
                // the column.
                while (start <= cell.text.size()) {
                    std::size_t end = cell.text.find('\n', start);
                    if (end == std::string::npos) end = cell.text.size();
                    std::string line = cell.text.substr(start, end - start);
                    // Centres a letter height of 0.72 times the size within the line. With leading
                    // 12 and size 10 the first baseline is 12 - 2.4 = 9.6 points below the block's
                    // top.
                    const double baseline = block_top - (line_no + 1) * s.leading + (s.leading - 0.72 * s.size) / 2;
                    if (!line.empty()) {
                        double tx = b.x0 + s.left;
                        if (s.align != Align::Left) {
                            const double tw = target.measurer->width(line, w, s.size);
                            tx = s.align == Align::Right ? b.x1 - s.right - tw : b.x0 + s.left + (inner_w - tw) / 2;
                        }
                        ops.push_back(TextOp{tx, baseline, w, s.size, s.text_color, std::move(line)});
                    }
                    ++line_no;
                    start = end + 1;
                }
            } else {
                const Flowable* prev = nullptr;
                double ft = block_top;
                for (const auto& f : cell.flowables) {
                    if (prev) ft -= std::max(prev->space_after(), f->space_before());
                    // Measuring again at the cell's width prepares the flowable for draw(), and
                    // must come before width() is read for the alignment.
                    const double fh = f->wrap(*target.measurer, inner_w);
                    double fx = b.x0 + s.left;
                    if (f->h_align() == Align::Center) fx += (inner_w - f->width()) / 2;
                    else if (f->h_align() == Align::Right) fx += inner_w - f->width();
                    f->draw(target, fx, ft);
                    ft -= fh;
                    prev = f.get();
                }
            }
        }
    }

    // Rules, in command order; a rule stops where a span covers both sides of it.
    auto in_one_span = [&](int ca, int ra, int cb, int rb) {
        // Two cells count as one only if they share the same span index; cells without a span (-1)
        // never do.
        const int a = span_at(ca, ra);
        return a >= 0 && a == span_at(cb, rb);
    };
    const int nr = row_count();
    // Draws the edge above or below row r, and nothing if the row is not on this piece. Adjacent
    // columns extend one line, and a blocked column ends it, so one rule may leave several lines.
    auto horizontal = [&](const RuleInfo& rule, int r, bool below) {
        const int p = position(r);
        if (p < 0) return;
        const double yy = below ? tops[p + 1] : tops[p];
        const int other = below ? r + 1 : r - 1;
        std::optional<LineOp> open;
        for (int c = rule.c0; c <= rule.c1; ++c) {
            // At the outer edge of the table there is no neighbour, so a span cannot block the
            // line there.
            const bool blocked = other >= 0 && other < nr && in_one_span(c, r, c, other);
            if (blocked) {
                if (open) ops.push_back(*open), open.reset();
                continue;
            }
            if (open) open->x2 = x + col_x_[c + 1];
            else open = LineOp{x + col_x_[c], yy, x + col_x_[c + 1], yy, rule.width, rule.color};
        }
        if (open) ops.push_back(*open);
    };
    auto vertical = [&](const RuleInfo& rule, int c, bool after) {
        const double xx = x + (after ? col_x_[c + 1] : col_x_[c]);
        const int other = after ? c + 1 : c - 1;
        std::optional<LineOp> open;
        for (int r = rule.r0; r <= rule.r1; ++r) {
            const int p = position(r);
            // Rows that are not on this piece also interrupt the line. This keeps a line in the
            // header rows from running on into the rows of a later piece.
            const bool blocked = p < 0 || (other >= 0 && other < nc && in_one_span(c, r, other, r));
            if (blocked) {
                if (open) ops.push_back(*open), open.reset();
                continue;
            }
            if (open) open->y2 = tops[p + 1];
            else open = LineOp{xx, tops[p], xx, tops[p + 1], rule.width, rule.color};
        }
        if (open) ops.push_back(*open);
    };
    using Op = TableStyleCommand::Op;
    for (const RuleInfo& rule : rules_) {
        // Grid is the sum of the two others: the box around the range plus the inner lines between
        // its rows and columns.
        const bool box = rule.op == Op::Box || rule.op == Op::Grid;
        const bool inner = rule.op == Op::InnerGrid || rule.op == Op::Grid;
        if (rule.op == Op::LineBelow)
            for (int r = rule.r0; r <= rule.r1; ++r) horizontal(rule, r, true);
        if (rule.op == Op::LineAbove)
            for (int r = rule.r0; r <= rule.r1; ++r) horizontal(rule, r, false);
        if (rule.op == Op::LineBefore)
            for (int c = rule.c0; c <= rule.c1; ++c) vertical(rule, c, false);
        if (rule.op == Op::LineAfter)
            for (int c = rule.c0; c <= rule.c1; ++c) vertical(rule, c, true);
        if (box) {
            horizontal(rule, rule.r0, false);
            horizontal(rule, rule.r1, true);
            vertical(rule, rule.c0, false);
            vertical(rule, rule.c1, true);
        }
        if (inner) {
            // Stops before the last row and column, whose outer edges belong to the box.
            for (int r = rule.r0; r < rule.r1; ++r) horizontal(rule, r, true);
            for (int c = rule.c0; c < rule.c1; ++c) vertical(rule, c, true);
        }
    }

    if (outline_) {
        // The radius is limited to half of the shorter side, or opposite corners would overlap: a
        // radius of 10 on a piece 12 points high becomes 6. The outline encloses this piece, not
        // the whole table.
        const double r = std::min(outline_->radius, std::min(total_width_, top - bottom) / 2);
        // Distance of each curve's control points from its end points; with this factor a cubic
        // curve comes very close to a quarter circle.
        const double k = 0.5523 * r;
        const double x0 = x, x1 = x + total_width_, y0 = bottom, y1 = top;
        PathOp path;
        path.width = outline_->width;
        path.color = outline_->color;
        path.close = true;
        using S = PathSegment;
        path.segments = {
            S{S::Move, x0 + r, y1},
            S{S::Line, x1 - r, y1},
            S{S::Curve, x1 - r + k, y1, x1, y1 - r + k, x1, y1 - r},
            S{S::Line, x1, y0 + r},
            S{S::Curve, x1, y0 + r - k, x1 - r + k, y0, x1 - r, y0},
            S{S::Line, x0 + r, y0},
            S{S::Curve, x0 + r - k, y0, x0, y0 + r - k, x0, y0 + r},
            S{S::Line, x0, y1 - r},
            S{S::Curve, x0, y1 - r + k, x0 + r - k, y1, x0 + r, y1},
        };
        ops.push_back(std::move(path));
    }
}

// ---- documents -----------------------------------------------------------------

namespace {

// An entry in the work queue of layout_story(). Unfinished work goes back to the front as a new
// entry, so these fields carry all that must survive a page break.
struct Pending {
    FlowablePtr flowable;
    int table_start = 0;  // a table continued from an earlier page
    bool grouped = false;  // already placed as part of a keep-together block
};

}  // namespace

void layout_story(std::vector<FlowablePtr> story, const PageSetup& setup, const TextMeasurer& measurer,
                  const std::function<void(PageDisplayList&&)>& on_page) {
    // The frame is the area inside the margins and the padding: x starts at fx, and y runs from
    // ftop down to fbottom.
    const double fx = setup.margin_left + FRAME_PADDING;
    const double fw = setup.width - setup.margin_left - setup.margin_right - 2 * FRAME_PADDING;
    const double ftop = setup.height - setup.margin_top - FRAME_PADDING;
    const double fbottom = setup.margin_bottom + FRAME_PADDING;
    if (fw <= 0 || ftop <= fbottom) throw std::invalid_argument("page margins leave no room");

    std::deque<Pending> queue;
    for (auto& f : story)
        if (f) queue.push_back(Pending{std::move(f), 0});

    std::vector<DisplayOp> ops;
    double y = ftop;
    // True while nothing has been placed on the page. It suppresses the gap before the first item
    // and prevents a second page change for content that no page can hold.
    bool at_top = true;
    double prev_after = 0;
    DrawTarget target{&ops, &measurer};

    int pages = 0;
    // Hands over the finished page and resets all per-page state together. The list is assigned
    // afresh because a moved-from vector has no guaranteed content.
    auto new_page = [&] {
        ++pages;
        on_page(PageDisplayList{setup.width, setup.height, std::move(ops)});
        ops = {};
        target.ops = &ops;
        y = ftop;
        at_top = true;
        prev_after = 0;
    };
    // Reads the flowable's width, so wrap() must have run first.
    auto x_for = [&](const Flowable& f) {
        if (f.h_align() == Align::Center) return fx + (fw - f.width()) / 2;
        if (f.h_align() == Align::Right) return fx + fw - f.width();
        return fx;
    };

    while (!queue.empty()) {
        Pending item = std::move(queue.front());
        queue.pop_front();
        FlowablePtr f = item.flowable;

        // Gathers a chain of flowables that want to stay with their successor, including the first
        // one that does not, into a temporary block. `grouped` excludes members already unpacked
        // from a block; otherwise the same chain would be formed again endlessly.
        if (item.table_start == 0 && !item.grouped && f->keep_with_next() && !queue.empty()) {
            std::vector<FlowablePtr> group{f};
            while (!queue.empty() && group.back()->keep_with_next() && queue.front().table_start == 0) {
                group.push_back(queue.front().flowable);
                queue.pop_front();
            }
            f = std::make_shared<KeepTogether>(std::move(group));
        }

        // The larger of the two neighbouring spaces applies: 10 after and 4 before leave 10. At
        // the top of a page there is none.
        const double gap = at_top ? 0 : std::max(prev_after, f->space_before());

        if (auto* kt = dynamic_cast<KeepTogether*>(f.get())) {
            const double h = kt->wrap(measurer, fw);
            // A new page is started only if the block fits on an empty one. A taller block would
            // be split anyway, so it simply starts here.
            if (!at_top && gap + h > y - fbottom + EPS && h <= ftop - fbottom + EPS) new_page();
            const auto& content = kt->content();
            // The members go back to the front of the queue in reverse, so they come out in their
            // original order and are placed by the normal rules below.
            for (auto it = content.rbegin(); it != content.rend(); ++it) queue.push_front(Pending{*it, 0, true});
            continue;
        }
        if (auto* sp = dynamic_cast<Spacer*>(f.get())) {
            const double room = y - fbottom;
            if (gap + sp->height() > room + EPS) {
                new_page();
                continue;  // a space that ends a page is not carried over
            }
            y -= gap + sp->height();
            // A spacer replaces the preceding item's space: that space was already used in `gap`
            // and must not count a second time.
            prev_after = 0;
            at_top = false;
            continue;
        }
        if (auto* table = dynamic_cast<Table*>(f.get())) {
            table->wrap(measurer, fw);
            const int nr = table->row_count();
            const int start = item.table_start;
            const bool with_header = start > 0;
            // The first piece must hold the header rows and at least one body row, so a header is
            // never left alone at the foot of a page. A continued piece needs just one more row.
            const int min_rows = start > 0 ? 1 : std::min(nr, table->repeat_rows() + 1);
            const double tgap = start > 0 ? 0 : gap;
            const double room = y - tgap - fbottom;
            // Repeated headers use up room first. With a header of 20, room of 100 and rows of 25,
            // a continued piece takes three rows (95), as a fourth would need 120.
            double h = with_header ? table->rows_height(0, 0, true) : 0;
            int end = start;
            const auto& heights = table->row_heights();
            while (end < nr && h + heights[end] <= room + EPS) h += heights[end++];
            if (end - start < min_rows && nr > 0) {
                // With too little room, the same piece is tried once more on a fresh page. There
                // at_top is true, so the branch below forces progress instead of asking for pages
                // forever.
                if (!at_top) {
                    new_page();
                    queue.push_front(Pending{f, start});
                    continue;
                }
                end = std::min(nr, start + std::max(min_rows, 1));  // taller than a page: it overflows
                h = table->rows_height(start, end, with_header);
            }
            const double top = y - tgap;
            table->draw_rows(target, x_for(*table), top, start, end, with_header);
            y = top - h;
            at_top = false;
            prev_after = table->space_after();
            if (end < nr) {
                new_page();
                // The rest of the table goes first in the queue, ahead of whatever follows it in
                // the story.
                queue.push_front(Pending{f, end});
            }
            continue;
        }

        const double h = f->wrap(measurer, fw);
        double g = gap;
        // Flowables other than blocks, spacers and tables are not split: one that does not fit
        // moves to a new page, and one taller than a page runs past the lower margin.
        if (!at_top && g + h > y - fbottom + EPS) {
            new_page();
            g = 0;
        }
        const double top = y - g;
        f->draw(target, x_for(*f), top);
        y = top - h;
        at_top = false;
        prev_after = f->space_after();
    }
    // Delivers the last, partly filled page. A story without content still yields one blank page,
    // while a page change that has just happened does not leave an extra empty page at the end.
    if (!at_top || pages == 0) new_page();
}

}  // namespace fiscora::reports
