/*
 * Turns a checked request map into one VAT book file, PDF or workbook, and hands the single result
 * to a sink. Each public function passes its own name to run_worker, which finds the WORKERS entry
 * holding a book family and an output kind. run then checks the request, opens the session, loads
 * the month, builds the context, works out the target path and calls the layout. What differs
 * between books sits in BookFamily as function pointers, so run has no branch per book. Errors
 * travel as exceptions up to run_worker, which makes them an error result. The layout comes last
 * because it moves the rows out of the context.
 */
#include "fiscora/models/book_workers.h"

#include <filesystem>
#include <stdexcept>

#include "fiscora/controllers/json_reader_dte_controller.h"
#include "fiscora/models/report_generator_model.h"
#include "fiscora/models/reports/taxes/consumer_sales_report.h"
#include "fiscora/models/reports/taxes/purchases_report.h"
#include "fiscora/models/reports/taxes/sales_contributor_report.h"
#include "fiscora/models/subprocess_session.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

namespace fs = std::filesystem;
using reports::ReportBuildOutcome;
using reports::ReportPeriod;

// ---------------------------------------------------------------- result

BookWorkerResult BookWorkerResult::failure(std::string message) {
    // success and path keep their defaults; to_json ignores both once is_error is set.
    BookWorkerResult result;
    result.is_error = true;
    result.error = std::move(message);
    return result;
}

// success may be false here: the layout ran but reported that it wrote no book, which is a
// different form from an error.
BookWorkerResult BookWorkerResult::written(bool success, std::optional<std::string> path) {
    BookWorkerResult result;
    result.success = success;
    result.path = std::move(path);
    return result;
}

// path is written even when there is none, so written(false, nullopt) gives {"success": false,
// "path": null}. from_json insists on that key, so the two must change together.
Json BookWorkerResult::to_json() const {
    if (is_error) return JsonObject{{"error", error}};
    return JsonObject{{"success", success}, {"path", path ? Json(*path) : Json(nullptr)}};
}

// Strict inverse of to_json: the size tests refuse extra keys. {"error": "x", "success": false}
// holds an error text but has two members, so it yields nothing.
std::optional<BookWorkerResult> BookWorkerResult::from_json(const Json& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    if (const auto* error = object->if_contains("error")) {
        if (!error->is_string() || object->size() != 1) return std::nullopt;
        return failure(std::string(error->get_string()));
    }
    const auto* success = object->if_contains("success");
    const auto* path = object->if_contains("path");
    // A null path is accepted, an absent one is not.
    if (!success || !success->is_bool() || !path || object->size() != 2) return std::nullopt;
    if (path->is_null()) return written(success->get_bool(), std::nullopt);
    if (!path->is_string()) return std::nullopt;
    return written(success->get_bool(), std::string(path->get_string()));
}

namespace {

auto worker_logger() { return get_logger("SubprocessWorker"); }

enum class Output { Pdf, Excel };

// A request after its check: every value safe to name stores and files with.
struct BookRequest {
    std::string business_id;  // canonical digits
    // Empty when the request leaves it out or sends null.
    std::string company_name;
    // Document number to type; check_request has made sure every type is text, which run relies on
    // when it copies them.
    JsonObject business_documents;
    std::string year;   // four digits
    std::string month;  // "01".."12"
    // A key of the family's layouts once check_request has passed it.
    std::string format_type;
    // The path as chosen; the family's output_path derives the one given to the layout.
    std::string save_path;
};

// One layout of a book: writes the context as PDF or workbook.
using LayoutWriter = ReportBuildOutcome (*)(const std::string& path, Json business_info, ReportPeriod period,
                                            VatBookContext& context, Output output);

// One book of the family table: its context builder, output path and layouts by `format_type`.
struct BookFamily {
    const char* book;      // as the "Unknown <book> format_type" error names it
    const char* category;  // the table the book is printed from
    // nit comes separately because it is picked out of the request's documents, not sent as a
    // field of its own.
    VatBookContext (*context)(ReportGeneratorModel& model, std::vector<DteDTO> dtes, const BookRequest& request,
                              const std::string& nit, JsonReaderDteController& controller);
    // Takes the finished context, so it can only run after the context builder.
    std::string (*output_path)(std::string_view chosen, const VatBookContext& context, std::string_view format_type,
                               std::string_view extension);
    // The request check and the run both read this list, so a new pair here is all it takes for a
    // format to be accepted.
    std::vector<std::pair<std::string, LayoutWriter>> layouts;

