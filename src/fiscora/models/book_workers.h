#pragma once
// The VAT-book workers: each turns one request map into one book file and
// hands exactly one result to its sink. They run inline (small months) or as
// the whole work of a worker process (large months), so they start from the
// request alone: they load the month, build the context, pick the layout and
// write the file.
//
// Request map (plain data): business_id (digits of a whole number), company_name,
// business_documents (document number -> document type), year ("YYYY"), month
// ("01".."12"), format_type (a layout of the worker's book), category (the
// book's table), save_path (absolute, in an existing folder), consumer_sales_mode.
// The request is checked before anything is read or written; no secret is part of it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscora/utils/json_text.h"

namespace fiscora {

// The layout's (success, path) pair, or the error that ended the run.
struct BookWorkerResult {
    bool is_error = false;
    std::string error;
    bool success = false;
    std::optional<std::string> path;

    static BookWorkerResult failure(std::string message);
    static BookWorkerResult written(bool success, std::optional<std::string> path);

    // {"success": true, "path": "..."} or {"error": "..."}.
    Json to_json() const;
    // Nothing unless `value` is one of the two forms above.
    static std::optional<BookWorkerResult> from_json(const Json& value);
};

// Receives the run's one result; an empty sink drops it.
using BookWorkerSink = std::function<void(const BookWorkerResult&)>;

// The six workers, one per book and output kind. None lets an error escape: every failure is logged under
// "SubprocessWorker" and becomes the result.
void generate_consumer_sales_pdf(const BookWorkerSink& sink, const Json& request);
void generate_consumer_sales_excel(const BookWorkerSink& sink, const Json& request);
void generate_purchases_pdf(const BookWorkerSink& sink, const Json& request);
void generate_purchases_excel(const BookWorkerSink& sink, const Json& request);
void generate_sales_contributor_pdf(const BookWorkerSink& sink, const Json& request);
void generate_sales_contributor_excel(const BookWorkerSink& sink, const Json& request);

using BookWorker = void (*)(const BookWorkerSink&, const Json&);

// The worker of that name, or nullptr.
BookWorker find_book_worker(std::string_view name);
// Every worker name, in table order.
std::vector<std::string> book_worker_names();

}  // namespace fiscora
