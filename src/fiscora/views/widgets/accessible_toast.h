#pragma once
// The program's transient notification: a large, borderless message in the top
// right corner of the window it belongs to (of the screen when that window is
// hidden). It plays a short sound, fades in, and closes itself after its
// duration unless the pointer rests on it. UI thread only.
//
//   auto* toast = new AccessibleToast(window, &session, title, message, "success");
//   toast->show();   // the object deletes itself once the toast is gone
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace fiscora {

class Session;

class AccessibleToast : public QObject {
    Q_OBJECT
public:
    // Plays a sound kind ("success", "info") without waiting.
    using SoundPlayer = std::function<void(const std::string& kind)>;

    // Creates nothing on screen yet. A duration of 0 or less never closes it by
    // itself. An empty `icon` shows no symbol; `sound` false plays nothing.
    AccessibleToast(QWidget* parent, Session* session, QString title, QString message,
                    std::string bootstyle = "info", int duration_ms = 6000,
                    std::optional<QString> icon = std::nullopt, bool sound = true);
    ~AccessibleToast() override;

    // Builds the toast afresh, plays the sound, places, shows and fades it in,
    // and starts the countdown.
    void show();
    // Cancels the countdown and destroys the toast; twice is harmless.
    void hide();

    // The toast window while it exists.
    QWidget* window() const { return window_; }
    bool countdown_pending() const { return countdown_.isActive(); }
    int countdown_remaining_ms() const { return countdown_.remainingTime(); }
    const QString& icon() const { return icon_; }
    bool plays_sound() const { return sound_; }

    // The symbol shown for a style when the caller gives none.
    static QString default_icon(const std::string& bootstyle);

    // Tests replace the sound (the default plays the system's notification sound).
    static void set_sound_player_for_tests(SoundPlayer player);

private:
    void _build();
    void _place();
    void _fade_step(int step);
    void _on_enter();
    void _on_leave();
    bool _pointer_over() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QWidget> parent_;
    Session* session_;
    QString title_;
    QString message_;
    std::string bootstyle_;
    int duration_ms_;
    QString icon_;
    bool sound_ = true;
    QPointer<QWidget> window_;
    QTimer countdown_;
};

}  // namespace fiscora
