#pragma once
// The generated months the annex and book benchmarks read: one business, its
// documents numbered 1..N and stored encrypted in a period's tables.
#include <chrono>
#include <string>

#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/session.h"

namespace bench_books {

using namespace fiscora;

inline const Uint128 BIZ = Uint128::from_u64(123456);

// n in `width` digits, zero-padded.
inline std::string serial(int n, int width) {
    std::string digits = std::to_string(n);
    return std::string(static_cast<std::size_t>(width) - digits.size(), '0') + digits;
}

// Stores documents 1..count of the period: `document_of(n)` gives the table and
// the DTE, stored under its generation code.
template <typename DocumentOf>
void store_documents(const std::string& year, const std::string& month, int count, DocumentOf&& document_of) {
    JsonReaderDteModel period(Session::instance(), year, month, BIZ);
    for (int n = 1; n <= count; ++n) {
        const auto [table, dte] = document_of(n);
        const std::string code(dte.at("identificacion").at("codigoGeneracion").as_string());
        period.store()->table(table).insert(period.make_stored_record(dte).as_object(),
                                            *JsonReaderDteModel::guuid_as_int(code));
    }
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_books
