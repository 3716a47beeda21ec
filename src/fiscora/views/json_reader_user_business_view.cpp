/*
 * Shows the signed-in user's businesses in a three-column table and starts the work done on them:
 * registering or modifying a business, browsing its documents, importing from e-mail,
 * synchronizing and deleting. The constructor prepares user_data, sizes the root window, builds
 * the widgets, loads the rows and, a second later, checks whether a changelog is due. Selecting a
 * row stores its id in selected_business, which the menu, the imports and the deletion work from.
 * The business windows come from factories held in the registry, and a handle with the business id
 * is kept for each one opened. The deletion reads those handles and refuses while a window for the
 * same business still exists.
 */
#include "fiscora/views/json_reader_user_business_view.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include "fiscora/controllers/startup_support.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/main.h"
#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/translations_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/platform/host_system.h"
#include "fiscora/utils/text_format.h"
#include "fiscora/utils/version_utils.h"
#include "fiscora/version.h"
#include "fiscora/views/base_geometry_mixin.h"
#include "fiscora/views/changelog_view.h"
#include "fiscora/views/message_boxes.h"
#include "fiscora/views/messagebox_utils.h"
#include "fiscora/views/theme.h"
#include "fiscora/views/widgets/accessible_toast.h"

namespace fiscora {
namespace fs = std::filesystem;
namespace {
constexpr const char* LOGGER = "fiscora.views.json_reader_user_business_view";
// Item role holding the business id as decimal text on column 0. Lookups and selection read this
// role rather than the visible third column, so a change to how that column is displayed does not
// affect them.
constexpr int ROW_ID_ROLE = Qt::UserRole + 1;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A null object, a missing key and a value that is not a string all give an empty string, so
// callers can pass the result of an optional lookup without testing it first.
std::string text_member(const JsonObject* object, const char* key) {
    if (object == nullptr) return {};
    const Json* value = object->if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Accepts ASCII digits only and rejects the empty string: "42" passes, "-42" and "4 2" do not.
bool is_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives nothing when the file cannot be opened. Text that opens but does not parse is left to
// json_text::parse, so callers keep this call inside a try block.
std::optional<Json> read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return json_text::parse(content.str());
}
}  // namespace

// Leaves 24 points of width and 96 of height free, but does not go below 900 x 640. A 1440 x 900
// screen gives 1416 x 804 at (12, 32): half of the spare width on the left, a third of the spare
// height on top. On an 800 x 600 screen the minimum wins and the offsets would turn negative, so
// they are held at 0 and the window's top left corner stays on the screen.
RootPlacement macos_user_business_geometry(int screen_width, int screen_height) {
    RootPlacement out;
    out.width = std::max(900, screen_width - 24);
    out.height = std::max(640, screen_height - 96);
    out.x = std::max(0, (screen_width - out.width) / 2);
    out.y = std::max(0, (screen_height - out.height) / 3);
    return out;
}

// Each pair is (id, text). Rows are ordered by text, and equal texts by id, so the result does not
// depend on the order the rows came in. Both are compared as strings: for ("2","B"), ("9","A"),
// ("10","A") the ascending order is 10, 9, 2, because "10" sorts before "9".
std::vector<std::string> sorted_row_ids(std::vector<std::pair<std::string, std::string>> id_and_text, bool descending) {
    std::stable_sort(id_and_text.begin(), id_and_text.end(), [descending](const auto& a, const auto& b) {
        // Descending swaps the operands instead of negating the ascending result. A negated
        // comparison would call equal rows smaller than each other, which std::stable_sort does
        // not allow.
        const auto left = std::tie(a.second, a.first);
        const auto right = std::tie(b.second, b.first);
        return descending ? right < left : left < right;
    });
    std::vector<std::string> ids;
    ids.reserve(id_and_text.size());
    for (auto& entry : id_and_text) ids.push_back(std::move(entry.first));
    return ids;
}

// Both the document browser and the import requests take their data from this form of the record,
// so the two see the same selection for a business.
JsonObject business_selected_info(const JsonObject& record, const Uint128& business_id,
                                  const std::optional<Uint128>& user_id) {
    return JsonReaderBusinessModel::make_business_selection(record, business_id, user_id).to_json();
}

// Picks the first entry, in the order the changelog object yields them, that is not older than the
// installed version. With 1.2.0 installed and entries 1.1.0, 1.2.0, 1.3.0, the first is skipped
// and 1.2.0 is taken. When there is no changelog, no entry qualifies or a version cannot be
// parsed, the version and release type passed in come back with an empty change list.
ChangelogChoice choose_changelog(const std::optional<Json>& changelog, std::string version, std::string release_type) {
    ChangelogChoice out{std::move(version), std::move(release_type), {}};
    if (!changelog || !changelog->is_object()) return out;
    try {
        const VersionUtils::Version installed = VersionUtils::parse_version(out.version);
        for (const auto& member : changelog->get_object()) {
            if (!member.value().is_object()) continue;
            VersionUtils::Version name = VersionUtils::parse_version(std::string_view(member.key()));
            // "1.1.0" is the same release as "1.1.0.0".
            if (name.size() < installed.size()) name.resize(installed.size(), 0);
            if (name < installed) continue;
            const JsonObject& entry = member.value().get_object();
            out.version = std::string(member.key());
            if (const Json* type = entry.if_contains("release_type"); type && type->is_string())
                out.release_type = std::string(type->get_string());
            if (const Json* items = entry.if_contains("change_log"); items && items->is_array()) {
                for (const Json& item : items->get_array()) {
                    if (item.is_string()) {
                        // A plain string is wrapped as an object with a "description" member, so
                        // the list handed to the changelog window holds objects only. Items that
                        // are neither strings nor objects are dropped.
                        JsonObject change;
                        change["description"] = item.get_string();
                        out.change_log.emplace_back(std::move(change));
                    } else if (item.is_object()) {
                        out.change_log.push_back(item);
                    }
                }
            }
            break;
        }
    } catch (const std::exception&) {
        out.change_log.clear();
    }
    return out;
}

// ------------------------------------------------------------ window

JsonReaderUserBusinessView::JsonReaderUserBusinessView(QMainWindow& root, const JsonObject& user, Session& session_in)
    : QWidget(&root),
      OnboardingUIMixin(this, &session_in, &ShellRegistry::texts_of(root), &root),
      user_data(user),
      session(session_in),
      user_id(session_in.user_id),
      json_reader_business_model(session_in, &ShellRegistry::texts_of(root)),
      json_reader_user_model(session_in, &ShellRegistry::texts_of(root), true),
      root_(root),
      texts_(ShellRegistry::texts_of(root)),
      registry_(ShellRegistry::of(root)) {
    setObjectName("json_reader_user_business");
    // An absent or non-text folder becomes an empty string, which _download_folder_exists later
    // reports to the user as a missing path.
    download_location = text_member(&user_data, "download_location");
    JsonObject& filters = dte_filters();
    const JsonObject* security = user_data.if_contains("security") && user_data.at("security").is_object()
                                     ? &user_data.at("security").get_object()
                                     : nullptr;
    // The user's security setting replaces whatever the filters held under this key, and a record
    // without the setting counts as false. _active_accounts reads the flag back from the filters,
    // not from the security section.
    if (security != nullptr && security->contains("export_decrypted_downloads"))
        filters["export_decrypted_downloads"] = security->at("export_decrypted_downloads");
    else
        filters["export_decrypted_downloads"] = false;
    if (!filters.contains("enable_detailed_email_logs")) filters["enable_detailed_email_logs"] = 0;
    // Called for its side effect: it creates the member if it is absent. With both sections in
    // place from here on, later calls to dte_filters() and dte_processing() find them instead of
    // inserting, so pointers into them are not moved by such an insertion. The filters reference
    // above is not used after this call for the same reason.
    dte_processing();
    // A new list starts with no browser on record. Otherwise an id left from an earlier list could
    // still be compared in delete_business.
    registry_.json_reader_dte_business_doc_id.reset();

    // The prompts and the changelog window go through replaceable members, so a caller can answer
    // or record them without showing a dialog. The defaults are set before the table is loaded and
    // the timer started. Note the argument order: the parent comes first here and last in
    // show_question_dialog.
    ask = [](QWidget* parent, const QString& title, const QString& message) {
        return MessageBoxUtils::show_question_dialog(title, message, parent);
    };
    toast = [this](const QString& title, const QString& message, const std::string& bootstyle, int duration_ms,
                   bool sound, const QString& icon) {
        auto* shown = new AccessibleToast(toast_parent(), &session, title, message, bootstyle, duration_ms, icon, sound);
        shown->show();
    };
    open_changelog = [this](const ChangelogChoice& choice) -> QWidget* {
        // The chosen list is passed as a JSON value built from the choice, so the caller's
        // ChangelogChoice is not altered.
        auto* view = new ChangelogView(&root_, session, texts_, choice.version, Json(choice.change_log),
                                       choice.release_type);
        registry_.register_window(view);
        return view;
    };

    root_.setWindowTitle(tr_key("title_user_business"));
    if (current_host_system() == HostSystem::MacOS) {
        const QSize screen = BaseGeometryMixin::_get_root_window_screen_size(&root_);
        const RootPlacement place = macos_user_business_geometry(screen.width(), screen.height());
        root_.setGeometry(place.x, place.y, place.width, place.height);
    } else {
        root_.showMaximized();
        // Some window managers do not grant the request at once or at all; the fixed geometry then
        // gives the window a usable size.
        if (!root_.isMaximized()) root_.setGeometry(40, 40, 1600, 900);
    }
    root_.setWindowFlag(Qt::WindowStaysOnTopHint, false);

    _build();
    treeview_table_user_business_load();
    // The timer fires from the event loop, so the changelog check normally runs after the
    // constructor has returned and create() has installed the view. If the view is destroyed
    // within that second, the context object cancels the timer, and the guarded pointer covers the
    // callback as well.
    QPointer<JsonReaderUserBusinessView> self(this);
    QTimer::singleShot(1000, this, [self] {
        if (self) self->check_and_show_changelog();
    });
}

JsonReaderUserBusinessView::~JsonReaderUserBusinessView() = default;

// Builds the view first and only then swaps it in. The previous central widget has to be taken out
// before setCentralWidget, because the main window would otherwise dispose of the widget it
// replaces and there would be no login form to return to.
QWidget* JsonReaderUserBusinessView::create(QMainWindow& root, const JsonObject& user, Session& session) {
    auto* view = new JsonReaderUserBusinessView(root, user, session);
    // The login form stays underneath, hidden, for the next logout.
    if (QWidget* previous = root.takeCentralWidget(); previous != nullptr) {
        previous->hide();
        // takeCentralWidget hands ownership to the caller. Making the root its parent again keeps
        // the form alive and has it destroyed together with the root.
        previous->setParent(&root);
    }
    root.setCentralWidget(view);
    return view;
}

QString JsonReaderUserBusinessView::tr_key(const char* key) const { return q(texts_.get_translation(key)); }

// Returns a live reference into user_data, so changes made through it are seen by later readers of
// the filters. A member that is missing or is not an object is replaced by an empty object first.
JsonObject& JsonReaderUserBusinessView::dte_filters() {
    Json& value = user_data["dte_filters"];
    if (!value.is_object()) value = JsonObject{};
    return value.get_object();
}

// Works as dte_filters() does, for the second section. The reference holds only while this view
// exists and the member is not replaced.
JsonObject& JsonReaderUserBusinessView::dte_processing() {
    Json& value = user_data["dte_processing"];
    if (!value.is_object()) value = JsonObject{};
    return value.get_object();
}

void JsonReaderUserBusinessView::_build() {
    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    main_frame = new QWidget(this);
    main_frame->setObjectName("main_frame");
    outer->addWidget(main_frame, 0, 0);
    auto* layout = new QGridLayout(main_frame);

    auto* buttons = new QWidget(main_frame);
    auto* row = new QGridLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    create_button_ = new QPushButton(QStringLiteral("\u2795 ") + tr_key("create_businesses"), buttons);
    create_button_->setObjectName("create_button");
    download_button_ = new QPushButton(QStringLiteral("\U0001F4E5 ") + tr_key("download_json_files_from_email"), buttons);
    download_button_->setObjectName("download_button");
    set_bootstyle(download_button_, "secondary");
    synchronize_button_ = new QPushButton(QStringLiteral("\U0001F501 ") + tr_key("synchronize"), buttons);
    synchronize_button_->setObjectName("synchronize_button");
    set_bootstyle(synchronize_button_, "warning");
    help_label_ = new QLabel(QStringLiteral(" [?] "), buttons);
    help_label_->setObjectName("sync_help_label");
    help_label_->setCursor(Qt::PointingHandCursor);
    set_bootstyle(help_label_, "info");
    row->addWidget(create_button_, 0, 0);
    row->addWidget(download_button_, 0, 2);
    row->addWidget(synchronize_button_, 0, 3);
    row->addWidget(help_label_, 0, 4);
    // The empty last column takes up the spare width, which keeps the buttons together on the
    // left.
    row->setColumnStretch(5, 1);
    // These three act on a selected business, so they stay hidden until set_selected_business
    // shows them. delete_business hides them again.
    download_button_->hide();
    synchronize_button_->hide();
    help_label_->hide();
    attach_help_popover(help_label_, "popover_sync_help_msg", "popover_sync_help_title");
    layout->addWidget(buttons, 0, 0);

    treeview_table_user_business = new QTreeWidget(main_frame);
    treeview_table_user_business->setObjectName("treeview_table_user_business");
    treeview_table_user_business->setColumnCount(3);
    treeview_table_user_business->setHeaderLabels({tr_key("name_legal"), tr_key("name_business"), tr_key("business_id")});
    treeview_table_user_business->setRootIsDecorated(false);
    treeview_table_user_business->setSelectionMode(QAbstractItemView::SingleSelection);
    // The tree does not handle context menu events itself; eventFilter opens the business menu
    // from the mouse press instead.
    treeview_table_user_business->setContextMenuPolicy(Qt::NoContextMenu);
    treeview_table_user_business->header()->setDefaultAlignment(Qt::AlignCenter);
    treeview_table_user_business->header()->setSectionsClickable(true);
    treeview_table_user_business->header()->setSectionResizeMode(QHeaderView::Stretch);
    treeview_table_user_business->setColumnWidth(0, 150);
    treeview_table_user_business->setColumnWidth(1, 75);
    treeview_table_user_business->setColumnWidth(2, 50);
    layout->addWidget(treeview_table_user_business, 1, 0);
    layout->setRowStretch(1, 1);
    layout->setColumnStretch(0, 1);

    connect(create_button_, &QPushButton::clicked, this, [this] { create_businesses(); });
    connect(download_button_, &QPushButton::clicked, this, [this] { download_json_files_from_email(); });
    connect(synchronize_button_, &QPushButton::clicked, this, [this] { synchronize_json_files_from_email(); });
    connect(treeview_table_user_business, &QTreeWidget::itemSelectionChanged, this,
            [this] { set_selected_business(); });
    // The click passes the direction stored for that column, and sort_treeview_column stores the
    // opposite one when it has finished. Repeated clicks on one header therefore alternate.
    connect(treeview_table_user_business->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { sort_treeview_column(column, sort_descending_.at(column)); });
    // Two filters are needed because Qt delivers mouse events to the viewport of a scroll area,
    // while key presses go to the tree itself.
    treeview_table_user_business->viewport()->installEventFilter(this);
    treeview_table_user_business->installEventFilter(this);
    // Comes last because it needs the three buttons to exist.
    _refresh_seams();
}

// Runs after building and again on each selection, so a factory that was set in the meantime
// enables its button without rebuilding the view.
void JsonReaderUserBusinessView::_refresh_seams() {
    // Windows not yet available are shown disabled and open nothing.
    create_button_->setEnabled(static_cast<bool>(registry_.register_business_factory));
    download_button_->setEnabled(static_cast<bool>(registry_.insert_files_factory));
    synchronize_button_->setEnabled(static_cast<bool>(registry_.insert_files_factory));
}

// Returning true ends the handling of an event, so the tree does not act on it too. A plain left
// press is passed on, since the tree must still select the row.
bool JsonReaderUserBusinessView::eventFilter(QObject* watched, QEvent* event) {
    if (treeview_table_user_business != nullptr && watched == treeview_table_user_business->viewport()) {
        if (event->type() == QEvent::MouseButtonDblClick) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Only the height within the viewport is passed on; the column under the pointer makes
            // no difference to which business opens.
            open_json_reader_dte_view(mouse->position().toPoint().y());
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const bool menu = mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton ||
                              (mouse->button() == Qt::LeftButton && (mouse->modifiers() & Qt::ControlModifier));
            if (menu) {
                open_business_menu(mouse->globalPosition().toPoint());
                return true;  // a menu click leaves the selection alone
            }
        }
    } else if (watched == treeview_table_user_business && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Qt reports the main Enter key as Key_Return and the keypad one as Key_Enter, so both are
        // tested.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            open_json_reader_dte_view();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Walks the rows and compares the ids as decimal text; null means the business is not listed. The
// insertion uses this to avoid a second row for one id, on which the id-keyed map in
// sort_treeview_column relies.
QTreeWidgetItem* JsonReaderUserBusinessView::_row(const Uint128& business_id) const {
    const QString id = q(business_id.to_string());
    for (int i = 0; i < treeview_table_user_business->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = treeview_table_user_business->topLevelItem(i);
        if (item->data(0, ROW_ID_ROLE).toString() == id) return item;
    }
    return nullptr;
}

// Without a user id no query is made and the outcome stays empty, so that case takes the same path
// as a user who has no businesses: the table is hidden and the empty state is shown in its place.
// Existing rows are not cleared; a repeated load adds only ids that are not listed yet.
void JsonReaderUserBusinessView::treeview_table_user_business_load() {
    MatchesOutcome matches;
    if (user_id) {
        JsonReaderUserBusinessModel model(session, texts_);
        matches = model.get_matches(*user_id);
    }
    if (matches.businesses.empty()) {
        treeview_table_user_business->setToolTip(tr_key("must_create_business_before_continue"));
        treeview_table_user_business->hide();
        show_empty_state(main_frame, treeview_table_user_business, "must_create_business_before_continue");
        return;
    }
    hide_empty_state(treeview_table_user_business);
    treeview_table_user_business->show();
    treeview_table_user_business->setToolTip(tr_key("select_business"));
    // Records and ids are parallel lists matched by position. Stopping at the shorter one keeps a
    // record from being read without its id. With 3 records and 2 ids, two rows are added.
    for (std::size_t i = 0; i < matches.businesses.size() && i < matches.ids.size(); ++i) {
        const JsonObject& record = matches.businesses[i];
        // A record without a usable "business_information" object still gets a row, with empty
        // names, so the business can be selected.
        const JsonObject* information = record.if_contains("business_information") &&
                                                record.at("business_information").is_object()
                                            ? &record.at("business_information").get_object()
                                            : nullptr;
        insert_treeview_table_user_business(text_member(information, "name_legal"),
                                            text_member(information, "name_business"), matches.ids[i]);
    }
}

void JsonReaderUserBusinessView::insert_treeview_table_user_business(const std::string& name_legal,
                                                                     const std::string& name_business,
                                                                     const Uint128& business_id) {
    if (_row(business_id) == nullptr) {
        auto* item = new QTreeWidgetItem({q(name_legal), q(name_business), q(business_id.to_string())});
        item->setData(0, ROW_ID_ROLE, q(business_id.to_string()));
        for (int c = 0; c < 3; ++c) item->setTextAlignment(c, Qt::AlignCenter);
        treeview_table_user_business->addTopLevelItem(item);
    }
    // Repeated here and not left to the load, because a first business may be inserted while the
    // empty state is showing.
    hide_empty_state(treeview_table_user_business);
    treeview_table_user_business->show();
    // The event is reported on every call that finds a controller, including those made by the
    // initial load. The guidance is an extra, so an exception from it is logged and the inserted
    // row stays.
    try {
        if (OnboardingController* controller = get_onboarding_controller())
            controller->register_event("business_created", this);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_DEBUG(get_logger(LOGGER), "Guidance event not reported: {}", error.what());
    }
}

// Reads the selection from the tree itself, whereas selected_business is the copy made by
// set_selected_business. The text is checked for digits before the conversion, so an id in another
// form is logged and treated as no selection.
std::optional<Uint128> JsonReaderUserBusinessView::_selected_row_id() const {
    const auto items = treeview_table_user_business->selectedItems();
    if (items.isEmpty()) return std::nullopt;
    const std::string id = items.front()->data(0, ROW_ID_ROLE).toString().toStdString();
    if (!is_digits(id)) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Unexpected treeview item id format: '{}'", id);
        return std::nullopt;
    }
    return JsonReaderBusinessModel::business_id_of(std::string_view(id));
}

// Runs on each selection change the tree signals. A cleared selection empties selected_business
// and returns before the buttons are touched; the actions behind them test selected_business for
// themselves.
void JsonReaderUserBusinessView::set_selected_business() {
    selected_business = _selected_row_id();
    if (!selected_business) return;
    download_button_->show();
    synchronize_button_->show();
    help_label_->show();
    _refresh_seams();
    const QString tip = tr_key("business_open_instructions");
    treeview_table_user_business->setToolTip(tip);
    // Shown straight away near the table's top left corner, whereas the tooltip set above waits
    // for the pointer to rest on the table.
    QToolTip::showText(treeview_table_user_business->mapToGlobal(QPoint(20, 20)), tip, treeview_table_user_business);
}

// A double-click passes its height in the viewport, while the Enter key passes nothing and opens
// the selected row. The record is read again at this point, so a business that no longer exists
// opens no window.
void JsonReaderUserBusinessView::open_json_reader_dte_view(std::optional<int> viewport_y) {
    std::optional<Uint128> id;
    if (viewport_y) {
        // Probes a fixed point 5 pixels from the left edge, inside the first column, so only the
        // height decides the row. When no row lies at that height, the id stays empty and the
        // current selection is used below.
        if (QTreeWidgetItem* item = treeview_table_user_business->itemAt(QPoint(5, *viewport_y))) {
            treeview_table_user_business->setCurrentItem(item);
            item->setSelected(true);
            id = _selected_row_id();
        }
    }
    if (!id) id = _selected_row_id();
    if (!id || !registry_.dte_view_factory) return;
    QTreeWidgetItem* item = _row(*id);
    const auto record = json_reader_business_model.get_business(*id);
    if (item == nullptr || !record) return;
    JsonObject info = business_selected_info(*record, *id, user_id);
    // The names shown in the row take precedence over any the selection data carries, so the
    // browser's names match the table.
    info["name_legal"] = item->text(0).toStdString();
    info["name_business"] = item->text(1).toStdString();
    JsonObject theme;
    if (const Json* value = record->if_contains("theme"); value && value->is_object()) theme = value->get_object();
    BusinessWindowHandle handle;
    try {
        handle = registry_.dte_view_factory(root_, session, info, theme, dte_filters(), dte_processing());
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Failed to open JSON reader window: {}", error.what());
        return;
    }
    // A handle without a window means that nothing opened; leaving here keeps it out of the
    // registry and out of the list that blocks deletion.
    if (!handle.exists()) return;
    handle.business_id = *id;
    registry_.register_window(handle.window);
    // The registry has room for one browser, and the next one opened replaces it. browsers_ keeps
    // a handle for each, which is how an earlier browser is still found by delete_business.
    registry_.json_reader_dte = handle.window;
    registry_.json_reader_dte_business_doc_id = *id;
    browsers_.push_back(handle);
}

// The menu belongs to the selected business, not to the row under the pointer: with A selected, a
// right click on B opens the menu for A. With nothing selected, no menu appears.
void JsonReaderUserBusinessView::open_business_menu(const QPoint& global_position) {
    if (!selected_business) return;
    // The guarded pointer is null once the earlier menu has been destroyed, and deleting null does
    // nothing.
    delete last_menu_.data();
    auto* menu = new QMenu(this);
    menu->setObjectName("business_menu");
    // popup() returns at once, so the menu has to outlive this method and destroys itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The modify action keeps the id from the moment the menu opened. The other actions read
    // selected_business when they are triggered.
    const Uint128 id = *selected_business;
    QAction* modify = menu->addAction(QStringLiteral("\U0001F4DD ") + tr_key("modify_business"), this,
                                      [this, id] { open_register_business_view(id); });
    modify->setEnabled(static_cast<bool>(registry_.register_business_factory));
    QAction* download = menu->addAction(QStringLiteral("\U0001F4E5 ") + tr_key("download_json_files_from_email"),
                                        this, [this] { download_json_files_from_email(); });
    QAction* sync = menu->addAction(QStringLiteral("\U0001F501 ") + tr_key("synchronize"), this,
                                    [this] { synchronize_json_files_from_email(); });
    download->setEnabled(static_cast<bool>(registry_.insert_files_factory));
    sync->setEnabled(static_cast<bool>(registry_.insert_files_factory));
    menu->addAction(QStringLiteral("\U0001F5D1 ") + tr_key("delete_business"), this, [this] { delete_business(); });
    last_menu_ = menu;
    menu->popup(global_position);
}

// Shares last_menu_ with the business menu, so opening either one removes the other.
void JsonReaderUserBusinessView::create_businesses() {
    delete last_menu_.data();
    auto* menu = new QMenu(this);
    menu->setObjectName("create_menu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* manual = menu->addAction(tr_key("create_manually"), this,
                                      [this] { open_register_business_view(std::nullopt); });
    manual->setEnabled(static_cast<bool>(registry_.register_business_factory));
    last_menu_ = menu;
    menu->popup(create_button_->mapToGlobal(QPoint(0, create_button_->height())));
}

// No id means a new business; an id means editing that one, which also requires that something is
// still selected.
void JsonReaderUserBusinessView::open_register_business_view(std::optional<Uint128> business_id) {
    if (business_id && !selected_business) return;
    // There is one registration window at a time. While it exists it is brought to the front
    // whatever id was asked for, so an edit in progress is not replaced.
    if (register_business_view_instance && register_business_view_instance->exists()) {
        BaseGeometryMixin::show_on_top(register_business_view_instance->window);
        return;
    }
    register_business_view_instance.reset();
    if (!registry_.register_business_factory) return;
    try {
        BusinessWindowHandle handle = registry_.register_business_factory(root_, session, business_id, user_data);
        if (!handle.exists()) return;
        // Fills in the id when the factory left it out. delete_business compares this id to find
        // an open edit window, and without it the window would not block the deletion. For a new
        // business the id stays empty unless the factory supplies one.
        if (!handle.business_id) handle.business_id = business_id;
        registry_.register_window(handle.window);
        register_business_view_instance = handle;
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Failed to open register business window: {}", error.what());
    }
}

// A failure and an empty list both come back as nothing, so callers have one case to test before
// showing their message. Reading the filters with at() from a const method relies on the
// constructor having created that section.
std::optional<JsonObject> JsonReaderUserBusinessView::_active_accounts(const Uint128& business_id) const {
    const Json* flag = user_data.at("dte_filters").get_object().if_contains("export_decrypted_downloads");
    // Only a boolean true asks for decrypted data; a missing flag or a value of another type, such
    // as 1, counts as false.
    const bool decrypted = flag != nullptr && flag->is_bool() && flag->get_bool();
    try {
        auto accounts = json_reader_business_model.get_business_email_accounts(business_id, decrypted, true);
        if (accounts && accounts->empty()) return std::nullopt;
        return accounts;
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Could not read the e-mail accounts: {}", error.what());
        return std::nullopt;
    }
}

// Reads the record again for each request, so documents stored since the row was loaded are
// included. A missing business or a member that is not an object gives an empty object.
JsonObject JsonReaderUserBusinessView::_business_documents(const Uint128& business_id) const {
    const auto record = json_reader_business_model.get_business(business_id);
    if (!record) return {};
    const JsonObject info = business_selected_info(*record, business_id, user_id);
    const Json* documents = info.if_contains("business_documents");
    return documents != nullptr && documents->is_object() ? documents->get_object() : JsonObject{};
}

// Shows the error box itself, so callers just return on false. The error_code overload makes a
// path that cannot be examined count as missing instead of throwing, and u8path reads the stored
// text as UTF-8, which matters for accented folder names on Windows.
bool JsonReaderUserBusinessView::_download_folder_exists() {
    std::error_code ignored;
    if (!download_location.empty() && fs::is_directory(fs::u8path(download_location), ignored)) return true;
    show_error_box(this, QStringLiteral("Error"),
                   q(text_format::fill(texts_.get_translation("path_not_exists"), {{"path", download_location}})));
    return false;
}

// Common end of the download and the synchronization. The request is handed over without being
// moved, because its id and synchronizer flag are copied into the handle afterwards;
// delete_business needs both to name the operation in progress. A failure is only logged, with the
// given text as prefix.
void JsonReaderUserBusinessView::_open_import_window(InsertFilesRequest request, const char* failure) {
    if (!registry_.insert_files_factory) return;
    try {
        BusinessWindowHandle handle = registry_.insert_files_factory(main_frame, session, request);
        if (!handle.exists()) return;
        handle.business_id = request.business_id;
        handle.synchronizer = request.synchronizer;
        registry_.register_window(handle.window);
        import_windows_.push_back(handle);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "{}: {}", failure, error.what());
    }
}

