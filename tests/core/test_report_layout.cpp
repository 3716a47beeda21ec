// The layout pass of the report kit: wrapping, spacing, keep-together, tables
// (spans, rules, empty cells, repeated header rows, splits), measured through a
// fixed-width stand-in so the cases do not depend on font metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fiscora/models/reports/core/layout.h"

using namespace fiscora::reports;

namespace {

// Every character is half the font size wide.
class FixedMeasurer final : public TextMeasurer {
public:
    double width(std::string_view text, FontWeight, double size) const override {
        double n = 0;
        for (unsigned char c : text)
            if ((c & 0xC0) != 0x80) n += 1;
        return n * size / 2;
    }
};

const FixedMeasurer MEASURER;

std::vector<PageDisplayList> lay_out(std::vector<FlowablePtr> story, PageSetup setup = {}) {
    std::vector<PageDisplayList> pages;
    layout_story(std::move(story), setup, MEASURER, [&](PageDisplayList&& p) { pages.push_back(std::move(p)); });
    return pages;
}

std::vector<const TextOp*> texts(const PageDisplayList& page) {
    std::vector<const TextOp*> out;
    for (const auto& op : page.ops)
        if (const auto* t = std::get_if<TextOp>(&op)) out.push_back(t);
    return out;
}

const TextOp* find_text(const PageDisplayList& page, const std::string& text) {
    for (const auto* t : texts(page))
        if (t->text == text) return t;
    return nullptr;
}

ParagraphStyle unit_style(WrapMode wrap) {
    ParagraphStyle s;
    s.font_size = 2;  // one character is one point wide
    s.leading = 3;
    s.wrap = wrap;
    return s;
}

}  // namespace

TEST(ReportLayout, ParagraphWrapModes) {
    struct Case {
        WrapMode mode;
        std::vector<fiscora::reports::Run> runs;
        double width;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {WrapMode::Words, {Run::plain("aaa bbb ccc")}, 7, {"aaa bbb", "ccc"}},
        {WrapMode::Words, {Run::plain("  a   \t b  ")}, 20, {"a b"}},  // blanks print as one, none at the ends
        {WrapMode::Words, {Run::plain("abcdefghij xy")}, 4, {"abcdefghij", "xy"}},  // a long word overflows
        {WrapMode::Words, {Run::plain("ab"), Run::br(), Run::plain("cd")}, 20, {"ab", "cd"}},
        {WrapMode::Words, {Run::bold("Del:"), Run::plain(" 1 al 2")}, 20, {"Del: 1 al 2"}},
        {WrapMode::Anywhere, {Run::plain("abcdefghij")}, 4, {"abcd", "efgh", "ij"}},
        // The blank sits in the line's first half: the break falls before the character that overflows.
        {WrapMode::Anywhere, {Run::plain("ab cdefgh")}, 6, {"ab cde", "fgh"}},
        // A blank in the second half is preferred.
        {WrapMode::Anywhere, {Run::plain("abcd efgh")}, 6, {"abcd", "efgh"}},
    };
    for (const Case& c : cases) {
        Paragraph p(c.runs, unit_style(c.mode));
        const double h = p.wrap(MEASURER, c.width);
        EXPECT_EQ(p.line_texts(), c.lines) << c.runs.front().text;
        EXPECT_DOUBLE_EQ(h, 3.0 * double(c.lines.size()));
    }
}

TEST(ReportLayout, RunsKeepTheirOwnWeightAndColour) {
    const Color red{1, 0, 0};
    Paragraph p({Run::bold("Del:"), Run::coloured(" x", red)}, unit_style(WrapMode::Words));
    p.wrap(MEASURER, 50);
    std::vector<DisplayOp> ops;
    DrawTarget target{&ops, &MEASURER};
    p.draw(target, 10, 100);
    ASSERT_EQ(ops.size(), 2u);
    const auto& first = std::get<TextOp>(ops[0]);
    const auto& second = std::get<TextOp>(ops[1]);
    EXPECT_EQ(first.text, "Del:");
    EXPECT_EQ(first.weight, FontWeight::Bold);
    EXPECT_EQ(second.text, " x");
    EXPECT_EQ(second.weight, FontWeight::Regular);
    EXPECT_EQ(second.color, red);
    EXPECT_DOUBLE_EQ(second.x, 14);  // after the four bold characters
}

