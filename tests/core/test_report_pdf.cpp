// PDF reports of the report kit, checked in the written files with poppler's
// pdfinfo, pdffonts and pdftotext -bbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "fiscora/models/reports/core/canvas.h"
#include "fiscora/models/reports/core/hpdf_painter.h"
#include "fiscora/models/reports/taxes/base_tax_report.h"
#include "fiscora/utils/logging_utils.h"
#include "fixtures/pdf_text.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
using namespace fiscora::reports;
namespace fs = std::filesystem;
using fiscora::fixtures::run_tool;

namespace {

// Writes real PDF files through a small sample book and reads them back with poppler's tools, so
// that the checks see what a reader of the file would get. The sample book supplies title, page
// size, table and summary, and the inherited build() lays them out and writes the file. The -bbox
// output is then turned into words with boxes, one list per page, which the cases search by text
// and position. Box coordinates are in points and run down from the top of the page, so a height
// above the lower edge is the page height minus y1. A few cases stop earlier and look at the
// footer, the signer or the laid-out pages directly.
struct Word {
    double x0, y0, x1, y1;
    std::string text;
};
using PageWords = std::vector<std::vector<Word>>;

// Cuts the tool's output into its page elements and collects the words inside each one, in the
// order in which the tool lists them.
PageWords words_of(const fs::path& pdf) {
    const std::string xml = run_tool("pdftotext", {"-bbox", QString::fromStdString(pdf.string()), "-"});
    PageWords pages;
    // The text group stops at the first "<", which works because the tool writes that character as
    // an entity inside a word. The pattern is static so that it is compiled only once.
    static const std::regex word_re(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::size_t pos = 0;
    while ((pos = xml.find("<page ", pos)) != std::string::npos) {
        const std::size_t end = xml.find("</page>", pos);
        const std::string body = xml.substr(pos, end - pos);
        // The page is added before its words are read, so a page without words still takes its
        // place and the index stays equal to the page number less one.
        auto& words = pages.emplace_back();
        for (std::sregex_iterator it(body.begin(), body.end(), word_re), stop; it != stop; ++it) {
            std::string text = (*it)[5];
            for (auto [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                                    {"&quot;", "\""}}) {
                for (std::size_t k; (k = text.find(from)) != std::string::npos;) text.replace(k, from.size(), to);
            }
            words.push_back(Word{std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                                 text});
        }
        pos = end;
    }
    return pages;
}

// The words of a page joined by single blanks.
std::string page_text(const std::vector<Word>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
    return out;
}

// nth counts from zero and goes down only on a match, because the right side of && is not
// evaluated otherwise. The pointer refers into the given list, so that list must outlive it; null
// means there are too few matches.
const Word* find_word(const std::vector<Word>& words, const std::string& text, std::size_t nth = 0) {
    for (const auto& w : words)
        if (w.text == text && nth-- == 0) return &w;
    return nullptr;
}

// A small book layout: two header rows (the first with a span), data rows and a totals row.
class SampleBook final : public BaseTaxReport {
public:
    using BaseTaxReport::BaseTaxReport;
    // Cases set these fields between construction and build(), which reads them through the
    // overrides below.
    int rows = 3;
    bool portrait = false;
    bool fail_in_table = false;
    std::string title = "Libro de IVA Consumidores Finales — Detallado por DTE";
    OperationsSummary summary;

    std::string get_report_title() override { return title; }
    PageSize get_page_size() override { return portrait ? PageSize{612, 792} : PageSize{792, 612}; }
    std::vector<FlowablePtr> build_main_table() override {
        // Thrown from inside build(), this stands for a bad row; the failing case expects it back
        // as a false outcome and a log line, not as an exception.
        if (fail_in_table) throw std::runtime_error("row 7 has no date");
        // Cells covered by a span are still written as empty texts, so every row has the four
        // cells that the column widths expect.
        std::vector<std::vector<Cell>> table{{"Fecha", "Documento", "", "Monto"}, {"", "Codigo", "Control", "Total"}};
        for (int i = 0; i < rows; ++i)
            table.push_back({"10/03/2025", "FAE " + std::to_string(1000 + i), "DTE-01-" + std::to_string(i), _fmt(113.0)});
        table.push_back({"Totales", "", "", _fmt_currency(113.0 * rows)});
        // The count must be taken before the rows are moved into the table on the next line. It
        // includes both header rows and the totals row, so 80 data rows give 83.
        const int n = int(table.size());
        // The last argument marks two header rows, which the table repeats on every page it
        // reaches.
        auto t = std::make_shared<Table>(std::move(table), std::vector<double>{90, 160, 160, 90}, 2);
        // The spans give column before row: the first joins "Documento" over columns 1 and 2 of
        // the top row, the second joins "Fecha" over both header rows.
        t->set_style(theme.get_dynamic_table_style(
            n, 2, {3}, true, {TableStyleCommand::span(1, 0, 2, 0), TableStyleCommand::span(0, 0, 0, 1)}));
        return {t};
    }
    std::vector<FlowablePtr> build_summary() override {
        // Without figures there is no summary table at all, which keeps the cases that do not need
        // one on fewer pages.
        if (summary.empty()) return {};
        return _build_resumen_table(summary);
    }
};

// The report settings come as JSON text so that a case can give a boolean, a string or nothing for
// the same key. An empty tax number is a valid input and is used to check that its label
// disappears.
Json business(const std::string& reports_json = "{}", const std::string& name = "Comercial Demo, S.A. de C.V.",
              const std::string& nit = "06140101011012") {
    JsonObject info;
    info["name_legal"] = name;
    info["nrc"] = "12345";
    info["nit"] = nit;
    info["reports"] = json_text::parse(reports_json);
    return info;
}

const ReportPeriod MARCH{"01/03/2025", "31/03/2025", 2025, 3};

// The figures agree with each other: 100 net plus 13 tax is 113. The failing-build case removes
// one key from this set, so the keys here are part of the input and not just sample data.
OperationsSummary sample_summary() {
    return {{"ventas_netas_gravadas", Decimal(100)}, {"iva_debito", Decimal(13)},
            {"iva_retenido", Decimal(0)},           {"total_ventas_locales", Decimal(113)},
            {"ventas_exentas", Decimal(0)},         {"ventas_exterior", Decimal(0)},
            {"ventas_no_sujetas", Decimal(0)},      {"total_general", Decimal(113)}};
}

// Helvetica's descent in poppler's boxes, per point of size.
constexpr double DESCENT = 0.207;

}  // namespace

TEST(ReportPdf, ThreePageBookPagesFooterHeaderAndFonts) {
    fixtures::TempDir dir;
    const fs::path path = dir.path() / "book.pdf";
    SampleBook book(path.string(), business(), MARCH);
    book.rows = 80;  // three pages, the table on all three at these heights
    book.summary = sample_summary();
    const auto outcome = book.build();
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.path, path.string());

