/*
 * Builds output names and paths for three VAT books and assembles the full content of one of them,
 * the consumer-sales book. Documents go into an annex model, its rows become book rows, return
 * events are added or rewritten as negative "ER:" rows, and the finished rows are summed into
 * totals and a summary. Codes arrive in several spellings, so lookups compare them in the plain
 * form that book_plain_code gives. The steps of the context builder are ordered: later ones rely
 * on maps, sets and pointers into the document list that earlier ones filled.
 */
#include "fiscora/models/report_generator_model.h"

#include "fiscora/models/report_generator_model_shared.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <stdexcept>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/taxes_annexes_model.h"
#include "fiscora/models/json_reader_business_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/text_utils.h"

namespace fiscora {

using text_utils::ascii_upper;
using text_utils::trim;

namespace fs = std::filesystem;

using book_context::starts_with;
using book_context::two_digits;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("ReportGeneratorModel"); }

// Surrounding blanks are allowed but the rest must be digits to the end, so " 07 " gives 7 while
// "7a" and empty text throw. The range 1 to 12 is not tested here.
int parse_month(std::string_view month) {
    const std::string_view t = trim(month);
    int value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size())
        throw std::invalid_argument("month is not a number: " + std::string(month));
    return value;
}

struct SuffixEntry {
    std::string_view key, suffix;
};

// A format type missing from the table is not an error: its own name in upper case becomes the
// suffix, so "summary" would give "SUMMARY".
std::string layout_suffix(std::span<const SuffixEntry> table, std::string_view format_type) {
    for (const auto& entry : table)
        if (entry.key == format_type) return std::string(entry.suffix);
    return ascii_upper(format_type);
}

// Joins code, nrc, year and two-digit month with underscores, then adds the layout suffix. Month
// "3" and format "detailed" with extension ".pdf" end in "_03_DET.pdf". Leading dots of the
// extension are dropped first, so "pdf" and ".pdf" give the same name.
std::string book_filename(std::string_view code, std::string_view nrc, std::string_view year, std::string_view month,
                          std::string_view format_type, std::string_view extension,
                          std::span<const SuffixEntry> suffixes, bool grouped_workbook_suffix) {
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    std::string base = std::string(code) + "_" + std::string(nrc) + "_" + std::string(year) + "_" +
                       two_digits(parse_month(month));
    // Workbooks carry no layout suffix, except "_AGRUP" for the two grouped layouts when the
    // caller asks for it. Those two layouts therefore share one xlsx name, while other extensions
    // tell them apart.
    if (extension == "xlsx") {
        if (grouped_workbook_suffix && (format_type == "grouped_day" || format_type == "grouped_day_vertical"))
            base += "_AGRUP";
        return base + ".xlsx";
    }
    return base + "_" + layout_suffix(suffixes, format_type) + "." + std::string(extension);
}

constexpr SuffixEntry CONSUMER_SUFFIXES[]{
    {"detailed", "DET"}, {"grouped_day", "AGRUP"}, {"grouped_day_vertical", "AGRUP_VERT"}};
constexpr SuffixEntry PURCHASES_SUFFIXES[]{
    {"detailed", "DET"}, {"double_row", "DOBLE_FILA"}, {"with_annexes", "CON_ANEXOS"}};
constexpr SuffixEntry SALES_CONTRIBUTOR_SUFFIXES[]{
    {"detailed", "DET"}, {"detailed_extended", "DET_EXT"}, {"with_annexes", "CON_ANEXOS"}};

// Turns the user's choice into a full path. "out/book.pdf" is taken as a file and returned
// unchanged, "out/" keeps the folder and adds the default name, and an empty choice puts the
// default name in the current folder. The name is built through a callback, so it is computed just
// when it is needed.
template <typename NameFn>
std::string output_path(std::string_view chosen, NameFn&& default_name) {
    const std::string chosen_text(chosen);
    if (!chosen_text.empty()) {
        std::error_code ec;
        // The error_code overload makes a path that cannot be examined count as "not a folder"
        // instead of throwing.
        const bool is_folder = fs::is_directory(fs::path(chosen_text), ec);
        // Both separators are searched, so Windows and POSIX spellings are split alike.
        const auto cut = chosen_text.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? chosen_text : chosen_text.substr(cut + 1);
        if (!is_folder && !last.empty() && last.find('.') != std::string::npos) return chosen_text;
        const std::string folder = cut == std::string::npos ? std::string() : chosen_text.substr(0, cut);
        if (!folder.empty()) return (fs::path(folder) / default_name()).string();
    }
    return (fs::path(".") / default_name()).string();
}

// Leading "<letters> " prefixes of the code formatter ("FAE ", "FEXE ", "ER ", "INV ").
std::string_view drop_type_prefix(std::string_view code) {
    code = trim(code);
    // Display codes with a colon are kept whole. Callers that want the code behind "ER:" must cut
    // off those three characters themselves before making a plain code.
    if (starts_with(code, "ER:") || starts_with(code, "INV:")) return code;
    const auto blank = code.find(' ');
    if (blank == std::string_view::npos || blank == 0) return code;
    const std::string_view head = code.substr(0, blank);
    // A prefix is one to five capital letters before the first blank: "FEXE 12AB" becomes "12AB",
    // but "A1 12AB" stays as it is because of the digit. The unsigned char parameter keeps
    // std::isupper defined for bytes above 127.
    if (std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isupper(c); }) &&
        head.size() <= 5)
        return trim(code.substr(blank + 1));
    return code;
}

