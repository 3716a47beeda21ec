#pragma once
// Fuzzy search over the choices of a searchable combobox: text normalisation
// (case, accents and punctuation ignored), the similarity score, ranking and
// the resolution of a typed text to one choice. Standard types only; the
// widget (views/widgets/enhanced_combobox.h) is a thin layer over this.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fiscora {

// Lower-cased, NFKD-decomposed with combining marks dropped, every character
// that is neither a word character nor white space turned into a blank, runs
// of white space collapsed and outer blanks removed. UTF-8 in and out.
std::string normalize_search_text(std::string_view text);
std::u32string normalize_search_text_u32(std::string_view text);

// The gestalt (Ratcliff/Obershelp) matcher for one query against many items.
// The query is the first sequence: of equally long common blocks the one
// starting earliest in the query wins, then the one starting earliest in the item.
class QueryMatcher {
public:
    explicit QueryMatcher(std::u32string query = {});
    void set_query(std::u32string query);
    const std::u32string& query() const { return query_; }

    // 2 * characters in common as multisets / total length: an upper bound of ratio().
    double quick_ratio(const std::u32string& item) const;
    // 2 * characters of the matching blocks / total length.
    double ratio(const std::u32string& item) const;
    // Characters of the matching blocks.
    std::size_t matching_characters(const std::u32string& item) const;

private:
    std::u32string query_;
    std::unordered_map<char32_t, std::size_t> query_counts_;
};

// The parts of one comparison, for callers that show or check them.
struct SimilarityParts {
    double containment = 0.0;  // 0.7 when the query is a piece of the item
    double token_score = 0.0;  // share of query words found inside an item word
    double quick_ratio = 0.0;
    double sequence_ratio = 0.0;  // left 0 when the quick-ratio cut applies
    double score = 0.0;
};

// Scores a normalised item against the matcher's normalised query (0 to 1).
SimilarityParts similarity_parts(const QueryMatcher& matcher, const std::u32string& item);
double similarity(const QueryMatcher& matcher, const std::u32string& item);
// Convenience for two raw texts (both normalised here).
double similarity(std::string_view query, std::string_view item);

// What a selection hands out: for map items "key", "label" and "display", for
// plain items "value".
using ComboboxPayload = std::map<std::string, std::string>;

// The choices of one combobox: plain texts or key/label entries shown as
// "key label", with their normalised forms computed once.
class ComboboxSearch {
public:
    struct Entry {
        std::string key;
        std::string label;
        std::string display;
    };

    void set_items(const std::vector<std::string>& items);
    void set_items(const std::vector<std::pair<std::string, std::string>>& entries);
    void clear_items();

    const std::vector<std::string>& items() const { return items_; }
    bool is_mapping() const { return mapping_; }

    // Indexes of the items scoring above 0 for `query`, best first; equal
    // scores keep item order. An empty normalised query ranks nothing.
    std::vector<std::size_t> rank(std::string_view query) const;
    // The same with the scores.
    std::vector<std::pair<std::size_t, double>> rank_scored(std::string_view query) const;

    // The payload of a shown row, or nothing when it is no item.
    std::optional<ComboboxPayload> payload_for_display(std::string_view display) const;
    // Resolves a typed or chosen text to one choice, or nothing.
    std::optional<ComboboxPayload> resolve(std::string_view text) const;

    // The lowest score at which the best-ranked entry still resolves a text.
    static constexpr double RESOLVE_MIN_SCORE = 0.45;

private:
    const std::u32string& normalized(std::size_t index) const;
    static ComboboxPayload entry_payload(const Entry& entry);

    std::vector<std::string> items_;
    std::vector<Entry> entries_;  // map items only, parallel to items_
    std::map<std::string, std::size_t, std::less<>> display_index_;
    bool mapping_ = false;
    mutable std::vector<std::optional<std::u32string>> normalized_;
};

}  // namespace fiscora
