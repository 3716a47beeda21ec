/*
 * Turns a JSON change log into the two lists shown to the user after an update and builds the
 * window that presents them. split_change_log sorts the raw entries into features, which carry an
 * index, and plain changes; group_changes then gathers the changes under their feature name. The
 * ChangelogView constructor runs the split first, since the subtitle, the cards and the divider
 * depend on whether features exist, and calls the grouping while filling the lower grid. Malformed
 * entries are skipped without an error, so a bad log still gives a usable window.
 */
#include "fiscora/views/changelog_view.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "fiscora/font_manager.h"
#include "fiscora/session.h"
#include "fiscora/utils/text_utils.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {
// Sort key for a feature whose index can't be read as an integer. It puts such features behind
// those with ordinary small numbers, but an index above 1000000000 would still come after them.
constexpr long long UNORDERED = 1000000000;

// A missing key, a value that isn't a string and a blank string all give the same empty result, so
// callers need only one test.
std::string trimmed_text(const JsonObject& object, const char* key) {
    const Json* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(text_utils::trim(std::string_view(value->get_string())));
}

// Accepts integers and numeric text alike: 7, "7" and " +7 " all give 7, while "7a", "", 7.5 and
// true give UNORDERED.
long long order_of(const Json& index) {
    if (index.is_int64()) return index.get_int64();
    // The range test comes before the cast because a larger unsigned value would not fit long
    // long; it falls through to UNORDERED instead.
    if (index.is_uint64() && index.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return static_cast<long long>(index.get_uint64());
    if (index.is_string()) {
        const std::string text(text_utils::trim(std::string_view(index.get_string())));
        long long value = 0;
        const char* first = text.data();
        // std::from_chars rejects a leading plus sign, so it is stepped over here.
        if (!text.empty() && text.front() == '+') ++first;
        const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
        // The whole text must be consumed, otherwise "12b" would pass as 12. A number too large
        // for long long sets the error and is refused as well.
        if (error == std::errc() && end == text.data() + text.size() && first != end) return value;
    }
    return UNORDERED;
}

QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// Anything but an array gives two empty lists. A plain string becomes a change without a feature
// name; an object goes to one list or the other depending on its index.
ChangelogSplit split_change_log(const Json& change_log) {
    ChangelogSplit out;
    if (!change_log.is_array()) return out;
    for (const Json& item : change_log.get_array()) {
        if (item.is_string()) {
            std::string text(text_utils::trim(std::string_view(item.get_string())));
            if (!text.empty()) out.changes.push_back({"", std::move(text)});
            continue;
        }
        if (!item.is_object()) continue;
        const JsonObject& object = item.get_object();
        std::string description = trimmed_text(object, "description");
        std::string feature = trimmed_text(object, "feature");
        // The description is the only required field: an object with just a feature name or an
        // index is dropped.
        if (description.empty()) continue;
        const Json* index = object.if_contains("index");
        // A null index counts as absent. One that is present but unreadable, such as "abc", still
        // makes the entry a feature; it only loses its place in the order.
        if (index != nullptr && !index->is_null())
            out.features.push_back({feature.empty() ? "New feature" : feature, std::move(description), *index});
        else
            out.changes.push_back({std::move(feature), std::move(description)});
    }
    // Stable, so features with equal or unreadable indexes keep their order from the log. Indexes
    // 2, "x", "1", "y" come out as "1", 2, "x", "y".
    std::stable_sort(out.features.begin(), out.features.end(), [](const auto& a, const auto& b) {
        return order_of(a.index) < order_of(b.index);
    });
    return out;
}

// Groups appear in the order their feature name is first met, and later entries join them even
// when not adjacent: A, B, A gives A with two descriptions, then B with one. The result always has
// at least one group and no group is without a description, which the grid in the constructor
// relies on.
std::vector<ChangelogGroup> group_changes(const std::vector<ChangelogChange>& changes) {
    std::vector<ChangelogGroup> groups;
    if (changes.empty()) {
        groups.push_back({"", {"No hay cambios adicionales para mostrar en esta versión."}});
        return groups;
    }
    for (const ChangelogChange& change : changes) {
        auto found = std::find_if(groups.begin(), groups.end(),
                                  [&change](const ChangelogGroup& g) { return g.feature == change.feature; });
        if (found == groups.end()) {
            groups.push_back({change.feature, {}});
            // push_back may move the vector's storage, so the iterator is taken again from the new
            // end.
            found = std::prev(groups.end());
        }
        found->descriptions.push_back(change.description);
    }
    return groups;
}

// Qt::Window makes this a window of its own although it has a parent. Any release type other than
// "major" is stored as "minor".
ChangelogView::ChangelogView(QWidget* parent, Session& session, const TranslationsModel&,
                             const std::string& new_version, const Json& change_log, const std::string& release_type)
    : QWidget(parent, Qt::Window),
      BaseGeometryMixin(&session),
      new_version_(new_version),
      release_type_(release_type == "major" ? "major" : "minor"),
      split_(split_change_log(change_log)) {
    setObjectName("changelog_view");
    // Closing destroys the object, so it must be created with new, and a raw pointer to it must
    // not be used after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(q("Novedades de Fiscora " + new_version_));
    FontManager& fonts = session.font_manager();

    auto* layout = new QGridLayout(this);
    layout->setColumnStretch(0, 1);
    auto* head = new QVBoxLayout;
    head->setContentsMargins(0, 30, 0, 15);
    head->setSpacing(5);
    auto* header = new QLabel(q("¡Descubre lo nuevo en Fiscora " + new_version_ + "!"), this);
    header->setObjectName("changelog_header");
    header->setFont(*fonts.get_font("xlarge", "bold"));
    header->setAlignment(Qt::AlignCenter);
    auto* subtitle = new QLabel(split_.features.empty() ? QStringLiteral("Cambios y mejoras incluidas en esta versión:")
                                                        : QStringLiteral("Nuevas funciones activadas en tu cuenta:"),
                                this);
    subtitle->setObjectName("changelog_subtitle");
    subtitle->setFont(*fonts.get_font("medium"));
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(QStringLiteral("color: grey;"));
    head->addWidget(header);
    head->addWidget(subtitle);
    layout->addLayout(head, 0, 0);

    auto* scroll = new QScrollArea(this);
    // Lets the inner widget follow the width of the viewport, which the word-wrapped labels need
    // to reflow when the window is resized.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(40, 10, 40, 10);
    const QString success = Theme::current().color("success").name();
    for (const ChangelogFeature& feature : split_.features) {
        auto* card = new QFrame(inner);
        card->setObjectName("changelog_card");
        card->setFrameShape(QFrame::StyledPanel);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(10, 10, 10, 10);
        auto* icon = new QLabel(QStringLiteral("\u2705"), card);
        icon->setFont(*fonts.get_font("xxlarge"));
        icon->setStyleSheet(QStringLiteral("color: %1;").arg(success));
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addSpacing(20);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new QLabel(q(feature.title), card);
        title->setObjectName("changelog_card_title");
        title->setFont(*fonts.get_font("normal", "bold"));
        auto* description = new QLabel(q(feature.description), card);
        description->setObjectName("changelog_card_description");
        description->setWordWrap(true);
        description->setMaximumWidth(600);
        description->setStyleSheet(QStringLiteral("color: grey;"));
        texts->addWidget(title);
        texts->addWidget(description);
        row->addLayout(texts, 1);
        auto* status = new QLabel(QStringLiteral("Activada"), card);
        status->setObjectName("changelog_card_status");
        status->setFont(*fonts.get_font("normal", "bold"));
        status->setStyleSheet(QStringLiteral("color: %1;").arg(success));
        row->addWidget(status);
        column->addWidget(card);
    }
    // The divider separates the cards from the general changes, so it is left out when there are
    // no cards above it.
    if (!split_.features.empty()) {
        auto* line = new QFrame(inner);
        line->setObjectName("changelog_line");
        line->setFrameShape(QFrame::HLine);
        column->addSpacing(25);
        column->addWidget(line);
        column->addSpacing(25);
    }
    auto* heading = new QLabel(QStringLiteral("Mejoras generales y correcciones:"), inner);
    heading->setObjectName("changelog_general_heading");
    heading->setFont(*fonts.get_font("normal", "bold"));
    heading->setContentsMargins(10, 0, 0, 15);
    column->addWidget(heading);
    auto* grid_frame = new QWidget(inner);
    auto* grid = new QGridLayout(grid_frame);
    grid->setContentsMargins(15, 0, 15, 0);
    grid->setColumnStretch(2, 1);
    // Runs on across groups rather than restarting. Groups of two and three descriptions fill rows
    // 0 to 1 and 2 to 4, with their badges in rows 0 and 2.
    int line_row = 0;
    for (const ChangelogGroup& group : group_changes(split_.changes)) {
        if (!group.feature.empty()) {
            auto* badge = new QLabel(q(" " + group.feature + " "), grid_frame);
            badge->setObjectName("changelog_badge");
            badge->setFont(*fonts.get_font("small", "bold"));
            set_bootstyle(badge, "inverse-secondary");
            // Placed before line_row advances, so the badge stands beside the first description of
            // its group.
            grid->addWidget(badge, line_row, 0, Qt::AlignTop | Qt::AlignRight);
        }
        for (const std::string& text : group.descriptions) {
            auto* bullet = new QLabel(QStringLiteral("•"), grid_frame);
            bullet->setStyleSheet(QStringLiteral("color: grey;"));
            auto* description = new QLabel(q(text), grid_frame);
            description->setObjectName("changelog_change");
            description->setWordWrap(true);
            description->setMaximumWidth(520);
            grid->addWidget(bullet, line_row, 1, Qt::AlignTop);
            grid->addWidget(description, line_row, 2, Qt::AlignTop);
            ++line_row;
        }
        // line_row is already past the group here, so its last row is line_row - 1. This can't
        // become -1, because even the first group brings at least one description.
        grid->setRowMinimumHeight(line_row - 1, 12);
    }
    column->addWidget(grid_frame);
    column->addStretch(1);
    // Called once the inner layout is in place, as QScrollArea requires for its content to show;
    // the scroll area then owns the widget.
    scroll->setWidget(inner);
    layout->addWidget(scroll, 2, 0);
    layout->setRowStretch(2, 1);

    auto* start = new QPushButton(QStringLiteral("Empezar a usar"), this);
    start->setObjectName("changelog_start_button");
    set_bootstyle(start, "primary");
    // Through the delete-on-close attribute this also destroys the window.
    connect(start, &QPushButton::clicked, this, &QWidget::close);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 20, 0, 20);
    bottom->addWidget(start, 0, Qt::AlignCenter);
    layout->addLayout(bottom, 3, 0);

    // The window is sized and tied to its parent before it is brought to the front, so it first
    // appears complete. Sizing throws when no screen is found, and the exception then leaves this
    // constructor.
    set_geometry_position(this, {.width = 900, .height = 800});
    register_safe_transient(this, parent);
    show_on_top(this);
}

}  // namespace fiscora