// The checks run from the general to the particular: connection, folder, then the accounts of the
// business. Each one that fails tells the user why and stops before a request is built.
void JsonReaderUserBusinessView::download_json_files_from_email() {
    if (!selected_business || !registry_.insert_files_factory) return;
    if (!UtilsModel::has_internet_connection()) {
        toast(QStringLiteral("Info"), tr_key("no_internet_connection"), "info", 4500, false, QString());
        return;
    }
    if (!_download_folder_exists()) return;
    auto accounts = _active_accounts(*selected_business);
    if (!accounts) {
        show_info_box(this, tr_key("no_active_emails"), tr_key("no_active_emails_message"));
        return;
    }
    InsertFilesRequest request;
    request.from_email = true;
    request.emails_data = std::move(*accounts);
    request.business_id = *selected_business;
    request.download_location = download_location;
    request.business_documents = _business_documents(*selected_business);
    // A pointer into user_data, not a copy. It is valid only while this view exists and the
    // section is not replaced.
    request.dte_filters = &dte_filters();
    _open_import_window(std::move(request), "Failed to open email download files window");
}

// Unlike the download, this narrows the active accounts to those that get_matches_user_emails
// returns, and sends that smaller set. With no active accounts it stops before the folder is
// checked.
void JsonReaderUserBusinessView::synchronize_json_files_from_email(const std::string& transaction_type,
                                                                   bool synchronizer) {
    if (!selected_business || !registry_.insert_files_factory) return;
    auto accounts = _active_accounts(*selected_business);
    if (!accounts) {
        show_info_box(this, tr_key("no_active_emails"), tr_key("no_active_emails_message"));
        return;
    }
    if (!_download_folder_exists()) return;
    JsonObject documents = _business_documents(*selected_business);
    std::optional<JsonObject> downloaded;
    // An exception leaves the result empty, so after the log entry the user gets the same message
    // as when no account matches.
    try {
        downloaded = json_reader_user_model.get_matches_user_emails(*accounts);
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Could not read the downloaded accounts: {}", error.what());
    }
    if (!downloaded || downloaded->empty()) {
        show_info_box(this, tr_key("no_emails_to_synchronize"), tr_key("no_emails_to_synchronize_message"));
        return;
    }
    InsertFilesRequest request;
    request.from_email = true;
    request.emails_data = std::move(*downloaded);
    request.business_id = *selected_business;
    request.download_location = download_location;
    request.business_documents = std::move(documents);
    request.dte_filters = &dte_filters();
    request.dte_processing = &dte_processing();
    request.update_dte_view = false;
    request.synchronizer = synchronizer;
    request.transaction_type = transaction_type;
    _open_import_window(std::move(request), "Failed to open email synchronization window");
}