std::string iso_stamp_of(std::string_view text) {
    // "YYYY-MM-DD[T ]HH:MM:SS[.fff][Z|+hh:mm]" read and written back; empty when it does not read.
    std::string t(trim(text));
    std::replace(t.begin(), t.end(), 'T', ' ');
    if (!t.empty() && t.back() == 'Z') t.pop_back();
    // 19 is the length of "YYYY-MM-DD HH:MM:SS"; anything shorter lacks a full time and is
    // refused.
    if (t.size() < 19) return {};
    const std::string head = t.substr(0, 19);
    int y, mo, d, h, mi, s;
    char rest = 0;
    // The seventh conversion catches leftovers. Exactly six means the date and time used up the
    // whole text, while a stray character after the seconds would raise the count to seven.
    if (std::sscanf(head.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &rest) != 6) return {};
    const std::string tail = t.substr(19);
    // A fraction or an offset may follow, but it is cut off and not applied:
    // "2024-03-05T10:00:00-06:00" yields "2024-03-05 10:00:00".
    if (!tail.empty() && tail[0] != '.' && tail[0] != '+' && tail[0] != '-') return {};
    // These are plain range tests with no calendar check, so day 31 passes in every month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return {};
    return head;
}

// A cheap shape test, not a parse: a leading digit and hyphens at positions 4 and 7. The size test
// comes first because it guards those index reads.
bool begins_with_year_month(std::string_view text) {
    return text.size() >= 8 && std::isdigit(static_cast<unsigned char>(text[0])) && text[4] == '-' && text[7] == '-';
}

}  // namespace

// Returns the first non-blank candidate, trimmed: the primary value, then the dui argument, then
// the document's own nrc, nit and dui, and last its other document number. The document may be
// null, and the result is empty when nothing is filled in.
std::string _resolve_subject_identifier(std::string_view primary, std::string_view dui, const DteDTO* document) {
    if (!trim(primary).empty()) return std::string(trim(primary));
    if (!trim(dui).empty()) return std::string(trim(dui));
    if (document) {
        for (const auto* value : {&document->subject_nrc, &document->subject_nit, &document->subject_dui}) {
            if (*value && !trim(**value).empty()) return std::string(trim(**value));
        }
        const std::string other(trim(document->get_subject_document_no_nrc()));
        if (!other.empty()) return other;
    }
    return {};
}

// Gives text that sorts by time when compared as a string. "2024-03-05" with "14:30" becomes
// "2024-03-05 14:30:00". Without a time the bare date is returned, which sorts before timed stamps
// of the same day. A missing or non-text fecEmi gives an empty stamp.
std::string document_sort_stamp(const Json& dte) {
    const auto* object = dte.if_object();
    const auto* identification = object ? object->if_contains("identificacion") : nullptr;
    const auto* ident = identification ? identification->if_object() : nullptr;
    if (!ident) return {};
    const auto* fec = ident->if_contains("fecEmi");
    if (!fec || !fec->is_string() || fec->as_string().empty()) return {};
    std::string stamp(fec->as_string());
    const auto* hor = ident->if_contains("horEmi");
    if (hor && hor->is_string() && !hor->as_string().empty()) {
        std::string time(hor->as_string());
        // Seconds are added to "HH:MM" and anything past "HH:MM:SS" is cut, so that stamps have
        // equal width and compare correctly.
        if (time.size() == 5) time += ":00";
        if (time.size() > 8) time.resize(8);
        stamp += " " + time;
    }
    return stamp;
}

// Takes the best source available: the parsed date and time, then the issue_date text, then the
// original JSON. The first two aim at the same "YYYY-MM-DD HH:MM:SS" form as the JSON overload, so
// stamps from different sources can be compared.
std::string document_sort_stamp(const DteDTO& document) {
    if (document.issue_datetime) {
        using namespace std::chrono;
        // Flooring to whole days leaves a time of day that is not negative, even for moments
        // before 1970.
        const auto day = floor<days>(*document.issue_datetime);
        const year_month_day ymd{day};
        const hh_mm_ss<seconds> time{*document.issue_datetime - day};
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()), int(time.hours().count()), int(time.minutes().count()),
                      int(time.seconds().count()));
        return buffer;
    }
    if (!document.issue_date.empty()) {
        const std::string read = iso_stamp_of(document.issue_date);
        if (!read.empty()) return read;
        std::string text = document.issue_date;
        // Reached when the strict reading failed. Text that at least starts like a date is cut to
        // 19 characters, or to the 10 of the date, and anything else is returned untouched.
        if (begins_with_year_month(text) && text.size() >= 19) {
            text.resize(19);
            std::replace(text.begin(), text.end(), 'T', ' ');
            return text;
        }
        if (begins_with_year_month(text) && text.size() >= 10) return text.substr(0, 10);
        return text;
    }
    return document_sort_stamp(document.original_json);
}

