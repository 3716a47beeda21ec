#pragma once
// The About window: logo, name, version, description, the update link (only
// with an update action) and the website button. Stays over the root without
// blocking it; several can be open.
#include <functional>
#include <string>
#include <vector>

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "fiscora/views/base_geometry_mixin.h"

class QLabel;
class QMainWindow;
class QPushButton;

namespace fiscora {

class Session;
class TranslationsModel;

// The description's wrap width for an inner frame of that width.
int about_description_wrap_width(int frame_width);

// The product website from FISCORA_WEBSITE_URL; empty when unset.
std::string about_website_address();

class AboutOfView : public QWidget, public BaseGeometryMixin {
    Q_OBJECT
public:
    using Question = std::function<bool(QWidget* parent, const QString& title, const QString& message)>;
    using UrlOpener = std::function<void(const std::string& address)>;

    AboutOfView(QWidget* root, Session& session, const TranslationsModel& texts,
                std::function<void()> on_check_updates = {}, std::string website = about_website_address());

    // The shell's seam: opens one About window over `root`.
    static QWidget* open(QMainWindow& root, Session& session, std::function<void()> check_for_updates);

    void _on_check_updates_clicked();

    QLabel* logo() const { return logo_; }
    QLabel* description() const { return description_; }
    QPushButton* update_link() const { return update_link_; }
    QPushButton* website_button() const { return website_button_; }
    QWidget* inner_frame() const { return inner_; }

    // Tests answer the question and catch the opened address.
    Question ask;
    UrlOpener open_url;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString text(const char* key, const char* fallback) const;

    const TranslationsModel& texts_;
    std::function<void()> on_check_updates_;
    std::string website_;
    std::vector<QPixmap> pictures_;
    QWidget* inner_ = nullptr;
    QLabel* logo_ = nullptr;
    QLabel* description_ = nullptr;
    QPushButton* update_link_ = nullptr;
    QPushButton* website_button_ = nullptr;
};

}  // namespace fiscora