    const std::string info = run_tool("pdfinfo", {QString::fromStdString(path.string())});
    // The blanks belong to the tool's column layout and must match exactly.
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(info.find("792 x 612 pts (letter)"), std::string::npos) << info;

    const std::string fonts = run_tool("pdffonts", {QString::fromStdString(path.string())});
    // The three "no" columns are embedded, subset and Unicode map: plain Latin text must use the
    // standard fonts without embedding them.
    EXPECT_NE(fonts.find("Helvetica-Bold                       Type 1            WinAnsi          no  no  no"),
              std::string::npos)
        << fonts;
    EXPECT_NE(fonts.find("Helvetica                            Type 1            WinAnsi          no  no  no"),
              std::string::npos)
        << fonts;
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 4) << fonts;  // two heading lines, two fonts

    const PageWords pages = words_of(path);
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const auto& words = pages[k];
        const std::string text = page_text(words);
        // The total can be known only after the last page is laid out, so the first page saying
        // "de 3" shows that footers are numbered afterwards.
        EXPECT_NE(text.find("Página " + std::to_string(k + 1) + " de 3"), std::string::npos) << text;
        // Both header rows on every page.
        for (const char* heading : {"Fecha", "Documento", "Monto", "Codigo", "Control", "Total"})
            EXPECT_NE(find_word(words, heading), nullptr) << heading << " on page " << k + 1;
        const Word* upper = find_word(words, "Documento");
        const Word* lower = find_word(words, "Codigo");
        // Boxes grow downwards, so the upper heading has to end before the lower one begins. The
        // guard is needed because the expectations above do not stop the test when a word is
        // missing.
        if (upper && lower) EXPECT_LT(upper->y1, lower->y0);
        // The footer: 7 pt, ending 1.5 cm from the right edge, baseline 0.75 cm up; the watermark 5 pt from 1.5 cm.
        const Word* last = nullptr;
        // Only the page total is wanted: the height limit keeps to the footer, and the last match
        // wins because the third page reads "Página 3 de 3".
        for (const auto& w : words)
            if (w.text == "3" && w.y1 > 580) last = &w;
        ASSERT_NE(last, nullptr);
        // 1.5 cm is 42.52 points, and 792 - 42.52 = 749.48.
        EXPECT_NEAR(last->x1, 749.48, 0.01);
        // The box ends below the baseline by the descent, so 0.207 * 7 = 1.45 points are added
        // back to get the baseline, which should be at 0.75 cm, or 21.26 points.
        EXPECT_NEAR(612 - last->y1 + DESCENT * 7, 21.26, 0.02);
        // Box height grows with font size, so 0.925 * 7 = 6.475 points confirms the 7 point size.
        EXPECT_NEAR(last->y1 - last->y0, 0.925 * 7, 0.02);
        const Word* mark = find_word(words, "Generado");
        ASSERT_NE(mark, nullptr);
        EXPECT_NEAR(mark->x0, 42.52, 0.01);
        EXPECT_NEAR(mark->y1 - mark->y0, 0.925 * 5, 0.02);
        EXPECT_NEAR(612 - mark->y1 + DESCENT * 5, 21.26, 0.02);
    }
    // Header of the first page, blanks collapsed.
    const std::string first = page_text(pages[0]);
    EXPECT_NE(first.find("Libro de IVA Consumidores Finales — Detallado por DTE | del: 01/03/2025 al 31/03/2025"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("NIT: 06140101011012 NRC: 12345"), std::string::npos);
    EXPECT_NE(first.find("(Expresado en US$)"), std::string::npos);
    const std::string third = page_text(pages[2]);
    EXPECT_NE(third.find("Resumen de Operaciones"), std::string::npos);
    EXPECT_NE(third.find("Total General Ventas $113.00"), std::string::npos) << third;
    // The business has no signer name, so the role follows the 38 underscores directly in the
    // extracted text.
    EXPECT_NE(third.find(std::string(38, '_') + " Contador"), std::string::npos) << third;
}