// The form used as key in the maps and sets below: type prefix dropped, hyphens and blanks
// removed, upper case. "FAE 12ab-34cd" becomes "12AB34CD". An "ER: 12AB" display code becomes
// "ER:12AB", which does not match the plain code of the document it names.
std::string book_plain_code(std::string_view code) {
    const std::string_view base = drop_type_prefix(code);
    std::string out;
    out.reserve(base.size());
    for (char c : base)
        if (c != '-' && c != ' ') out.push_back(c);
    return ascii_upper(out);
}

// A row counts as a return by its type "18" or by an "ER:" display code at the start of del_code
// or numero. The amounts play no part, so whoever builds such rows must set one of these marks.
bool is_return_event_row(const ConsumerSalesBookRow& row) {
    return trim(row.tipo_documento) == "18" || starts_with(row.del_code, "ER:") || starts_with(row.numero, "ER:");
}

// Sums ordinary rows and return rows apart. The totals join both sides, but the summary describes
// ordinary sales and lets returns in through er and total_general. Return amounts are added as
// they stand, so they must already be negative to reduce the book.
ConsumerSalesFigures consumer_sales_figures(const std::vector<ConsumerSalesBookRow>& rows) {
    ConsumerSalesTotals n, e;
    for (const auto& row : rows) {
        ConsumerSalesTotals& side = is_return_event_row(row) ? e : n;
        side.exentas += row.exentas;
        side.no_sujetas += row.no_sujetas;
        side.gravadas_locales += row.gravadas_locales;
        side.dentro_ca += row.dentro_ca;
        side.fuera_ca += row.fuera_ca;
        side.servicios += row.servicios;
        side.zona_franca += row.zona_franca;
        side.total += row.total;
    }
    using book_context::rounded;
    ConsumerSalesFigures out;
    out.totals = ConsumerSalesTotals{n.exentas + e.exentas,     n.no_sujetas + e.no_sujetas,
                                     n.gravadas_locales + e.gravadas_locales, n.dentro_ca + e.dentro_ca,
                                     n.fuera_ca + e.fuera_ca,   n.servicios + e.servicios,
                                     n.zona_franca + e.zona_franca, n.total + e.total};
    BookSummary& s = out.summary;
    const Decimal tg = n.gravadas_locales;
    s.ventas_netas_gravadas = rounded(tg / book_context::VAT_FACTOR);
    // The tax is what remains after the rounded net amount, not a separate multiplication, so net
    // and tax add up to the gross amount again without a stray cent.
    s.iva_debito = rounded(tg - s.ventas_netas_gravadas);
    s.ventas_exterior = rounded(n.dentro_ca + n.fuera_ca + n.servicios + n.zona_franca);
    s.ventas_no_sujetas = rounded(n.no_sujetas);
    s.total_ventas_locales = rounded(tg + n.exentas);
    s.ventas_exentas = n.exentas;
    s.iva_retenido = Decimal::from_string("0.00");
    // With 100 taxed, 20 exempt, 30 abroad, 10 not subject and returns of -15, the local total is
    // 120, the sum before returns 160 and the general total 145.
    s.total_general = rounded(s.total_ventas_locales + s.ventas_exterior + s.ventas_no_sujetas) + e.total;
    // Without a net return amount, er keeps its default, which lets a reader tell "no returns"
    // from a figure.
    if (!e.total.is_zero()) s.er = e.total;
    return out;
}

// The address of the session is stored, so the session must outlive this object.
ReportGeneratorModel::ReportGeneratorModel(Session& session, const TranslationsModel* translation_model)
    : session_(&session), translation_model_(translation_model) {}

// The one builder that passes true for the grouped workbook suffix, so a "grouped_day" workbook
// ends in "_AGRUP.xlsx" and a "detailed" one has nothing after the month.
std::string ReportGeneratorModel::build_consumer_sales_output_filename(std::string_view nrc, std::string_view year,
                                                                       std::string_view month,
                                                                       std::string_view format_type,
                                                                       std::string_view extension) {
    return book_filename(CONSUMER_SALES_CODE, nrc, year, month, format_type, extension, CONSUMER_SUFFIXES, true);
}

std::string ReportGeneratorModel::build_purchases_output_filename(std::string_view nrc, std::string_view year,
                                                                  std::string_view month, std::string_view format_type,
                                                                  std::string_view extension) {
    return book_filename(PURCHASES_CODE, nrc, year, month, format_type, extension, PURCHASES_SUFFIXES, false);
}

std::string ReportGeneratorModel::build_sales_contributor_output_filename(std::string_view nrc, std::string_view year,
                                                                          std::string_view month,
                                                                          std::string_view format_type,
                                                                          std::string_view extension) {
    return book_filename(SALES_CONTRIBUTOR_CODE, nrc, year, month, format_type, extension,
                         SALES_CONTRIBUTOR_SUFFIXES, false);
}

// The month goes in as plain text such as "3"; book_filename parses it again and pads it to "03".
std::string ReportGeneratorModel::_build_consumer_sales_output_path(std::string_view chosen,
                                                                    const VatBookContext& context,
                                                                    std::string_view format_type,
                                                                    std::string_view extension) {
    return output_path(chosen, [&] {
        return build_consumer_sales_output_filename(context.nrc, context.year, std::to_string(context.month),
                                                    format_type, extension);
    });
}