    // nullptr for an unknown format is what check_request uses to refuse a request.
    LayoutWriter layout(const std::string& format_type) const {
        for (const auto& [key, writer] : layouts)
            if (key == format_type) return writer;
        return nullptr;
    }
};

// name must equal the text that the function in worker passes to run_worker, as that text leads
// back to this entry.
struct WorkerEntry {
    const char* name;
    const BookFamily* family;
    Output output;
    BookWorker worker;
};

// ---------------------------------------------------------------- families

template <class Layout>
ReportBuildOutcome write_consumer_sales(const std::string& path, Json business_info, ReportPeriod period,
                                        VatBookContext& context, Output output) {
    // The rows are moved, not copied, so context.rows must not be read after this call. Every
    // Layout used here needs this same constructor and both export methods.
    Layout layout(path, std::move(business_info), std::move(period), std::move(context.rows), context.totals,
                  context.summary);
    return output == Output::Pdf ? layout.export_to_pdf(path) : layout.export_to_excel(path);
}

// Only the consumer-sales book takes the business's lock map.
const BookFamily CONSUMER_SALES{
    "consumer-sales",
    "_consumer_sales",
    [](ReportGeneratorModel& model, std::vector<DteDTO> dtes, const BookRequest& r, const std::string& nit,
       JsonReaderDteController& controller) {
        return model.prepare_consumer_sales_context_from_dtes(std::move(dtes), r.year, r.month, r.business_id,
                                                              r.company_name, r.format_type, nit, true,
                                                              controller.locked_periods);
    },
    &ReportGeneratorModel::_build_consumer_sales_output_path,
    {{"detailed", &write_consumer_sales<reports::ConsumerSalesDetailedHorizontal>},
     {"grouped_day", &write_consumer_sales<reports::ConsumerSalesGroupedDayHorizontal>},
     {"grouped_day_vertical", &write_consumer_sales<reports::ConsumerSalesGroupedDayVertical>}},
};

// Reads the purchases fields of the shared context and moves its annexes too, so it belongs with a
// context builder that fills those fields.
template <class Layout>
ReportBuildOutcome write_purchases(const std::string& path, Json business_info, ReportPeriod period,
                                   VatBookContext& context, Output output) {
    Layout layout(path, std::move(business_info), std::move(period), std::move(context.purchases_rows),
                  context.purchases_totals, context.summary, std::move(context.annexes));
    return output == Output::Pdf ? layout.export_to_pdf(path) : layout.export_to_excel(path);
}

const BookFamily PURCHASES{
    "purchases",
    "_purchases",
    [](ReportGeneratorModel& model, std::vector<DteDTO> dtes, const BookRequest& r, const std::string& nit,
       JsonReaderDteController&) {
        // nit comes before format_type here, while the consumer-sales builder takes them the other
        // way round. Both are strings at this point, so take care when copying one call to the
        // other.
        return model.prepare_purchases_context_from_dtes(std::move(dtes), r.year, r.month, r.business_id,
                                                         r.company_name, nit, r.format_type);
    },
    &ReportGeneratorModel::_build_purchases_output_path,
    {{"detailed", &write_purchases<reports::PurchasesDetailed>},
     {"double_row", &write_purchases<reports::PurchasesDoubleRow>},
     {"with_annexes", &write_purchases<reports::PurchasesWithAnnexes>}},
};

// Unlike the other two writers, this one converts its summary to a map before the layout gets it.
template <class Layout>
ReportBuildOutcome write_sales_contributor(const std::string& path, Json business_info, ReportPeriod period,
                                           VatBookContext& context, Output output) {
    Layout layout(path, std::move(business_info), std::move(period), std::move(context.sales_contributor_rows),
                  context.sales_contributor_totals,
                  reports::sales_contributor_summary_map(context.sales_contributor_summary),
                  std::move(context.annexes));
    return output == Output::Pdf ? layout.export_to_pdf(path) : layout.export_to_excel(path);
}

// Format keys such as "detailed" recur across families but name different layout classes; a key is
// looked up only inside its own family.
const BookFamily SALES_CONTRIBUTOR{
    "sales-contributor",
    "_sales_contributor",
    [](ReportGeneratorModel& model, std::vector<DteDTO> dtes, const BookRequest& r, const std::string& nit,
       JsonReaderDteController&) {
        return model.prepare_sales_contributor_context_from_dtes(std::move(dtes), r.year, r.month, r.business_id,
                                                                 r.company_name, nit, r.format_type);
    },
    &ReportGeneratorModel::_build_sales_contributor_output_path,
    {{"detailed", &write_sales_contributor<reports::SalesContributorDetailed>},
     {"detailed_extended", &write_sales_contributor<reports::SalesContributorDetailedExtended>},
     {"with_annexes", &write_sales_contributor<reports::SalesContributorWithAnnexes>}},
};

// The order here is the order book_worker_names reports. Entries hold addresses of the families
// above, which stay valid for the whole run of the program.
const WorkerEntry WORKERS[] = {
    {"generate_consumer_sales_pdf", &CONSUMER_SALES, Output::Pdf, &generate_consumer_sales_pdf},
    {"generate_consumer_sales_excel", &CONSUMER_SALES, Output::Excel, &generate_consumer_sales_excel},
    {"generate_purchases_pdf", &PURCHASES, Output::Pdf, &generate_purchases_pdf},
    {"generate_purchases_excel", &PURCHASES, Output::Excel, &generate_purchases_excel},
    {"generate_sales_contributor_pdf", &SALES_CONTRIBUTOR, Output::Pdf, &generate_sales_contributor_pdf},
    {"generate_sales_contributor_excel", &SALES_CONTRIBUTOR, Output::Excel, &generate_sales_contributor_excel},
};

// Exact, case-sensitive match. The pointer leads into the static table, so callers may keep it and
// must not free it.
const WorkerEntry* find_entry(std::string_view name) {
    for (const auto& entry : WORKERS)
        if (name == entry.name) return &entry;
    return nullptr;
}

// ---------------------------------------------------------------- request check

class RequestError : public std::invalid_argument {
public:
    // Being a std::exception, it is caught in run_worker and its text becomes the result's error,
    // such as "Invalid book request: month is not 01 to 12".
    explicit RequestError(const std::string& what) : std::invalid_argument("Invalid book request: " + what) {}
};

// Empty text is refused, which checked_business_id depends on: a value of an unsupported kind
// leaves its digits empty.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Missing and null count as the same: an error if required, otherwise empty text. A value of
// another kind throws even when the member is optional. Empty text passes even when required, so
// callers check the content themselves.
std::string text_member(const JsonObject& request, const char* key, bool required) {
    const auto* value = request.if_contains(key);
    if (!value || value->is_null()) {
        if (required) throw RequestError(std::string(key) + " is missing");
        return {};
    }
    if (!value->is_string()) throw RequestError(std::string(key) + " is not a text");
    return std::string(value->get_string());
}

// Accepts text or a non-negative integer. For -5 no branch applies, digits stays empty and the
// next test throws. Returning the number's own text instead of the text sent gives the session,
// model and controller the same spelling.
std::string checked_business_id(const JsonObject& request) {
    const auto* value = request.if_contains("business_id");
    if (!value) throw RequestError("business_id is missing");
    std::string digits;
    if (value->is_string()) digits = std::string(value->get_string());
    else if (value->is_int64() && value->get_int64() >= 0) digits = std::to_string(value->get_int64());
    else if (value->is_uint64()) digits = std::to_string(value->get_uint64());
    if (!all_digits(digits)) throw RequestError("business_id is not a whole number");
    // Digits alone are not enough: the largest 128-bit value has 39 digits, so a longer number may
    // not fit.
    const auto id = Uint128::from_string(digits);
    if (!id) throw RequestError("business_id is not a whole number");
    return id->to_string();
}

// Throws at the first rule broken, so the error names one problem at a time. The disk is touched
// only to test the target folder.
BookRequest check_request(const Json& request_json, const BookFamily& family) {
    const auto* request = request_json.if_object();
    if (!request) throw RequestError("not a map");
    BookRequest r;
    r.business_id = checked_business_id(*request);
    r.company_name = text_member(*request, "company_name", false);

    r.year = text_member(*request, "year", true);
    if (r.year.size() != 4 || !all_digits(r.year)) throw RequestError("year is not four digits");
    r.month = text_member(*request, "month", true);
    // With the length and digits settled first, comparing as text equals comparing as numbers:
    // "00" sorts below "01" and "13" above "12".
    if (r.month.size() != 2 || !all_digits(r.month) || r.month < "01" || r.month > "12")
        throw RequestError("month is not 01 to 12");

    // Keeps a request meant for one book from running under another's worker, such as "_purchases"
    // sent to a consumer-sales function.
    if (text_member(*request, "category", true) != family.category)
        throw RequestError(std::string("category is not ") + family.category);
    const auto* format = request->if_contains("format_type");
    // A missing or non-text format becomes empty text, which matches no layout and so ends in the
    // error below.
    r.format_type = format && format->is_string() ? std::string(format->get_string()) : std::string();
    if (!family.layout(r.format_type))
        throw std::invalid_argument(std::string("Unknown ") + family.book + " format_type: '" + r.format_type + "'");

    // Optional: when missing or null the map stays empty, and nit_of then finds nothing.
    if (const auto* docs = request->if_contains("business_documents"); docs && !docs->is_null()) {
        if (!docs->is_object()) throw RequestError("business_documents is not a map");
        for (const auto& [number, type] : docs->get_object())
            if (!type.is_string()) throw RequestError("business_documents holds a type that is not a text");
        r.business_documents = docs->get_object();
    }

    r.save_path = text_member(*request, "save_path", true);
    const fs::path chosen(r.save_path);
    std::error_code ec;
    // The error code overload makes a failed lookup return false instead of throwing, so it ends
    // in this same error. Only the folder has to exist, not the file.
    if (!chosen.is_absolute() || !chosen.has_parent_path() || !fs::is_directory(chosen.parent_path(), ec))
        throw RequestError("save_path is not an absolute path in an existing folder");
    return r;
}

// ---------------------------------------------------------------- the run

std::string nit_of(const JsonObject& business_documents) {
    // The first entry of type "36" wins, in the map's order; without one the result is empty and
    // the run goes on.
    for (const auto& [number, type] : business_documents)
        if (type.is_string() && type.get_string() == "36") return std::string(number);
    return {};
}

// Throws for whatever stops it before the layout; a layout that reports failure comes back as an
// ordinary result with success false.
BookWorkerResult run(const WorkerEntry& worker, const Json& request_json) {
    const BookFamily& family = *worker.family;
    // The request, checked before anything is read or written.
    const BookRequest request = check_request(request_json, family);

    // The session; a worker without the data key writes nothing.
    SubprocessSession session(request.business_id);
    // The session is declared before the controller and the model that are given it, so it is
    // destroyed after them.
    if (!session.encryption_key()) throw std::runtime_error("The data key is not in the credential store");
    TranslationsModel& texts = TranslationsModel::instance();

    // The controller reads the business's lock map now.
    BusinessDocuments documents;
    for (const auto& [number, type] : request.business_documents)
        documents.emplace(std::string(number), std::string(type.get_string()));
    JsonReaderDteController controller(&session, Uint128::from_string(request.business_id), documents, &texts);

    // The month's documents, without the controller's cache.
    std::vector<DteDTO> dtes;
    // A month without a stored period is no error: the list stays empty and the book is still
    // built.
    if (controller.period_exists(request.year, request.month))
        dtes = controller.load(request.year, request.month, std::string(family.category), false).documents;

    // The context.
    ReportGeneratorModel model(session, &texts);
    const std::string nit = nit_of(request.business_documents);
    VatBookContext context = family.context(model, std::move(dtes), request, nit, controller);

    // Where the book goes.
    const std::string extension = worker.output == Output::Pdf ? "pdf" : "xlsx";
    // Must come before the layout call, while the context still has its rows.
    const std::string target = family.output_path(request.save_path, context, request.format_type, extension);

    // Business info and period for the layouts.
    Json business_info = JsonObject{{"name_legal", request.company_name},
                                    {"nrc", request.business_id},
                                    {"nit", nit},
                                    {"reports", model._fetch_reports_config(request.business_id)}};
    // Taken from the context, not the request. std::stoi throws if the year is not a number, which
    // ends the run as an error result.
    ReportPeriod period{context.period_start, context.period_end, std::stoi(context.year), context.month};

    // The layout writes the file, or logs its own failure.
    const LayoutWriter layout = family.layout(request.format_type);
    // The pointer cannot be null, since check_request found the same format in the same family.
    const ReportBuildOutcome written = layout(target, std::move(business_info), std::move(period), context, worker.output);
    // The path handed on is the one the layout reports, and a failed write carries none.
    return BookWorkerResult::written(written.ok,
                                     written.ok ? std::optional<std::string>(written.path) : std::nullopt);
}

// An exception leaving a noexcept function ends the process, so the run, the logging and the sink
// call are each guarded.
void run_worker(const char* name, const BookWorkerSink& sink, const Json& request) noexcept {
    const WorkerEntry* worker = find_entry(name);
    BookWorkerResult result;
    try {
        result = run(*worker, request);
    } catch (const std::exception& error) {
        // Chosen at run time, hence fmt::runtime below: fmt otherwise wants a format string it can
        // check at compile time.
        const char* failure = worker->output == Output::Pdf ? "Subprocess PDF generation failed: {}"
                                                            : "Subprocess Excel generation failed: {}";
        // Logging can itself throw; swallowing that here lets the error result still be set and
        // delivered.
        try {
            log_with_trace(worker_logger(), spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},
                           spdlog::level::err, fmt::format(fmt::runtime(failure), error.what()),
                           exception_trace(error, __FILE__, __LINE__, SPDLOG_FUNCTION));
        } catch (...) {
        }
        result = BookWorkerResult::failure(error.what());
    } catch (...) {
        result = BookWorkerResult::failure("unknown error");
    }
    // The one result.
    if (!sink) return;
    // Called once, with no retry. The result is a local, so a sink that needs it later must copy
    // it.
    try {
        sink(result);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(worker_logger(), "The book result could not be handed on: {}", error.what());
    } catch (...) {
    }
}

}  // namespace