TEST(ReportPdf, PortraitPagesEndTheFooterOnTheirOwnWidth) {
    fixtures::TempDir dir;
    const fs::path path = dir.path() / "v.pdf";
    // Watermark off and an empty tax number: both parts must vanish completely, label included.
    SampleBook book(path.string(), business(R"({"watermark_enabled": false})", "Demo", ""), MARCH);
    book.portrait = true;
    ASSERT_TRUE(book.build().ok);
    EXPECT_NE(run_tool("pdfinfo", {QString::fromStdString(path.string())}).find("612 x 792 pts (letter)"), std::string::npos);
    const PageWords pages = words_of(path);
    ASSERT_EQ(pages.size(), 1u);
    const std::string text = page_text(pages[0]);
    EXPECT_NE(text.find("Página 1 de 1"), std::string::npos);
    EXPECT_NE(text.find("NRC: 12345"), std::string::npos);
    EXPECT_EQ(text.find("NIT"), std::string::npos);  // empty NIT: no NIT part
    EXPECT_EQ(text.find("Generado"), std::string::npos);
    const Word* count = nullptr;
    // On a single page the number and the total are both "1"; keeping the last match selects the
    // total, which ends the line.
    for (const auto& w : pages[0])
        if (w.text == "1" && w.y1 > 760) count = &w;
    ASSERT_NE(count, nullptr);
    // The right edge has to follow this page's own width: 612 - 42.52 = 569.48, not the 749.48 of
    // the landscape pages.
    EXPECT_NEAR(count->x1, 569.48, 0.01);
    EXPECT_NEAR(792 - count->y1 + DESCENT * 7, 21.26, 0.02);
}

TEST(ReportPdf, WatermarkFollowsTheBusinessSetting) {
    struct Case {
        const char* reports;  // nullptr: no business information at all
        bool drawn;
    };
    // The watermark is on unless the setting says otherwise: a missing key or no business data
    // counts as on. Of the texts, "true" counts in either case, while "1" and an empty text turn
    // it off.
    const Case cases[] = {
        {"{}", true},
        {R"({"watermark_enabled": true})", true},
        {R"({"watermark_enabled": "true"})", true},
        {R"({"watermark_enabled": "TRUE"})", true},
        {nullptr, true},
        {R"({"watermark_enabled": false})", false},
        {R"({"watermark_enabled": "false"})", false},
        {R"({"watermark_enabled": "1"})", false},
        {R"({"watermark_enabled": ""})", false},
    };
    HpdfPainter measurer;
    for (const Case& c : cases) {
        const Json info = c.reports ? business(c.reports) : Json(nullptr);
        NumberedCanvas canvas(info);
        PageDisplayList page{792, 612, {}};
        // The footer is drawn straight onto an empty page, so page 3 of 7 needs no document of
        // that length. The watermark comes first in the list, so the comparison below also fixes
        // the drawing order.
        canvas._draw_footer(page, 3, 7, measurer);
        std::vector<std::string> drawn;
        // std::get throws if the footer ever adds something other than text, so a new rule or
        // shape there would fail this case.
        for (const auto& op : page.ops) drawn.push_back(std::get<TextOp>(op).text);
        if (c.drawn) EXPECT_EQ(drawn, (std::vector<std::string>{"Generado por Fiscora", "Página 3 de 7"})) << (c.reports ? c.reports : "none");
        else EXPECT_EQ(drawn, (std::vector<std::string>{"Página 3 de 7"})) << c.reports;
    }
}

