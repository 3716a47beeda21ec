#pragma once
// The login form in the root window: user name and password, the held-down
// Show label, the "forgot password" link and the sign-in and registration
// buttons. It hands what was typed to the user model and, on success, gives
// the root to the post-login shell. One per process; logout rebuilds its
// widgets on the same object.
#include <memory>

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include "fiscora/views/fiscora_main_app.h"

#include "fiscora/views/base_geometry_mixin.h"

class QFrame;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;

namespace fiscora {

class FiscoraMainApp;
class Session;
class TranslationsModel;

class JsonReaderLoginView : public QWidget, public BaseGeometryMixin {
    Q_OBJECT
public:
    static constexpr int WIDTH = 600;
    static constexpr int HEIGHT = 280;

    // Takes the root's central place, titles, sizes and raises the root.
    JsonReaderLoginView(QMainWindow& root, Session& session);
    ~JsonReaderLoginView() override;

    void widgets();
    void canvas();
    void login();
    void signin();
    void forgot_password();
    // Puts the form back in the root's central place (after another form had it).
    void show_in_root();

    QMainWindow& root() const { return *root_; }
    QFrame* frame() const { return frame_; }
    QLineEdit* username_entry() const { return username_entry_; }
    QLineEdit* password_entry() const { return password_entry_; }
    QLabel* show_label() const { return show_label_; }
    QPushButton* signin_button() const { return signin_button_; }
    bool password_visible = false;
    // The shell of the current sign-in, if any.
    FiscoraMainApp* shell() const { return shell_.data(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QMainWindow> root_;
    Session& session_;
    TranslationsModel& texts_;
    QPointer<QFrame> frame_;
    QLineEdit* username_entry_ = nullptr;
    QLineEdit* password_entry_ = nullptr;
    QLabel* show_label_ = nullptr;
    QLabel* forgot_label_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QPushButton* signin_button_ = nullptr;
    // A child of the root, which deletes it with itself.
    QPointer<FiscoraMainApp> shell_;
};

}  // namespace fiscora