TEST(ReportLayout, SpaceBetweenFlowablesIsTheLargerAndNoneAtAPageTop) {
    ParagraphStyle a;
    a.space_after = 10;
    a.space_before = 50;  // at the top of the page: dropped
    ParagraphStyle b;
    b.space_before = 4;
    auto pages = lay_out({std::make_shared<Paragraph>("one", a), std::make_shared<Paragraph>("two", b)});
    ASSERT_EQ(pages.size(), 1u);
    const PageSetup setup;
    const double frame_top = setup.height - setup.margin_top - FRAME_PADDING;
    const TextOp* one = find_text(pages[0], "one");
    const TextOp* two = find_text(pages[0], "two");
    ASSERT_TRUE(one && two);
    EXPECT_NEAR(one->y, frame_top - 10, 1e-9);  // first baseline one font size below the frame top
    EXPECT_NEAR(one->y - two->y, 12 + 10, 1e-9);  // leading, then max(10, 4)
    EXPECT_NEAR(one->x, setup.margin_left + FRAME_PADDING, 1e-9);
}

TEST(ReportLayout, KeepTogetherMovesWholeToTheNextPage) {
    const PageSetup setup;
    const double frame_h = setup.height - setup.margin_top - setup.margin_bottom - 2 * FRAME_PADDING;
    auto block = [] {
        std::vector<FlowablePtr> content;
        for (int i = 0; i < 8; ++i) content.push_back(std::make_shared<Paragraph>("k" + std::to_string(i), ParagraphStyle{}));
        return std::make_shared<KeepTogether>(std::move(content));  // 96 pt
    };
    // 60 pt left on the page: the block starts the next page, whole.
    auto pages = lay_out({std::make_shared<Spacer>(frame_h - 60), block()});
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(texts(pages[0]).empty());
    EXPECT_EQ(texts(pages[1]).size(), 8u);
    // With room it stays.
    pages = lay_out({std::make_shared<Spacer>(frame_h - 100), block()});
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(texts(pages[0]).size(), 8u);
    // Taller than a page, it flows instead of looping.
    std::vector<FlowablePtr> tall;
    for (int i = 0; i < 80; ++i) tall.push_back(std::make_shared<Paragraph>("t", ParagraphStyle{}));
    pages = lay_out({std::make_shared<Paragraph>("head", ParagraphStyle{}), std::make_shared<KeepTogether>(tall)});
    EXPECT_EQ(pages.size(), 2u);
}

TEST(ReportLayout, KeepWithNextTakesTheTitleAlong) {
    const PageSetup setup;
    const double frame_h = setup.height - setup.margin_top - setup.margin_bottom - 2 * FRAME_PADDING;
    ParagraphStyle title;
    title.keep_with_next = true;
    std::vector<std::vector<Cell>> rows(5, std::vector<Cell>{Cell("r")});
    auto table = std::make_shared<Table>(rows, std::vector<double>{100});
    // Room for the title but not for the title and the table's first rows together.
    auto pages = lay_out({std::make_shared<Spacer>(frame_h - 20), std::make_shared<Paragraph>("Title", title), table});
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(find_text(pages[0], "Title"), nullptr);
    EXPECT_NE(find_text(pages[1], "Title"), nullptr);
}

TEST(ReportLayout, TableRepeatsHeaderRowsAndSplitsBetweenRows) {
    std::vector<std::vector<Cell>> rows{{"H1a", "H1b"}, {"H2a", "H2b"}};
    for (int i = 0; i < 120; ++i) rows.push_back({"row" + std::to_string(i), "x"});
    auto table = std::make_shared<Table>(rows, std::vector<double>{200, 100}, 2);
    auto pages = lay_out({table});
    ASSERT_GE(pages.size(), 3u);
    std::vector<std::string> seen;
    for (const auto& page : pages) {
        EXPECT_NE(find_text(page, "H1a"), nullptr);
        EXPECT_NE(find_text(page, "H2b"), nullptr);
        const TextOp* h2 = find_text(page, "H2a");
        for (const auto* t : texts(page)) {
            if (t->text.rfind("row", 0) != 0) continue;
            EXPECT_LT(t->y, h2->y);  // below the repeated header
            EXPECT_GT(t->y, PageSetup{}.margin_bottom);
            seen.push_back(t->text);
        }
    }
    ASSERT_EQ(seen.size(), 120u);  // every row once, in order
    for (int i = 0; i < 120; ++i) EXPECT_EQ(seen[i], "row" + std::to_string(i));
}