TEST(ReportPdf, TextOutsideWinAnsiUsesTheEmbeddedFallback) {
    fixtures::TempDir dir;
    const fs::path path = dir.path() / "u.pdf";
    // Some letters, such as "Ł" and "ễ", lie outside WinAnsi while "í" lies inside, so one name
    // needs both kinds of font. The "&", "<" and ">" check that the name is printed literally and
    // not read as markup.
    const std::string name = "Łódź Nguyễn & Cía. <SA>";
    SampleBook book(path.string(), business("{}", name), MARCH);
    ASSERT_TRUE(book.build().ok);
    const std::string fonts = run_tool("pdffonts", {QString::fromStdString(path.string())});
    EXPECT_NE(fonts.find("LiberationSans-Bold"), std::string::npos) << fonts;
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '\n'), 5) << fonts;  // one fallback beside the two standard fonts
    // Run without -bbox, the tool writes plain text, so the name can be compared without decoding
    // entities.
    const std::string text = run_tool("pdftotext", {QString::fromStdString(path.string()), "-"});
    EXPECT_NE(text.find(name), std::string::npos) << text;
    // No text in this book has a question mark, so one here would mean that a character was
    // replaced.
    EXPECT_EQ(text.find('?'), std::string::npos);
}

TEST(ReportPdf, SignerFromTheReportSettings) {
    struct Case {
        const char* reports;
        const char* name;
        const char* role;
    };
    // Name and role are resolved separately, first from the "signature_iva_" key and then from the
    // general one; blank text counts as missing. That is why "Luis" can come with the role
    // "Auditor". Only the role has a default.
    const Case cases[] = {
        {"{}", "", "Contador"},
        {R"({"signature_iva_role": "   "})", "", "Contador"},
        {R"({"signature_iva_role": " ", "signature_role": ""})", "", "Contador"},
        {R"({"signature_iva_name": "", "signature_name": " Ana Ruiz "})", "Ana Ruiz", "Contador"},
        {R"({"signature_iva_name": "Luis", "signature_name": "Ana", "signature_role": "Auditor"})", "Luis", "Auditor"},
        {R"({"signature_iva_role": "Contadora", "signature_role": "Auditor"})", "", "Contadora"},
    };
    for (const Case& c : cases) {
        // Nothing is written under this path, because the signer is resolved without calling
        // build().
        SampleBook book("unused.pdf", business(c.reports), MARCH);
        const SignerInfo signer = book.resolve_signer();
        EXPECT_EQ(signer.name, c.name) << c.reports;
        EXPECT_EQ(signer.role, c.role) << c.reports;
    }
    // Without a name the name line keeps its height: the role sits where it sits with a name.
    fixtures::TempDir dir;
    // Measures the distance from the signature line down to the role in a file it has just
    // written; the next call overwrites that file. If either word is missing it answers -1, which
    // fails the comparison with 20 below instead of reading a null pointer.
    auto role_top = [&](const char* reports) {
        const fs::path path = dir.path() / "s.pdf";
        SampleBook book(path.string(), business(reports), MARCH);
        EXPECT_TRUE(book.build().ok);
        const auto pages = words_of(path);
        const Word* role = find_word(pages.at(0), "Contador");
        const Word* line = find_word(pages.at(0), std::string(38, '_'));
        return role && line ? role->y0 - line->y0 : -1.0;
    };
    const double without = role_top("{}");
    EXPECT_GT(without, 20);
    EXPECT_NEAR(without, role_top(R"({"signature_name": "Ana Ruiz"})"), 0.01);
}