// Refuses while a registration, browser or import window for this business exists, and names those
// windows. The confirmation comes after that test, so the user is not asked about a deletion that
// would be turned down.
void JsonReaderUserBusinessView::delete_business() {
    if (!selected_business) return;
    const Uint128 id = *selected_business;
    std::vector<QString> labels;
    // Two imports of the same kind for one business give a single entry in the message.
    auto add = [&labels](const QString& label) {
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    };
    if (register_business_view_instance && register_business_view_instance->exists() &&
        register_business_view_instance->business_id == id)
        add(tr_key("modify_business"));
    // Every browser this list opened counts, not only the one the root knows.
    std::erase_if(browsers_, [](const BusinessWindowHandle& handle) { return !handle.exists(); });
    // Both parts are needed: the id alone could outlast the window it was recorded for.
    const bool root_browser = registry_.json_reader_dte && registry_.json_reader_dte_business_doc_id == id;
    const bool own_browser = std::any_of(browsers_.begin(), browsers_.end(),
                                         [&id](const BusinessWindowHandle& handle) { return handle.business_id == id; });
    if (root_browser || own_browser) add(tr_key("title_json_reader"));
    // Closed windows are dropped before the search, so an import that has finished and closed no
    // longer blocks the deletion.
    std::erase_if(import_windows_, [](const BusinessWindowHandle& handle) { return !handle.exists(); });
    for (const BusinessWindowHandle& handle : import_windows_)
        if (handle.business_id == id)
            add(handle.synchronizer ? tr_key("synchronize") : tr_key("download_json_files_from_email"));
    if (!labels.empty()) {
        auto text = [this](const char* key, const char* fallback) {
            return q(texts_.get_translation(key, {}, std::string_view(fallback)));
        };
        QStringList joined;
        for (const QString& label : labels) joined << label;
        const QString message = text("not_allowed_during_operation", "no está permitido mientras hay operaciones en curso") +
                                QStringLiteral(".\n\n") + text("active_operations", "Operaciones activas") +
                                QStringLiteral(": ") + joined.join(QStringLiteral(", "));
        show_info_box(this, tr_key("delete_business"), message);
        return;
    }
    if (!ask(this, tr_key("delete_business"), tr_key("delete_business_confirmation"))) return;
    const BusinessOutcome outcome = json_reader_business_model.delete_business(id);
    if (!outcome.ok) {
        show_error_box(this, QStringLiteral("Error"), q(outcome.message));
        return;
    }
    // Destroying the item also takes it out of the tree, and a null result from _row is harmless
    // here.
    delete _row(id);
    show_info_box(this, tr_key("success"), tr_key("business_deleted_successfully"));
    // Follows the removal of the row, since that can itself signal a selection change, and
    // set_selected_business would then store an id and show the buttons again.
    selected_business.reset();
    download_button_->hide();
    synchronize_button_->hide();
    help_label_->hide();
}

