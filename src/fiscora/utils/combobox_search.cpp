/*
 * Matches typed text against the choices of a combobox. Query and choices pass through the same
 * normalisation into UTF-32, and similarity_parts then blends containment, word hits and a
 * block-matching ratio into one score. rank_scored applies that score to the stored items and
 * sorts them; resolve tries exact and normalised equality first and falls back on the ranking. The
 * set_items overloads must run before a search: they fill items_, normalized_ and, for key/label
 * input, entries_, which share one index, so a change to one of these vectors has to be made to
 * the others too.
 */
#include "fiscora/utils/combobox_search.h"

#include <algorithm>

#include <QChar>
#include <QList>
#include <QString>

namespace fiscora {

namespace {

// The underscore is kept as part of a word, so "iva_21" stays one word instead of being split in
// two.
bool is_word_character(char32_t c) {
    return c == U'_' || QChar::isLetterOrNumber(c);
}

std::string to_utf8(const std::u32string& text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

// The views point into `text`, so the string must outlive the returned vector. Empty stretches
// between blanks give no word.
std::vector<std::u32string_view> split_words(const std::u32string& text) {
    std::vector<std::u32string_view> words;
    std::size_t start = 0;
    // The bound includes text.size() because a trailing blank leaves start exactly there; find()
    // then reports npos and the loop ends without adding a word.
    while (start <= text.size()) {
        const std::size_t end = text.find(U' ', start);
        const std::size_t stop = end == std::u32string::npos ? text.size() : end;
        if (stop > start) words.emplace_back(text.data() + start, stop - start);
        if (end == std::u32string::npos) break;
        start = end + 1;
    }
    return words;
}

}  // namespace

// Works through the text once after lower-casing and decomposing it. "Café-Bar " becomes "cafe
// bar": the accent is dropped, the hyphen turns into one blank and the outer blank disappears.
// Text made only of punctuation gives an empty result.
std::u32string normalize_search_text_u32(std::string_view text) {
    QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toLower();
    if (value.isEmpty()) return {};
    value = value.normalized(QString::NormalizationForm_KD);
    std::u32string out;
    bool pending_blank = false;
    for (const char32_t c : value.toUcs4()) {
        // Must come before the word test. Decomposition turns "é" into "e" plus a combining mark,
        // and that mark is neither letter nor number, so it would otherwise count as a blank and
        // split "cafés" into "cafe s".
        if (QChar::combiningClass(c) != 0) continue;
        const bool blank = !is_word_character(c);  // white space and punctuation alike
        if (blank) {
            pending_blank = true;
            continue;
        }
        // The blank is written only once a further word character arrives and something precedes
        // it, which collapses runs and keeps blanks off both ends.
        if (pending_blank && !out.empty()) out.push_back(U' ');
        pending_blank = false;
        out.push_back(c);
    }
    return out;
}

std::string normalize_search_text(std::string_view text) {
    return to_utf8(normalize_search_text_u32(text));
}

// --- QueryMatcher ---

QueryMatcher::QueryMatcher(std::u32string query) { set_query(std::move(query)); }

// The counts are rebuilt together with the text because quick_ratio reads them in place of query_;
// the two must describe the same query.
void QueryMatcher::set_query(std::u32string query) {
    query_ = std::move(query);
    query_counts_.clear();
    for (const char32_t c : query_) ++query_counts_[c];
}

// Counts shared characters regardless of their order. For query "aab" and item "abb" one "a" and
// one "b" are shared, giving 2 * 2 / 6, about 0.67.
double QueryMatcher::quick_ratio(const std::u32string& item) const {
    const std::size_t total = query_.size() + item.size();
    if (total == 0) return 1.0;
    // A copy, because matches use the counts up while the matcher has to stay unchanged for the
    // next item.
    std::unordered_map<char32_t, std::size_t> available = query_counts_;
    std::size_t common = 0;
    for (const char32_t c : item) {
        auto found = available.find(c);
        if (found != available.end() && found->second > 0) {
            --found->second;
            ++common;
        }
    }
    return 2.0 * static_cast<double>(common) / static_cast<double>(total);
}

// Finds the longest common run, then repeats the search to its left and right, using a stack of
// ranges instead of recursion. For "abcd" and "bcxd" it takes "bc", then "d" from the right-hand
// part, so the total is 3 and ratio() gives 6 / 8.
std::size_t QueryMatcher::matching_characters(const std::u32string& item) const {
    const std::u32string& a = query_;
    const std::u32string& b = item;
    struct Range {
        std::size_t alo, ahi, blo, bhi;
    };
    std::vector<Range> pending{{0, a.size(), 0, b.size()}};
    // Lengths of the common run ending at (i-1, j-1), one row per i.
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    std::size_t total = 0;
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        if (r.alo >= r.ahi || r.blo >= r.bhi) continue;
        std::size_t best_i = r.alo, best_j = r.blo, best_size = 0;
        // The rows are shared by the successive ranges. Without this reset, run lengths left by an
        // earlier range would let a block begin before r.alo.
        std::fill(previous.begin() + static_cast<std::ptrdiff_t>(r.blo),
                  previous.begin() + static_cast<std::ptrdiff_t>(r.bhi) + 1, 0);
        for (std::size_t i = r.alo; i < r.ahi; ++i) {
            // The zero in the border column stops a run from reaching back before r.blo.
            current[r.blo] = 0;
            for (std::size_t j = r.blo; j < r.bhi; ++j) {
                const std::size_t k = a[i] == b[j] ? previous[j] + 1 : 0;
                current[j + 1] = k;
                // Strictly longer only: the earliest block in a, then in b, wins ties.
                if (k > best_size) {
                    best_size = k;
                    // i is the last character of the run, so the start lies k - 1 before it: a run
                    // of 2 ending at 2 starts at 1.
                    best_i = i + 1 - k;
                    best_j = j + 1 - k;
                }
            }
            std::swap(previous, current);
        }
        if (best_size == 0) continue;
        total += best_size;
        // Both halves exclude the block just found, so the ranges shrink and no character is
        // counted twice. The order of the two pushes does not affect the sum.
        pending.push_back({best_i + best_size, r.ahi, best_j + best_size, r.bhi});
        pending.push_back({r.alo, best_i, r.blo, best_j});
    }
    return total;
}

double QueryMatcher::ratio(const std::u32string& item) const {
    const std::size_t total = query_.size() + item.size();
    if (total == 0) return 1.0;
    return 2.0 * static_cast<double>(matching_characters(item)) / static_cast<double>(total);
}

// --- similarity ---

SimilarityParts similarity_parts(const QueryMatcher& matcher, const std::u32string& item) {
    SimilarityParts parts;
    const std::u32string& query = matcher.query();
    // An empty side leaves the parts at 0, although the two ratio methods would return 1.0 for a
    // pair of empty texts.
    if (query.empty() || item.empty()) return parts;
    parts.containment = item.find(query) != std::u32string::npos ? 0.7 : 0.0;

    const auto query_words = split_words(query);
    const auto item_words = split_words(item);
    std::size_t found = 0;
    for (const auto& word : query_words) {
        for (const auto& candidate : item_words) {
            // A query word may sit anywhere inside an item word, and the break counts it once
            // however many item words hold it. "ana lop" against "ana lopez" finds both words and
            // scores 1.0 here.
            if (candidate.find(word) != std::u32string_view::npos) {
                ++found;
                break;
            }
        }
    }
    if (!query_words.empty()) parts.token_score = static_cast<double>(found) / static_cast<double>(query_words.size());

    parts.quick_ratio = matcher.quick_ratio(item);
    if (parts.quick_ratio < 0.2 && parts.containment == 0.0 && parts.token_score < 0.3) return parts;

    // The words of a contained query also lie inside item words, so containment brings this to 0.7
    // + 0.3.
    const double direct = parts.containment + 0.3 * parts.token_score;
    // The quick ratio bounds the sequence ratio: when even that bound stays
    // under the cut-off, the full ratio cannot change the outcome.
    const double bound = std::max(direct, 0.65 * parts.token_score + 0.35 * parts.quick_ratio);
    // With no containment and no word hit, a quick ratio of 0.6 gives a bound of 0.21, and the
    // costly block search is skipped.
    if (bound < 0.25) return parts;

    parts.sequence_ratio = matcher.ratio(item);
    const double score = std::max(direct, 0.65 * parts.token_score + 0.35 * parts.sequence_ratio);
    // Weak scores become exactly 0, which is what rank_scored uses to leave an item out.
    parts.score = score < 0.25 ? 0.0 : score;
    return parts;
}

double similarity(const QueryMatcher& matcher, const std::u32string& item) {
    return similarity_parts(matcher, item).score;
}

// Builds a new matcher per call; loops over many items should keep one matcher, as rank_scored
// does.
double similarity(std::string_view query, std::string_view item) {
    return similarity(QueryMatcher(normalize_search_text_u32(query)), normalize_search_text_u32(item));
}

// --- ComboboxSearch ---

void ComboboxSearch::clear_items() {
    items_.clear();
    entries_.clear();
    display_index_.clear();
    normalized_.clear();
    // The overload for plain texts relies on this reset, since it never sets the flag itself.
    mapping_ = false;
}

void ComboboxSearch::set_items(const std::vector<std::string>& items) {
    clear_items();
    items_ = items;
    normalized_.reserve(items_.size());
    for (const auto& item : items_) normalized_.emplace_back(normalize_search_text_u32(item));
}

void ComboboxSearch::set_items(const std::vector<std::pair<std::string, std::string>>& entries) {
    clear_items();
    mapping_ = true;
    items_.reserve(entries.size());
    entries_.reserve(entries.size());
    for (const auto& [key, label] : entries) {
        Entry entry{key, label, key + " " + label};
        // emplace keeps the first index when two entries share a display text. The size is read
        // before the entry is appended, so it equals the index the entry is about to get.
        display_index_.emplace(entry.display, entries_.size());
        items_.push_back(entry.display);
        normalized_.emplace_back(normalize_search_text_u32(entry.display));
        // Moved last, because the lines above still read entry.display.
        entries_.push_back(std::move(entry));
    }
}

// `index` must be below items_.size(). Both set_items overloads fill the slots in advance, so this
// is normally a plain lookup; a slot found empty is computed and kept.
const std::u32string& ComboboxSearch::normalized(std::size_t index) const {
    if (index >= normalized_.size()) normalized_.resize(items_.size());
    auto& cached = normalized_[index];
    if (!cached) cached = normalize_search_text_u32(items_[index]);
    return *cached;
}

std::vector<std::pair<std::size_t, double>> ComboboxSearch::rank_scored(std::string_view query) const {
    std::vector<std::pair<std::size_t, double>> ranked;
    const QueryMatcher matcher(normalize_search_text_u32(query));
    if (matcher.query().empty()) return ranked;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const double score = similarity(matcher, normalized(i));
        if (score > 0.0) ranked.emplace_back(i, score);
    }
    // The sort has to be stable so that equal scores keep the order of the items.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& left, const auto& right) { return left.second > right.second; });
    return ranked;
}