std::string ReportGeneratorModel::_build_purchases_output_path(std::string_view chosen, const VatBookContext& context,
                                                               std::string_view format_type,
                                                               std::string_view extension) {
    return output_path(chosen, [&] {
        return build_purchases_output_filename(context.nrc, context.year, std::to_string(context.month), format_type,
                                               extension);
    });
}

std::string ReportGeneratorModel::_build_sales_contributor_output_path(std::string_view chosen,
                                                                       const VatBookContext& context,
                                                                       std::string_view format_type,
                                                                       std::string_view extension) {
    return output_path(chosen, [&] {
        return build_sales_contributor_output_filename(context.nrc, context.year, std::to_string(context.month),
                                                       format_type, extension);
    });
}

// Best effort: a bad id, an unknown business, a missing or non-object "reports" entry and a thrown
// error all give an empty object. Callers cannot tell these cases apart; just the thrown error
// leaves a warning in the log.
JsonObject ReportGeneratorModel::_fetch_reports_config(std::string_view business_id) const {
    try {
        const auto id = JsonReaderBusinessModel::business_id_of(business_id);
        if (!id) return {};
        JsonReaderBusinessModel businesses(*session_);
        const auto record = businesses.get_business(*id);
        if (!record) return {};
        const auto* reports = record->if_contains("reports");
        if (reports && reports->is_object()) return reports->as_object();
        return {};
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_WARN(logger(), "Could not fetch reports config: {}", error.what());
        return {};
    }
}

}  // namespace fiscora

// ---- consumer-sales context ----

namespace fiscora {

using namespace book_context;
using json_access::member;

namespace {

// Unlike book_plain_code this keeps blanks, letter case and any type prefix, which suits control
// numbers.
std::string remove_hyphens(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '-') out.push_back(c);
    return out;
}

std::string annex_date_text(std::string_view iso) {
    // YYYY-MM-DD... -> DD/MM/YYYY
    if (iso.size() >= 10 && iso[4] == '-' && iso[7] == '-')
        return std::string(iso.substr(8, 2)) + "/" + std::string(iso.substr(5, 2)) + "/" +
               std::string(iso.substr(0, 4));
    // Any other shape gives empty text, which the pending-return step reads as "no date" before it
    // falls back to the issue date.
    return {};
}

bool is_return_event_document(const DteDTO& document) {
    return JsonReaderDteModel::is_return_event(document.original_json);
}

}  // namespace