// Takes all rows out, orders their ids by the text of the given column and puts the same items
// back, so the ids and alignment stored on the items survive.
void JsonReaderUserBusinessView::sort_treeview_column(int column, bool descending) {
    if (column < 0 || column > 2) return;
    std::vector<std::pair<std::string, std::string>> rows;
    std::map<std::string, QTreeWidgetItem*> items;
    // Moving rows must not look like a change of selection.
    const QSignalBlocker quiet(treeview_table_user_business);
    const std::optional<Uint128> keep = selected_business;
    // Taking an item passes its ownership to this method until it is added again. The map holds
    // each one by id meanwhile, and the sorted list contains the same ids, so every item goes
    // back.
    while (treeview_table_user_business->topLevelItemCount() > 0) {
        QTreeWidgetItem* item = treeview_table_user_business->takeTopLevelItem(0);
        const std::string id = item->data(0, ROW_ID_ROLE).toString().toStdString();
        rows.emplace_back(id, item->text(column).toStdString());
        items[id] = item;
    }
    for (const std::string& id : sorted_row_ids(std::move(rows), descending))
        treeview_table_user_business->addTopLevelItem(items.at(id));
    // Taking the rows out clears the selection, so the remembered business is selected again. The
    // tree's signals are still blocked, and selected_business keeps its value.
    if (keep)
        if (QTreeWidgetItem* item = _row(*keep)) treeview_table_user_business->setCurrentItem(item);
    // Stores the direction for the next click: after an ascending sort the column is set to
    // descending.
    sort_descending_.at(column) = !descending;
}