TEST(ReportLayout, TableCellsSpansRulesAndCommandOrder) {
    // Column 0 spans rows 0-1; the cell under the span is empty.
    std::vector<std::vector<Cell>> rows{{"A", "B"}, {"", "C"}, {"", ""}};
    Table table(rows, std::vector<double>{50, 70});
    using C = TableStyleCommand;
    table.set_style({
        C::padding(C::Padding, 0, 0, -1, -1, 3),
        C::padding(C::LeftPadding, 0, 0, -1, -1, 1),  // later: wins
        C::font_cmd(0, 0, -1, -1, "Helvetica", 8),
        C::span(0, 0, 0, 1),
        C::line(C::LineBelow, 0, 0, -1, 0, 0.5, Color{}),
        C::colour(C::Background, 0, -1, -1, -1, Color{0.5, 0.5, 0.5}),
    });
    table.wrap(MEASURER, 500);
    EXPECT_DOUBLE_EQ(table.cell_style(1, 2).left, 1);
    EXPECT_DOUBLE_EQ(table.cell_style(1, 2).right, 3);
    const auto& h = table.row_heights();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_DOUBLE_EQ(h[0], 8 * 1.2 + 6);
    EXPECT_DOUBLE_EQ(h[2], 8 * 1.2 + 6);  // an empty row keeps one line of its leading
    Table plain({{"", ""}}, std::vector<double>{10, 10});
    EXPECT_DOUBLE_EQ(plain.wrap(MEASURER, 500), 12 + 6);  // unstyled: one 12 pt line and the 3 pt paddings

    std::vector<DisplayOp> ops;
    DrawTarget target{&ops, &MEASURER};
    table.draw(target, 0, 100);
    std::vector<LineOp> lines;
    std::vector<RectOp> rects;
    for (const auto& op : ops) {
        if (const auto* l = std::get_if<LineOp>(&op)) lines.push_back(*l);
        if (const auto* r = std::get_if<RectOp>(&op)) rects.push_back(*r);
    }
    // The rule under row 0 stops at the span: it covers only column 1.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0].x1, 50);
    EXPECT_DOUBLE_EQ(lines[0].x2, 120);
    EXPECT_DOUBLE_EQ(lines[0].y1, 100 - h[0]);
    // The background of row -1 spans the whole row as one rectangle.
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_DOUBLE_EQ(rects[0].w, 120);
    EXPECT_DOUBLE_EQ(rects[0].h, h[2]);
    // The spanned cell's text is centred nowhere but drawn once.
    int a_count = 0;
    for (const auto& op : ops)
        if (const auto* t = std::get_if<TextOp>(&op); t && t->text == "A") ++a_count;
    EXPECT_EQ(a_count, 1);
}

TEST(ReportLayout, WideTableCentredOnTheNarrowMargins) {
    PageSetup setup;
    setup.margin_left = setup.margin_right = 0.5 * CM;
    auto table = std::make_shared<Table>(std::vector<std::vector<Cell>>{{"x"}}, std::vector<double>{763.65});
    auto pages = lay_out({table}, setup);
    ASSERT_EQ(pages.size(), 1u);
    const auto* t = find_text(pages[0], "x");
    ASSERT_NE(t, nullptr);
    EXPECT_NEAR(t->x - 6, 0.5 * CM, 0.01);  // the cell's left padding after the table's left edge
}

TEST(ReportLayout, RoundedOutlineIsStrokedAsCurves) {
    Table table({{"a"}, {"b"}}, std::vector<double>{100});
    table.set_rounded_outline(RoundedOutline{5, 1, Color{}});
    table.wrap(MEASURER, 500);
    std::vector<DisplayOp> ops;
    DrawTarget target{&ops, &MEASURER};
    table.draw(target, 0, 100);
    const PathOp* path = nullptr;
    for (const auto& op : ops)
        if (const auto* p = std::get_if<PathOp>(&op)) path = p;
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::count_if(path->segments.begin(), path->segments.end(),
                            [](const PathSegment& s) { return s.kind == PathSegment::Curve; }),
              4);
    EXPECT_TRUE(path->close);
}