// The document list is taken by value because it is extended with later returns and lent to the
// annex. Year and month must be whole numbers, and nrc must yield a business id or the call
// throws. Grouped layouts also get pending return assignments; the detailed layout does not.
VatBookContext ReportGeneratorModel::prepare_consumer_sales_context_from_dtes(
    std::vector<DteDTO> dtes, std::string_view year_text, std::string_view month_text, std::string_view nrc,
    std::string_view company_name, std::string_view format_type, std::string_view nit, bool apply_er_effects,
    const std::optional<JsonObject>& locked_periods) {
    const int year = parse_whole(year_text, "year");
    const int month = parse_whole(month_text, "month");
    const auto business_id = JsonReaderBusinessModel::business_id_of(nrc);
    if (!business_id) throw std::invalid_argument("business id is not a whole number: " + std::string(nrc));
    const bool detailed = format_type == "detailed";
    const bool vertical = format_type.find("vertical") != std::string_view::npos;
    const std::string period_key = std::to_string(year) + "-" + two_digits(month);

    // 1. Lock test.
    const bool lock_filter = locked_periods && !locked_periods->empty();
    auto month_locked = [&](int y, int m) {
        if (!lock_filter) return false;
        try {
            return JsonReaderBusinessModel::is_period_locked(*locked_periods, y, m);
        } catch (...) {
            // If the lock data cannot be read, the month is treated as open.
            return false;
        }
    };

    JsonReaderDteController controller(session_, *business_id);

    // 2. Return events of later months that target this one.
    if (apply_er_effects) {
        // Holds the plain codes already in the list, so an event found again in a later month is
        // not appended twice.
        std::set<std::string> known;
        for (const auto& d : dtes) known.insert(book_plain_code(d.generation_code));
        const bool this_month_locked = month_locked(year, month);
        // An existing store that cannot be read fails the book rather than shortening it.
        for_each_later_return(controller, year, month, [&](DteDTO& event) {
            // When the book's own month is locked, no later event is pulled in, so later returns
            // do not change a closed month.
            if (!is_return_event_document(event) || this_month_locked) return;
            const std::string plain = book_plain_code(event_code(event));
            if (known.count(plain)) return;
            known.insert(plain);
            dtes.push_back(std::move(event));
        });
    }

    // 3. Annex rows.
    auto annex = std::make_shared<TaxesAnnexesModel>(*session_, std::to_string(year), two_digits(month), *business_id,
                                                     "_consumer_sales", "_consumer_sales",
                                                     detailed ? "detailed" : "consolidated", translation_model_);
    annex->for_vat_book = true;
    // The detailed annex applies return effects whatever the caller asked for; the grouped one
    // follows the caller's flag.
    annex->apply_er_effects = detailed ? true : apply_er_effects;
    // Lent to the annex and taken back: a copy of the month costs more than its rows.
    annex->set_annex_data(std::move(dtes));
    const AnnexLoad loaded = annex->load();
    // The list must be back before the lookups below are built, since they store pointers into it.
    // From here on dtes must not grow or be reassigned, or those pointers would dangle. It is also
    // taken back before the error test.
    dtes = std::move(*annex->annex_data);
    if (!loaded.error.empty()) throw std::runtime_error("consumer-sales annex failed: " + loaded.error);

    // 4. Book rows from annex rows.
    std::map<std::string, const DteDTO*> by_code;
    // With duplicate codes the last document wins here, while first_by_code in step 5 keeps the
    // first.
    for (const auto& d : dtes) by_code[book_plain_code(d.generation_code)] = &d;
    auto find_document = [&](std::string_view code) -> const DteDTO* {
        const std::string plain = book_plain_code(code);
        // Documents without a code all share the empty key, so an empty lookup is refused rather
        // than answered with an unrelated document.
        if (plain.empty()) return nullptr;
        auto it = by_code.find(plain);
        return it == by_code.end() ? nullptr : it->second;
    };
    std::vector<ConsumerSalesBookRow> rows;
    rows.reserve(loaded.rows.size());
    for (const auto& arow : loaded.rows) {
        ConsumerSalesBookRow r;
        r.tipo_documento = std::string(trim(cell_text(arow, 2)));
        const DteDTO* first = find_document(cell_text(arow, 7));
        const DteDTO* last = find_document(cell_text(arow, 8));
        // A row may cover a range of documents. The control numbers of its first and last document
        // are preferred, without hyphens, and the annex cells fill in when a document is not in
        // the list or has no number.
        const std::string first_control = first ? std::string(trim(remove_hyphens(first->control_number))) : "";
        const std::string last_control = last ? std::string(trim(remove_hyphens(last->control_number))) : "";
        r.del_control = !first_control.empty() ? first_control : cell_text(arow, 5);
        r.al_control = !last_control.empty() ? last_control : cell_text(arow, 6);
        r.fecha = cell_text(arow, 0);
        r.numero_resolucion = cell_text(arow, 3);
        // These stay raw annex codes until step 8, because step 7 still compares them with plain
        // targets.
        r.numero = r.del_code = cell_text(arow, 7);
        r.al_code = cell_text(arow, 8);
        r.exentas = cell_amount(arow, 10);
        r.no_sujetas = cell_amount(arow, 12);
        r.gravadas_locales = cell_amount(arow, 13);
        r.dentro_ca = cell_amount(arow, 14);
        r.fuera_ca = cell_amount(arow, 15);
        r.servicios = cell_amount(arow, 16);
        r.zona_franca = cell_amount(arow, 17);
        // The total is recomputed from the seven amounts, so it agrees with the columns of the
        // row.
        r.total = r.exentas + r.no_sujetas + r.gravadas_locales + r.dentro_ca + r.fuera_ca + r.servicios + r.zona_franca;
        // The first document of the range sets the sort position, then the last; a row with
        // neither gets an empty stamp.
        r.fecha_sort = first ? document_sort_stamp(*first) : last ? document_sort_stamp(*last) : std::string();
        rows.push_back(std::move(r));
    }

    // 5. Pending return-event assignments (grouped layouts only).
    std::vector<PendingErAssignment> pending;
    if (!detailed) {
        // try_emplace keeps the first document of a repeated code.
        std::map<std::string, const DteDTO*> first_by_code;
        for (const auto& d : dtes) first_by_code.try_emplace(book_plain_code(d.generation_code), &d);
        auto internal_status = [](const Json& dte) -> const Json* {
            const Json* meta = member(dte, "_fiscora");
            return meta ? member(*meta, "internal_status") : nullptr;
        };
        // A missing status or flag, or one that is not a boolean, counts as "not locked", so the
        // return stays assignable.
        auto locked_at_return = [&](const Json& dte) {
            const Json* status = internal_status(dte);
            const Json* flag = status ? member(*status, "period_locked_at_return") : nullptr;
            return flag && flag->is_bool() && flag->as_bool();
        };
        // Missing, null and empty-text values count as zero; other values are handed to the
        // decimal conversion.
        auto status_amount = [&](const Json& dte, std::string_view key) {
            const Json* status = internal_status(dte);
            const Json* v = status ? member(*status, key) : nullptr;
            if (!v || v->is_null() || (v->is_string() && v->as_string().empty())) return Decimal{};
            return Decimal::from_json(*v);
        };
        std::set<std::pair<std::string, std::string>> keys;
        std::set<std::string> targets;
        // The one way into the pending list. The pair of event and original is unique, so a
        // repeated pair is dropped. Events without a code share the key "ER", which leaves one
        // such entry per original. An assignment without a period falls back to the month of the
        // book.
        auto add = [&](PendingErAssignment a, const std::string& event_plain) {
            if (a.orig_cg.empty()) return;
            if (!keys.insert({event_plain.empty() ? "ER" : event_plain, a.orig_cg}).second) return;
            targets.insert(a.orig_cg);
            if (a.orig_period.empty()) a.orig_period = period_key;
            pending.push_back(std::move(a));
        };
        // Cuts "2024-03-15 10:00:00" to the period "2024-03"; shorter text gives an empty period.
        auto first7 = [](const std::string& t) { return t.size() >= 7 ? t.substr(0, 7) : std::string(); };
        for (const auto& d : dtes) {
            if (!d.original_json.is_object()) continue;
            if (is_return_event_document(d) && !is_invalidated_document(d)) {
                const std::string code = event_code(d);
                const std::string date = annex_date_text(document_sort_stamp(d));
                for (const Json* related : related_documents(d.original_json)) {
                    const std::string target = book_plain_code(member_text(*related, "codigoGeneracion"));
                    if (target.empty()) continue;
                    auto it = first_by_code.find(target);
                    // An original whose period was already locked when it was returned gets no
                    // assignment.
                    if (it != first_by_code.end() && locked_at_return(it->second->original_json)) continue;
                    std::string period = first7(member_text(*related, "fechaEmision"));
                    if (period.empty() && it != first_by_code.end()) period = first7(document_sort_stamp(*it->second));
                    // The sums are requested per target, so an event naming two originals produces
                    // two assignments with their own amounts.
                    const ErSums sums = _get_er_sums(d.original_json, target);
                    PendingErAssignment a;
                    a.er_code = code;
                    a.er_display = "ER: " + target;
                    a.er_fecha = date;
                    a.orig_cg = target;
                    a.orig_period = period;
                    a.exentas = sums.exenta;
                    a.no_sujetas = sums.no_sujeta;
                    a.gravadas_locales = sums.gravadas;
                    a.net_amount = sums.net;
                    a.vat_amount = sums.vat;
                    // Amounts keep the sign of the sums here, whereas the injected rows of step 7
                    // negate them.
                    a.total = sums.net + sums.vat;
                    add(std::move(a), book_plain_code(code));
                }
            } else if (JsonReaderDteModel::is_document_returned(d.original_json)) {
                const std::string target = book_plain_code(d.generation_code);
                // This branch covers originals marked as returned, using the figures stored in
                // their status. Originals already assigned through an event are skipped. If the
                // original stands before its event in the list, the key pair in add stops the
                // second entry, provided both name the same event code.
                if (target.empty() || locked_at_return(d.original_json) || targets.count(target)) continue;
                const Json* status = internal_status(d.original_json);
                const std::string code(trim(status ? member_text(*status, "return_event_generation_code") : ""));
                std::string date = annex_date_text(status ? member_text(*status, "return_date") : "");
                if (date.empty()) {
                    const Json* ident = member(d.original_json, "identificacion");
                    date = annex_date_text(ident ? member_text(*ident, "fecEmi") : "");
                }
                PendingErAssignment a;
                a.er_code = code;
                a.er_display = "ER: " + target;
                a.er_fecha = date;
                a.orig_cg = target;
                a.orig_period = first7(document_sort_stamp(d));
                a.exentas = status_amount(d.original_json, "returned_exenta");
                a.no_sujetas = status_amount(d.original_json, "returned_no_sujeta");
                a.gravadas_locales = status_amount(d.original_json, "returned_gravada");
                a.net_amount = status_amount(d.original_json, "returned_net_amount");
                a.vat_amount = status_amount(d.original_json, "returned_vat_amount");
                // A stored total is preferred; without one it is net plus tax, so 100.00 and 13.00
                // give 113.00.
                a.total = status && member(*status, "returned_total_amount")
                              ? status_amount(d.original_json, "returned_total_amount")
                              : a.net_amount + a.vat_amount;
                add(std::move(a), book_plain_code(code));
            }
        }
    }

    // 6. Return events of the month: the stored table, then those of the list.
    std::vector<DteDTO> month_events;
    // Plain codes of the events collected so far. The stored table is read first, so its copy wins
    // over one in the list.
    std::set<std::string> taken;
    if (controller.period_exists(std::to_string(year), two_digits(month))) {
        auto stored = controller.load(std::to_string(year), two_digits(month), std::string("_returned_consumer_sales"))
                          .documents;
        for (auto& event : stored) {
            if (is_invalidated_document(event)) continue;
            const std::string plain = book_plain_code(event_code(event));
            // insert reports whether the code was new, so this line both tests for a duplicate and
            // records the event.
            if (plain.empty() || !taken.insert(plain).second) continue;
            month_events.push_back(std::move(event));
        }
    }
    // Events without a code cannot be told apart, so the first one from the list is kept and the
    // rest are passed over.
    bool list_event_without_code = false;
    for (const auto& d : dtes) {
        if (!is_return_event_document(d) || is_invalidated_document(d)) continue;
        const std::string plain = book_plain_code(event_code(d));
        if (plain.empty()) {
            if (list_event_without_code) continue;
            list_event_without_code = true;
        } else if (!taken.insert(plain).second) {
            continue;
        }
        // Copied, not moved, because by_code still points at the documents in dtes.
        month_events.push_back(d);
    }
    // Maps an original's plain code to its control number as the events quote it; the first
    // non-empty number wins.
    std::map<std::string, std::string> control_map;
    for (const auto& event : month_events) {
        for (const Json* related : related_documents(event.original_json)) {
            const std::string target = book_plain_code(member_text(*related, "codigoGeneracion"));
            const std::string control(trim(member_text(*related, "numeroControl")));
            if (!target.empty() && !control.empty()) control_map.try_emplace(target, control);
        }
    }
    // Loads a whole month from the store to find one document, so callers try the in-memory
    // sources first. A month that does not exist gives empty text.
    auto scan_month_for_control = [&](const std::string& target, int y, int m) -> std::string {
        const std::string ys = std::to_string(y), ms = two_digits(m);
        if (!controller.period_exists(ys, ms)) return {};
        for (const auto& d : controller.load(ys, ms, std::string("_consumer_sales")).documents)
            if (book_plain_code(d.generation_code) == target) return remove_hyphens(trim(d.control_number));
        return {};
    };

    // 7. Injected rows for returns against earlier locked months.
    std::set<std::string> injected_events, injected_targets;
    std::map<std::string, std::pair<int, int>> earlier_target_months;  // target or event -> month 1 to 3 back
    // Tells whether a row already names the target, either by its bare code or behind "ER:", with
    // or without a blank. Target must be in plain form, since the row's code is stripped of
    // hyphens and put in upper case before the comparison.
    auto row_speaks_of = [](const ConsumerSalesBookRow& r, const std::string& target) {
        for (const std::string* code : {&r.numero, &r.del_code, &r.al_code}) {
            const std::string c = ascii_upper(remove_hyphens(*code));
            if (c == "ER: " + target || c == target) return true;
            if (starts_with(c, "ER:") && std::string(trim(c.substr(3))) == target) return true;
        }
        return false;
    };
    for (const auto& event : month_events) {
        for (const Json* related : related_documents(event.original_json)) {
            const std::string target = book_plain_code(member_text(*related, "codigoGeneracion"));
            const std::string fecha = member_text(*related, "fechaEmision");
            if (target.empty() || fecha.empty()) continue;
            const auto target_month = iso_year_month(fecha);
            if (!target_month) continue;
            const auto [ty, tm] = *target_month;
            // For a book of February 2024 and an original of December 2023 this is 12 + (2 - 12) =
            // 2, which is accepted. The same month gives 0 and a later one is negative; both are
            // skipped, as is anything more than three months back.
            const int distance = (year - ty) * 12 + (month - tm);
            if (distance < 1 || distance > 3) continue;
            // Recorded before the tests below, because step 8 needs the month of the original even
            // when no row is injected.
            earlier_target_months.try_emplace(target, ty, tm);
            // The consolidated annex names such a return by its own code.
            if (const std::string own = book_plain_code(event_code(event)); !own.empty())
                earlier_target_months.try_emplace(own, ty, tm);
            if (std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return row_speaks_of(r, target); }))
                continue;
            // With locks in use, a row is injected just for a locked original month. Without
            // locks, any original one to three months back gets one.
            if (lock_filter && !month_locked(ty, tm)) continue;
            const std::string event_plain = book_plain_code(event_code(event));
            // Remembered so that step 8 can drop the annex's own row for the same return, which
            // would otherwise be deducted twice.
            if (!event_plain.empty()) injected_events.insert(event_plain);
            injected_targets.insert(target);
            const ErSums sums = _get_er_sums(event.original_json, target);
            std::string control;
            // The number is sought from the cheapest source to the dearest: the listed document,
            // the numbers quoted by the events, this related entry, and last the stored month of
            // the original.
            if (const DteDTO* original = find_document(target)) control = std::string(trim(original->control_number));
            if (control.empty()) {
                auto it = control_map.find(target);
                if (it != control_map.end()) control = it->second;
            }
            if (control.empty()) control = std::string(trim(member_text(*related, "numeroControl")));
            if (control.empty()) control = scan_month_for_control(target, ty, tm);
            std::string stamp;
            if (const DteDTO* original = find_document(target)) stamp = document_sort_stamp(*original);
            // The original is not in the list, or has no stamp, so one is put together from the
            // related date and the related entry's time, or else the event's own time.
            if (stamp.empty()) {
                std::string hor = member_text(*related, "horEmi");
                if (hor.empty())
                    if (const Json* ident = member(event.original_json, "identificacion"))
                        hor = member_text(*ident, "horEmi");
                stamp = hor.empty() ? fecha : fecha + " " + hor;
            }
            ConsumerSalesBookRow r;
            r.fecha = annex_date_text(fecha);
            r.fecha_sort = stamp;
            r.numero_resolucion = "N/A";
            r.del_control = r.al_control = control;
            r.numero = r.del_code = r.al_code = "ER: " + target;
            // Negated so that summing the column deducts the return: net 100.00 and tax 13.00
            // become -113.00 in the taxed column and in the total.
            r.exentas = -sums.exenta;
            r.no_sujetas = -sums.no_sujeta;
            r.gravadas_locales = -(sums.net + sums.vat);
            r.total = -(sums.net + sums.vat);
            r.tipo_documento = "18";
            // Exempts the row from the duplicate and open-month tests of step 8, since step 7 has
            // already made those decisions.
            r._period_locked_injected = true;
            rows.push_back(std::move(r));
        }
    }

    // 8. Final pass.
    std::vector<ConsumerSalesBookRow> final_rows;
    final_rows.reserve(rows.size());
    for (auto& r : rows) {
        if (!is_return_event_row(r)) {
            // The vertical layout keeps raw codes; the others show the code formatted for its
            // document type.
            if (!vertical) {
                for (std::string* code : {&r.del_code, &r.al_code, &r.numero})
                    if (!code->empty()) *code = format_dte_generation_code(r.tipo_documento, *code);
            }
            final_rows.push_back(std::move(r));
            continue;
        }
        // An annex row is dropped when its first code that is not an "ER:" display matches an
        // injected event or original. Rows with no such code go on to the tests below.
        if (!r._period_locked_injected && !injected_events.empty()) {
            std::string first_code;
            for (const std::string* code : {&r.numero, &r.del_code, &r.al_code})
                if (!code->empty() && !starts_with(*code, "ER:")) {
                    first_code = *code;
                    break;
                }
            const std::string plain = book_plain_code(first_code);
            if (!plain.empty() && (injected_events.count(plain) || injected_targets.count(plain))) continue;
        }
        std::string display;
        const DteDTO* display_document = nullptr;
        if (starts_with(r.del_code, "ER:"))
            display = r.del_code;
        else if (starts_with(r.numero, "ER:"))
            display = r.numero;
        else {
            // numero is preferred unless it is empty or "N/A". If the code belongs to a listed
            // document, its JSON supplies the display code; otherwise the code itself is shown
            // behind "ER: ".
            const std::string raw = (r.numero.empty() || r.numero == "N/A") ? r.del_code : r.numero;
            if (const DteDTO* d = find_document(raw)) {
                display_document = d;
                display = resolve_er_display_code(d->original_json);
            } else if (!raw.empty() && raw != "N/A") {
                display = "ER: " + book_plain_code(raw);
            }
        }
        if (!starts_with(display, "ER:")) continue;  // a return row without a display code
        // The three characters "ER:" are cut first, so "ER: 12ab-34" gives the plain target
        // "12AB34" used by the lookups below.
        const std::string target = book_plain_code(trim(display.substr(3)));
        // With locks kept, a return against an open earlier month is deducted there,
        // so this month must not count it too.
        if (!r._period_locked_injected && lock_filter) {
            auto it = earlier_target_months.find(target);
            if (it != earlier_target_months.end() && !month_locked(it->second.first, it->second.second)) continue;
        }
        std::string control;
        if (const DteDTO* d = find_document(target)) control = std::string(trim(d->control_number));
        if (control.empty()) {
            auto it = control_map.find(target);
            if (it != control_map.end()) control = it->second;
        }
        // Keeps searching past a matching entry without a number, as a later entry for the same
        // target may have one.
        auto control_in = [&](const Json& dte) -> std::string {
            for (const Json* related : related_documents(dte))
                if (book_plain_code(member_text(*related, "codigoGeneracion")) == target) {
                    std::string c(trim(member_text(*related, "numeroControl")));
                    if (!c.empty()) return c;
                }
            return {};
        };
        // Sources in order: the listed document, control_map, the document behind the display
        // code, then the events of the month.
        if (control.empty() && display_document) control = control_in(display_document->original_json);
        for (const auto& event : month_events) {
            if (!control.empty()) break;
            control = control_in(event.original_json);
        }
        if (control.empty()) {
            // The target's month: a related document's date, else the row's own date.
            std::string date;
            auto date_in = [&](const Json& dte) {
                for (const Json* related : related_documents(dte))
                    if (book_plain_code(member_text(*related, "codigoGeneracion")) == target)
                        return member_text(*related, "fechaEmision");
                return std::string();
            };
            if (display_document) date = date_in(display_document->original_json);
            for (const auto& event : month_events)
                if (date.empty()) date = date_in(event.original_json);
            for (const auto& d : dtes)
                if (date.empty()) date = date_in(d.original_json);
            int ty = 0, tm = 0;
            // Reads the month from "2024-03-15" or "15/03/2024" into ty and tm. Text that does not
            // parse resets both to zero, and the result is true just for a positive year and a
            // month from 1 to 12.
            auto read_ym = [&](const std::string& t) {
                try {
                    if (t.size() >= 7 && t[4] == '-') {
                        ty = parse_whole(t.substr(0, 4), "year");
                        tm = parse_whole(t.substr(5, 2), "month");
                    } else if (t.size() >= 10 && t[2] == '/' && t[5] == '/') {
                        ty = parse_whole(t.substr(6, 4), "year");
                        tm = parse_whole(t.substr(3, 2), "month");
                    }
                } catch (const std::invalid_argument&) {
                    ty = tm = 0;
                }
                return ty > 0 && tm >= 1 && tm <= 12;
            };
            // The chain stops at the first date that reads, so ty and tm hold that month when the
            // scan runs. If none reads, the store is not touched.
            if (read_ym(date) || read_ym(r.fecha_sort) || read_ym(r.fecha)) control = scan_month_for_control(target, ty, tm);
        }
        // When nothing was found, the control numbers from the annex or from step 7 remain.
        if (!control.empty()) r.del_control = r.al_control = control;
        // All three fields get the same display code, and its "ER:" start keeps the row on the
        // return side in consumer_sales_figures.
        r.numero = r.del_code = r.al_code = display;
        final_rows.push_back(std::move(r));
    }

    // 9 and 10.
    const ConsumerSalesFigures figures = consumer_sales_figures(final_rows);
    VatBookContext context;
    fill_period(context, company_name, nrc, nit, year_text, year, month);
    context.rows = std::move(final_rows);
    context.totals = figures.totals;
    context.summary = figures.summary;
    context.pending_er_assignments = std::move(pending);
    return context;
}

}  // namespace fiscora
