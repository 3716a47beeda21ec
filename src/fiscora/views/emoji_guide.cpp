/*
 * Builds a fixed-size modal dialog whose two-column list pairs each emoji with its translated
 * meaning. The constructor does all the work: it fills the list once from emoji_guide_rows for the
 * given context, adds a close button, then places the window and freezes its size.
 * open_emoji_guide creates the dialog on the heap and returns right after show, without waiting
 * for the user.
 */
#include "fiscora/views/emoji_guide.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "fiscora/models/translations_model.h"
#include "fiscora/session.h"
#include "fiscora/utils/dte_icons.h"
#include "fiscora/views/icon_utils.h"
#include "fiscora/views/theme.h"

namespace fiscora {

EmojiGuideWindow::EmojiGuideWindow(QWidget* parent, const TranslationsModel& texts, Session* session,
                                   std::string_view view_context)
    : QDialog(parent), BaseGeometryMixin(session) {
    setObjectName("emoji_guide");
    // Closing destroys the dialog, so a pointer returned by open_emoji_guide is valid only until
    // then.
    setAttribute(Qt::WA_DeleteOnClose);
    // The session may be null; the window then gets no icon of its own.
    if (session) apply_session_icons(this, *session);
    setWindowTitle(QString::fromUtf8("\u2139\uFE0F ") +
                   QString::fromStdString(texts.get_translation("status_guide", {}, std::string_view("Guía de Estados"))));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    list_ = new QTreeWidget(this);
    list_->setObjectName("emoji_guide_list");
    set_bootstyle(list_, "info");
    list_->setColumnCount(2);
    // Fixed headings, as in every language.
    list_->setHeaderLabels({QStringLiteral("Emoji"), QStringLiteral("Description")});
    list_->setRootIsDecorated(false);
    list_->setIndentation(0);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setStretchLastSection(true);
    list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->headerItem()->setTextAlignment(0, Qt::AlignCenter);
    list_->setColumnWidth(0, 80);
    list_->setColumnWidth(1, 350);
    for (const EmojiGuideRow& row : emoji_guide_rows(texts, view_context)) {
        // Passing the tree as parent appends the item and gives the tree its ownership.
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::fromStdString(row.emoji));
        item->setTextAlignment(0, Qt::AlignCenter);
        item->setFont(0, emoji_font(list_->font()));
        item->setText(1, QString::fromStdString(row.description));
        item->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
    }
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setCurrentItem(nullptr);
    layout->addWidget(list_, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* close = new QPushButton(QString::fromStdString(texts.get_translation("close", {}, std::string_view("Cerrar"))), this);
    close->setObjectName("emoji_guide_close");
    set_bootstyle(close, "secondary");
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    row->addWidget(close);
    row->addStretch(1);
    layout->addLayout(row);

    set_geometry_position(this, {.preset = "small", .width = 450, .height = 550});
    // Freezes the size that set_geometry_position has just given, so it has to come after that
    // call.
    setFixedSize(size());
    if (parent) register_safe_transient(this, parent);
    // Qt applies a change of modality only to a hidden window, so this belongs before show.
    setWindowModality(Qt::ApplicationModal);
}

EmojiGuideWindow* open_emoji_guide(QWidget* parent, const TranslationsModel& texts, Session* session,
                                   std::string_view view_context) {
    auto* window = new EmojiGuideWindow(parent, texts, session, view_context);
    window->show();
    return window;
}

}  // namespace fiscora
