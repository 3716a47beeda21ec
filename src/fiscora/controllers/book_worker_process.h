#pragma once
// The program's worker role: a fresh start of the program that runs one
// VAT-book worker and ends. No window and no GUI application object; its own
// read-only text store ("es") and the program log. The request map arrives as
// JSON on standard input; the one result leaves as one JSON object on standard
// output, where nothing else is written (stray output goes to standard error).
// The data key is read from the credential store by the child itself: it is
// never part of the arguments, the environment or the request.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fiscora {

inline constexpr const char* BOOK_WORKER_ARGUMENT = "--vat-book-worker";
inline constexpr const char* BOOK_WORKER_DATA_ARGUMENT = "--data";

// The arguments that start `worker` over `data_folder`.
std::vector<std::string> book_worker_arguments(std::string_view worker, const std::filesystem::path& data_folder);

// When the arguments are the worker role's, runs the worker and gives the exit
// code (0 once a result is written); otherwise nothing, and nothing is done.
std::optional<int> run_book_worker_process(int argc, char** argv);

}  // namespace fiscora
