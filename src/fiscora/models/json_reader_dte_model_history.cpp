// The purchase history of a business: one small plain file per month that
// says in which month each purchase is stored, the older year-wide file (read
// and cleaned only) and the process-wide cache shared by every model of the
// business on every thread.
#include <fmt/format.h>

#include <charconv>
#include <iostream>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/json_reader_dte_model_detail.h"

namespace fiscora {

namespace fs = std::filesystem;
using namespace dte_model_detail;

namespace {

// Accepts the text only when it is a number from end to end: "03" gives 3, while "3x" and an empty
// text give nothing.
std::optional<int> number_of(std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// "YYYY-MM" as numbers; nothing for any other text.
std::optional<YearMonth> split_period(std::string_view period) {
    const auto dash = period.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto y = number_of(period.substr(0, dash));
    const auto m = number_of(period.substr(dash + 1));
    // Digit counts are not checked, so "2024-3" also gives {2024, 3}. The ranges keep the month
    // arithmetic and the four-digit file names meaningful.
    if (!y || !m || *y < 1 || *y > 9999 || *m < 1 || *m > 12) return std::nullopt;
    return YearMonth{*y, *m};
}

// The cache is keyed by the document id, so codes written in another case or
// form still meet their record.
std::optional<std::string> cache_key(std::string_view code) {
    // Writers and readers of the cache must all go through this function. Text that is no document
    // id has no key, and callers then skip the row or refuse the request.
    const auto id = uuid_utils::document_id(code);
    if (!id) return std::nullopt;
    return id->to_string();
}

// The year and month come from the caller and not from the row: they say which file holds the
// record, which is what a later move or deletion needs. Missing text fields become empty strings.
HistoryRecord record_of(const JsonObject& row, int year, int month) {
    HistoryRecord record;
    record.current_period = text_or_empty(row.if_contains("current_period"));
    record.original_period = text_or_empty(row.if_contains("original_period"));
    record.category = text_or_empty(row.if_contains("category"));
    record.date_source = text_or_empty(row.if_contains("date_source"));
    record.year = year;
    record.month = month;
    return record;
}

}  // namespace

// Gives the month of `period` and the three after it, or an empty set when the text is no period.
std::set<YearMonth> JsonReaderDteModel::_get_months_from_period(std::string_view period) {
    std::set<YearMonth> months;
    const auto start = split_period(period);
    if (!start) return months;
    const auto [y, m] = *start;
    // Shifting the month to count from zero makes the division carry into the year. For "2024-11"
    // the values 10, 11, 12 and 13 give 2024-11, 2024-12, 2025-01 and 2025-02.
    for (int i = 0; i < 4; ++i) months.insert({y + (m + i - 1) / 12, (m + i - 1) % 12 + 1});
    return months;
}

// Month files sit in a folder per year, for example 2024/dte_history_2024_03.json. The zero
// padding is part of the name, so readers and writers must both build it here.
fs::path JsonReaderDteModel::history_month_path(int y, int m) const {
    return history_base_path / fmt::format("{:04}", y) / fmt::format("dte_history_{:04}_{:02}.json", y, m);
}

// The year-wide file lies directly in the base folder, not in the year's subfolder.
fs::path JsonReaderDteModel::history_legacy_path(int y) const {
    return history_base_path / fmt::format("dte_history_{:04}.json", y);
}

// Returns nullptr when the month has no file, so that looking does not open a store for it. An
// error while testing also counts as absent, but opening a file that exists may still raise.
std::unique_ptr<DocumentStore> JsonReaderDteModel::_get_history_db_for_period(int y, int m) const {
    const fs::path path = history_month_path(y, m);
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;
    return std::make_unique<DocumentStore>(path);
}

std::unique_ptr<DocumentStore> JsonReaderDteModel::_get_legacy_history_db_for_year(int y) const {
    const fs::path path = history_legacy_path(y);
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;
    return std::make_unique<DocumentStore>(path);
}

// Looks only in memory and reads no file: a purchase of a month not yet loaded gives nothing.
std::optional<HistoryRecord> JsonReaderDteModel::cached_history(std::string_view codigo_generacion) const {
    const auto key = cache_key(codigo_generacion);
    if (!key) return std::nullopt;
    const std::lock_guard lock(_history_cache->mutex);
    const auto it = _history_cache->data.find(*key);
    if (it == _history_cache->data.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller can use it while other threads change the
    // cache.
    return it->second;
}

// Fills the shared cache for the given months. The lock is held through the file reads, so two
// threads cannot load the same month twice; others needing the cache wait meanwhile.
void JsonReaderDteModel::_load_history_for_periods(const std::set<YearMonth>& periods) {
    PurchaseHistoryCache& cache = *_history_cache;
    const std::lock_guard lock(cache.mutex);
    // Years for which this call has read a month file; the year-wide file is looked up for these
    // alone.
    std::set<int> years_read;
    for (const auto& pair : periods) {
        const auto [y, m] = pair;
        if (cache.loaded_months.contains(pair)) continue;
        const fs::path path = history_month_path(y, m);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            // A month without a file is remembered as loaded, so later calls do not go back to the
            // disk for it.
            cache.loaded_months.insert(pair);
            continue;
        }
        try {
            DocumentStore store(path);
            for (const auto& row : store.table().all()) {
                const std::string category = text_or_empty(row.members.if_contains("category"));
                // Rows of other categories are left out: the cache holds purchases only.
                if (!PURCHASES_CATEGORIES.contains(category)) continue;
                const auto key = cache_key(text_or_empty(row.members.if_contains("codigo_generacion")));
                if (!key) continue;
                // A later row with the same id replaces the earlier one, also across months. The
                // set is ordered, so the latest month read wins.
                cache.data[*key] = record_of(row.members, y, m);
            }
            store.close();
            // Marked only after the whole file was read. If reading raises, the month stays
            // unmarked and the next call tries again, while rows read so far remain in the cache.
            cache.loaded_months.insert(pair);
            years_read.insert(y);
            std::cout << fmt::format("Loaded history for {}-{:02} (NEW FORMAT)", y, m) << std::endl;
        } catch (const std::exception& e) {
            // The file may have gone between the existence test and the opening; that counts as a
            // month without history, not as an error.
            if (!fs::exists(path, ec)) {
                cache.loaded_months.insert(pair);
                continue;
            }
            std::cout << fmt::format("Error loading NEW FORMAT history for {}-{:02}: {}", y, m, e.what())
                      << std::endl;
        }
    }
    // The older year file only adds what no month file has said; reading it
    // after the months of the call gives the same records as in between.
    for (int y : years_read) {
        try {
            auto legacy = _get_legacy_history_db_for_year(y);
            if (!legacy) continue;
            std::cout << fmt::format("Found LEGACY history file for year {}, migrating...", y) << std::endl;
            const auto rows = legacy->table().all();
            for (const auto& row : rows) {
                const std::string category = text_or_empty(row.members.if_contains("category"));
                const std::string current = text_or_empty(row.members.if_contains("current_period"));
                // Seven characters are needed for the "YYYY-MM" part that is cut out below.
                if (!PURCHASES_CATEGORIES.contains(category) || current.size() < 7) continue;
                const auto key = cache_key(text_or_empty(row.members.if_contains("codigo_generacion")));
                // Records already cached win, so an old entry cannot override what a month file or
                // a registration has said.
                if (!key || cache.data.contains(*key)) continue;
                const auto month = split_period(current.substr(0, 7));
                // The 0 is a placeholder for a period that does not parse; the next line clears
                // it, so month 0 is never stored.
                HistoryRecord record = record_of(row.members, y, month ? month->second : 0);
                if (!month) record.month.reset();
                record.legacy = true;
                cache.data[*key] = std::move(record);
            }
            legacy->close();
            std::cout << fmt::format("Migrated {} records from LEGACY format for {}", rows.size(), y) << std::endl;
        } catch (const std::exception& e) {
            std::cout << fmt::format("Error reading LEGACY history for year {}: {}", y, e.what()) << std::endl;
        }
    }
    if (!cache.data.empty()) cache.last_updated = local_iso_now();
}

// Records that a purchase is filed under `current_period`. The order is: write the new row, remove
// the row from the old month, then update the cache. Failing to write ends the call with the cache
// untouched; failing to remove the old row is only logged and the call still succeeds.
HistoryOutcome JsonReaderDteModel::_register_dte_history(const std::string& codigo_generacion,
                                                         const std::string& current_period,
                                                         const std::string& original_period,
                                                         const std::string& category, const std::string& date_source,
                                                         const DocId& doc_id) {
    PurchaseHistoryCache& cache = *_history_cache;
    const std::lock_guard lock(cache.mutex);
    const auto target = split_period(current_period);
    const auto key = cache_key(codigo_generacion);
    if (!target || !key) return {false, "ERROR_UPDATING_HISTORY: invalid period or generation code"};
    const auto [new_year, new_month] = *target;
    const auto cached_it = cache.data.find(*key);
    // Points into the cache, so it is valid only until the entry is replaced near the end; the
    // lock keeps other threads from changing it meanwhile.
    const HistoryRecord* cached = cached_it != cache.data.end() ? &cached_it->second : nullptr;

    const std::string now = local_iso_now();
    JsonArray moved_from;
    // A change of period adds the old one to the trail. A purchase moved from 2024-01 to 2024-02
    // and then to 2024-03 carries both earlier periods, oldest first. Registering the same period
    // again adds nothing, and the row is then written with an empty trail.
    if (cached != nullptr && cached->current_period != current_period) {
        if (cached->moved_from) moved_from = *cached->moved_from;
        moved_from.push_back(JsonObject{{"period", cached->current_period}, {"moved_at", now}});
    }
    JsonObject row{{"codigo_generacion", codigo_generacion},
                   {"current_period", current_period},
                   {"original_period", original_period},
                   {"category", category},
                   {"date_source", date_source},
                   {"updated_at", now},
                   {"created_at", now},
                   {"moved_from", moved_from}};
    // The new row is written before the old one goes, so a failed write
    // leaves the history as it was.
    try {
        const fs::path path = history_month_path(new_year, new_month);
        fs::create_directories(path.parent_path());
        // Opened without the existence test used for lookups, because the first purchase of a
        // month has no file yet.
        DocumentStore store(path);
        store.table().upsert(doc_id, row);
        store.close();
    } catch (const std::exception& e) {
        return {false, std::string("ERROR_UPDATING_HISTORY: ") + e.what()};
    }

    // The old row is removed only when the cache knows its year and month and they differ from the
    // new ones. In the same month the upsert has already replaced the row, and removing it would
    // lose the purchase.
    if (cached != nullptr && cached->year && cached->month &&
        (*cached->year != new_year || *cached->month != new_month)) {
        const int old_year = *cached->year;
        const int old_month = *cached->month;
        bool removed = false;
        try {
            auto old_store = _get_history_db_for_period(old_year, old_month);
            // Raising leaves `removed` false, which sends the search on to the year-wide file
            // below.
            if (!old_store) throw StoreError("the month file does not exist");
            old_store->table().remove({doc_id});
            old_store->close();
            removed = true;
            std::cout << fmt::format("Removed from old period NEW FORMAT {}-{:02}", old_year, old_month) << std::endl;
        } catch (const std::exception& e) {
            std::cout << fmt::format("Error removing from NEW FORMAT {}-{:02}: {}", old_year, old_month, e.what())
                      << std::endl;
        }
        if (!removed) {
            try {
                if (auto legacy = _get_legacy_history_db_for_year(old_year)) {
                    legacy->table().remove({doc_id});
                    legacy->close();
                    std::cout << fmt::format("Removed from old period LEGACY FORMAT {}", old_year) << std::endl;
                }
            } catch (const std::exception& e) {
                std::cout << fmt::format("Error removing from LEGACY FORMAT {}: {}", old_year, e.what()) << std::endl;
            }
        }
    }

    // Built from the row just written, so the cache and the file agree. The trail is set
    // separately because record_of does not read it.
    HistoryRecord record = record_of(row, new_year, new_month);
    record.moved_from = std::move(moved_from);
    cache.data[*key] = std::move(record);
    cache.loaded_months.insert(*target);
    return {true, "HISTORY_REGISTERED"};
}

// Deletes by generation code, by ids or both; with neither it does nothing. Month file, year-wide
// file and cache are cleaned under one lock.
bool JsonReaderDteModel::_delete_from_history(std::optional<std::string> codigo_generacion,
                                              std::optional<std::vector<DocId>> doc_ids) {
    if (!codigo_generacion && !doc_ids) return false;
    PurchaseHistoryCache& cache = *_history_cache;
    const std::lock_guard lock(cache.mutex);
    // The model's own period is the starting guess. A cached record for the code replaces it, so a
    // purchase filed in another month is still found. With ids alone, only the model's period is
    // searched.
    int target_year = std::stoi(year);
    int target_month = std::stoi(month);
    std::optional<std::string> key = codigo_generacion ? cache_key(*codigo_generacion) : std::nullopt;
    bool has_cached = false;
    if (key) {
        if (const auto it = cache.data.find(*key); it != cache.data.end()) {
            has_cached = true;
            target_year = it->second.year.value_or(target_year);
            target_month = it->second.month.value_or(target_month);
        }
    }
    std::vector<DocId> ids;
    // Given ids take precedence over the code. A cache key is the text of a document id, so it can
    // be turned back into one here.
    if (doc_ids) ids = *doc_ids;
    else if (key) ids.push_back(*Uint128::from_string(*key));

    // Passes remove only the ids the table really holds and skips the call when there are none.
    // The result tells whether something went.
    auto remove_held = [&](DocumentStore& store) {
        EnhancedTable table = store.table();
        std::vector<DocId> held;
        for (const auto& id : ids)
            if (table.contains(id)) held.push_back(id);
        if (!held.empty()) table.remove(held);
        return !held.empty();
    };

    bool removed = false;
    try {
        if (auto store = _get_history_db_for_period(target_year, target_month)) {
            bool went = false;
            try {
                went = remove_held(*store);
            } catch (...) {
                // The store is closed on the failing path too, before the error goes on to the
                // handler that logs it.
                store->close();
                throw;
            }
            store->close();
            if (went) {
                removed = true;
                std::cout << fmt::format("Deleted from NEW FORMAT {}-{:02}", target_year, target_month) << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cout << fmt::format("Error deleting from NEW FORMAT {}-{:02}: {}", target_year, target_month, e.what())
                  << std::endl;
    }
    try {
        // Tried even when the month file gave up its row, because the same purchase may also stand
        // in the year-wide file.
        if (auto legacy = _get_legacy_history_db_for_year(target_year)) {
            bool went = false;
            try {
                went = remove_held(*legacy);
            } catch (...) {
                legacy->close();
                throw;
            }
            legacy->close();
            if (went) {
                removed = true;
                std::cout << fmt::format("Deleted from LEGACY FORMAT {}", target_year) << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cout << fmt::format("Error deleting from LEGACY FORMAT {}: {}", target_year, e.what()) << std::endl;
    }

    // A cached record alone is enough to go on, so the cache entry is cleared even when neither
    // file held a row.
    if (!removed && !has_cached) return false;
    if (doc_ids) {
        std::set<std::string> keys;
        for (const auto& id : *doc_ids) keys.insert(id.to_string());
        for (auto it = cache.data.begin(); it != cache.data.end();) {
            // erase returns the next element, which keeps the loop valid while it removes entries.
            if (keys.contains(it->first)) it = cache.data.erase(it);
            else ++it;
        }
    } else if (key) {
        cache.data.erase(*key);
    }
    return true;
}

}  // namespace fiscora