std::vector<std::size_t> ComboboxSearch::rank(std::string_view query) const {
    std::vector<std::size_t> order;
    for (const auto& [index, score] : rank_scored(query)) order.push_back(index);
    return order;
}

ComboboxPayload ComboboxSearch::entry_payload(const Entry& entry) {
    return {{"key", entry.key}, {"label", entry.label}, {"display", entry.display}};
}

// Compares the text exactly, case and accents included. Plain items are scanned in order; map
// entries are looked up in display_index_, whose value is the position in entries_.
std::optional<ComboboxPayload> ComboboxSearch::payload_for_display(std::string_view display) const {
    if (!mapping_) {
        for (const auto& item : items_) {
            if (item == display) return ComboboxPayload{{"value", item}};
        }
        return std::nullopt;
    }
    const auto found = display_index_.find(display);
    if (found == display_index_.end()) return std::nullopt;
    return entry_payload(entries_[found->second]);
}

std::optional<ComboboxPayload> ComboboxSearch::resolve(std::string_view text) const {
    const std::string trimmed =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
    if (trimmed.empty()) return std::nullopt;
    // Plain lists accept free text: whatever was typed comes back as the value, whether or not it
    // is among the items.
    if (!mapping_) return ComboboxPayload{{"value", trimmed}};

    // From here the tests go from strict to loose: exact display, exact key, normalised equality,
    // then the best fuzzy match. An exact key therefore wins over another entry that is merely
    // similar.
    if (auto by_display = payload_for_display(trimmed)) return by_display;
    for (const auto& entry : entries_) {
        if (entry.key == trimmed) return entry_payload(entry);
    }
    const std::u32string wanted = normalize_search_text_u32(trimmed);
    // Typed punctuation normalises to nothing and would otherwise equal an entry whose key or
    // label does so too.
    if (!wanted.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& entry = entries_[i];
            if (normalized(i) == wanted || normalize_search_text_u32(entry.label) == wanted ||
                normalize_search_text_u32(entry.key) == wanted) {
                return entry_payload(entry);
            }
        }
    }
    const auto ranked = rank_scored(trimmed);
    // The ranking is sorted best first, so testing its front is enough. Its index fits entries_
    // because map entries run parallel to items_.
    if (!ranked.empty() && ranked.front().second >= RESOLVE_MIN_SCORE) return entry_payload(entries_[ranked.front().first]);
    return std::nullopt;
}

}  // namespace fiscora