TEST(ReportPdf, SummaryAndSignatureThatDoNotFitStartTheNextPageWhole) {
    HpdfPainter measurer;
    SampleBook book("unused.pdf", business(), MARCH);
    const PageSetup setup;
    const double frame_h = setup.height - setup.margin_top - setup.margin_bottom - 2 * FRAME_PADDING;
    // Leaves 150 points on the first page, less than the summary and signature need together, so
    // the pair has to move as one block.
    std::vector<FlowablePtr> story{std::make_shared<Spacer>(frame_h - 150)};
    book._add_summary_and_signature(story, book._build_resumen_table(sample_summary()), true, "Ana", "Contador");
    std::vector<PageDisplayList> pages;
    layout_story(story, setup, measurer, [&](PageDisplayList&& p) { pages.push_back(std::move(p)); });
    ASSERT_EQ(pages.size(), 2u);
    // The spacer draws nothing, so any operation on this page would be a piece of the block left
    // behind.
    EXPECT_TRUE(pages[0].ops.empty());
    std::vector<std::string> second;
    for (const auto& op : pages[1].ops)
        if (const auto* t = std::get_if<TextOp>(&op)) second.push_back(t->text);
    // The summary's title first and the signer's role last show that the block begins and ends on
    // the second page.
    EXPECT_EQ(second.front(), "Resumen de Operaciones");
    EXPECT_EQ(second.back(), "Contador");
}

TEST(ReportPdf, AFailingBuildAnswersFalseLogsAndLeavesNoFile) {
    fixtures::TempDir dir;
    // The name has to match the logger that build() writes its failures to, otherwise the buffer
    // stays empty.
    auto logger = get_logger("fiscora.models.reports.core.base_pdf_report");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Level and message only, without a time, so that the lines can be compared as text.
    sink->set_pattern("%l|%v");
    // The logger outlives this test, so the sink has to be taken off again below. Removing the
    // last one is correct only while nothing else adds a sink in between.
    logger->sinks().push_back(sink);

    const fs::path path = dir.path() / "bad.pdf";
    SampleBook failing(path.string(), business(), MARCH);
    failing.fail_in_table = true;
    const auto outcome = failing.build();
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.path.empty());

    // A summary without a required key fails the same way.
    SampleBook short_summary(path.string(), business(), MARCH);
    short_summary.summary = sample_summary();
    // The summary table needs this key, so its absence has to fail the whole build instead of
    // printing an empty figure.
    short_summary.summary.erase("iva_debito");
    EXPECT_FALSE(short_summary.build().ok);

    // A folder that does not exist.
    SampleBook nowhere((dir.path() / "missing" / "x.pdf").string(), business(), MARCH);
    EXPECT_FALSE(nowhere.build().ok);

    logger->sinks().pop_back();
    // An empty folder also shows that build() did not create the missing "missing" folder for the
    // last book.
    EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing under the name, no temporary left
    const auto lines = sink->last_formatted();
    // One line for each failed build, in the order of the builds; the indexes below depend on
    // that.
    ASSERT_EQ(lines.size(), 3u);
    // Only the start is compared, so the message may carry more detail after the reason.
    EXPECT_EQ(lines[0].rfind("error|PDF build failed: row 7 has no date", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("iva_debito"), std::string::npos);
}

TEST(ReportPdf, BuildsOnTwoThreadsKeepTheirOwnFooters) {
    fixtures::TempDir dir;
    std::vector<std::thread> threads;
    // Integers rather than bool: std::vector<bool> packs its elements into shared words, and
    // threads writing neighbouring ones would race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while earlier threads are
        // still running.
        threads.emplace_back([&, i] {
            SampleBook book((dir.path() / ("t" + std::to_string(i) + ".pdf")).string(),
                            business(i % 2 ? R"({"watermark_enabled": false})" : "{}"), MARCH);
            // Between 40 and 180 rows give books of different length, so a page total shared
            // between threads would show up in a footer.
            book.rows = 40 + i * 20;
            ok[i] = book.build().ok;
        });
    }
    // The results may be read only after all threads have ended, and the assertions are made here
    // on the main thread.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ok[i]) << i;
        const PageWords pages = words_of(dir.path() / ("t" + std::to_string(i) + ".pdf"));
        ASSERT_FALSE(pages.empty());
        // The expected total is taken from the file itself, so the case does not depend on how
        // many rows fit on a page.
        const std::string count = std::to_string(pages.size());
        for (std::size_t k = 0; k < pages.size(); ++k) {
            const std::string text = page_text(pages[k]);
            EXPECT_NE(text.find("Página " + std::to_string(k + 1) + " de " + count), std::string::npos) << i;
            // Even books have the watermark and odd ones do not, so a setting leaking from one
            // build into another fails here.
            EXPECT_EQ(text.find("Generado por Fiscora") != std::string::npos, i % 2 == 0) << i;
        }
    }
}
