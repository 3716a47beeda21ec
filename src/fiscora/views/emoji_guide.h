#pragma once
// The status guide: a small modal window listing the status emoji of the
// document browser ("dte") or of the import window (any other context) with
// their meaning.
#include <string_view>

#include <QDialog>

#include "fiscora/views/base_geometry_mixin.h"

class QTreeWidget;

namespace fiscora {

class Session;
class TranslationsModel;

class EmojiGuideWindow : public QDialog, public BaseGeometryMixin {
    Q_OBJECT
public:
    EmojiGuideWindow(QWidget* parent, const TranslationsModel& texts, Session* session,
                     std::string_view view_context = "insert");

    QTreeWidget* list() const { return list_; }

private:
    QTreeWidget* list_ = nullptr;
};

// Opens the guide over `parent`, modal to the application until closed; the
// window deletes itself when closed.
EmojiGuideWindow* open_emoji_guide(QWidget* parent, const TranslationsModel& texts, Session* session,
                                   std::string_view view_context = "insert");

}  // namespace fiscora