// Goes on only if version.json exists and its "show_changelog" is a boolean true. Missing version
// details fall back to the application's own version and "minor". Errors end in the log, so a
// damaged file does not disturb the business list.
void JsonReaderUserBusinessView::check_and_show_changelog() {
    try {
        const fs::path folder = DATA_PATH();
        const fs::path version_path = folder / "version.json";
        std::error_code ignored;
        if (!fs::exists(version_path, ignored)) return;
        std::optional<Json> parsed = read_json_file(version_path);
        if (!parsed || !parsed->is_object()) return;
        JsonObject& version_file = parsed->get_object();
        const Json* show = version_file.if_contains("show_changelog");
        if (show == nullptr || !show->is_bool() || !show->get_bool()) return;
        std::string version(APP_VERSION);
        if (const Json* value = version_file.if_contains("version"); value && value->is_string())
            version = std::string(value->get_string());
        std::string release_type = "minor";
        if (const Json* value = version_file.if_contains("release_type"); value && value->is_string())
            release_type = std::string(value->get_string());
        std::optional<Json> changelog;
        // Has its own handler so that an unreadable changelog does not end the whole check.
        // choose_changelog then returns the version with an empty list, and the window still
        // opens.
        try {
            if (fs::exists(folder / "changelog.json", ignored)) changelog = read_json_file(folder / "changelog.json");
        } catch (const std::exception&) {
            changelog.reset();
        }
        const ChangelogChoice choice = choose_changelog(changelog, version, release_type);
        if (open_changelog) open_changelog(choice);
        // version_file refers into parsed, so the change is part of what is written below, along
        // with the file's other members. The flag is cleared only after the window call has
        // returned; if opening throws, it stays set on disk and the next start tries again.
        version_file["show_changelog"] = false;
        replace_file_contents(version_path, json_text::indented(*parsed, 4));
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(get_logger(LOGGER), "Failed to check changelog: {}", error.what());
    }
}

}  // namespace fiscora
