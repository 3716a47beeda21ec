#pragma once
// The quick text filter of document lists: each row's search text is built once
// when the row enters the list, and a typed query is matched against it.
#include <string>
#include <string_view>
#include <unordered_map>

#include "fiscora/utils/treeview_dte_columns.h"

namespace fiscora::treeview_search_cache {

// Row identity (the document browser uses the generation code) -> search text.
// One per list window; its owner empties it on reload and drops deleted rows.
using SearchCache = std::unordered_map<std::string, std::string>;

// Lower-cased (Unicode rules), every "-" removed.
std::string normalize_text(std::string_view value);
// Outer white space removed, then normalize_text; inner blanks stay.
std::string normalize_query(std::string_view query);
// The text form of a row value as the list shows it.
std::string row_value_text(const DteRowValue& value);
// Each value lower-cased, followed by its hyphen-free copy when that differs,
// all joined with single blanks.
std::string build_row_search_text(const DteRow& values);
void cache_row_values(SearchCache& cache, const std::string& row_id, const DteRow& values);
// True when the normalised query is empty or occurs in the row's cached text.
bool cached_query_match(const SearchCache& cache, const std::string& row_id, std::string_view query);

}  // namespace fiscora::treeview_search_cache
