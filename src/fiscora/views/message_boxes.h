#pragma once
// The error and information boxes of the sign-in windows: the program's
// message dialog with one OK button and the alert sound. Tests replace the
// presenter to record the boxes instead of waiting on them.
#include <functional>

#include <QString>

class QWidget;

namespace fiscora {

struct MessageBox {
    enum class Kind { error, info, warning };
    Kind kind = Kind::error;
    QString title;
    QString message;
};

using MessagePresenter = std::function<void(QWidget* parent, const MessageBox& box)>;

// Shows `box` modal to `parent` and waits until it is closed.
void show_message_box(QWidget* parent, const MessageBox& box);
inline void show_error_box(QWidget* parent, const QString& title, const QString& message) {
    show_message_box(parent, {MessageBox::Kind::error, title, message});
}
inline void show_warning_box(QWidget* parent, const QString& title, const QString& message) {
    show_message_box(parent, {MessageBox::Kind::warning, title, message});
}
inline void show_info_box(QWidget* parent, const QString& title, const QString& message) {
    show_message_box(parent, {MessageBox::Kind::info, title, message});
}

// Nothing restores the program's dialog.
void set_message_presenter_for_tests(MessagePresenter presenter);

}  // namespace fiscora