void generate_consumer_sales_pdf(const BookWorkerSink& sink, const Json& request) {
    run_worker("generate_consumer_sales_pdf", sink, request);
}

void generate_consumer_sales_excel(const BookWorkerSink& sink, const Json& request) {
    run_worker("generate_consumer_sales_excel", sink, request);
}

void generate_purchases_pdf(const BookWorkerSink& sink, const Json& request) {
    run_worker("generate_purchases_pdf", sink, request);
}

void generate_purchases_excel(const BookWorkerSink& sink, const Json& request) {
    run_worker("generate_purchases_excel", sink, request);
}

void generate_sales_contributor_pdf(const BookWorkerSink& sink, const Json& request) {
    run_worker("generate_sales_contributor_pdf", sink, request);
}

void generate_sales_contributor_excel(const BookWorkerSink& sink, const Json& request) {
    run_worker("generate_sales_contributor_excel", sink, request);
}

// Callers must test for nullptr before calling; this is the way to check a name that arrives as
// text.
BookWorker find_book_worker(std::string_view name) {
    const WorkerEntry* entry = find_entry(name);
    return entry ? entry->worker : nullptr;
}

// The names are copied, so the caller may change the list without touching the table.
std::vector<std::string> book_worker_names() {
    std::vector<std::string> names;
    for (const auto& entry : WORKERS) names.emplace_back(entry.name);
    return names;
}

}  // namespace fiscora
