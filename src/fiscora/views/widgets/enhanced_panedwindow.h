#pragma once
// A splitter with a thin, quiet divider that lights up and shows a resize
// cursor only while the pointer is on it. The style switches only when the
// pointer crosses onto or off a divider. UI thread only.
#include <string>

#include <QSplitter>

class QSplitterHandle;

namespace fiscora {

class EnhancedPanedwindow : public QSplitter {
    Q_OBJECT
public:
    struct Options {
        std::string base_style = "Subtle.TPanedwindow";
        std::string hover_style = "SubtleHover.TPanedwindow";
        int sashwidth = 4;
        int sashpad = 0;
        std::string relief = "flat";
        bool enable_sash_hover = true;
    };

    explicit EnhancedPanedwindow(Qt::Orientation orientation = Qt::Vertical, QWidget* parent = nullptr);
    EnhancedPanedwindow(Qt::Orientation orientation, const Options& options, QWidget* parent = nullptr);

    // (Re)defines both sash styles from the current palette.
    void configure_sash_styles();

    const Options& options() const { return options_; }
    bool hovering() const { return hovering_; }
    // The style name in use now.
    const std::string& current_style() const { return current_style_; }

Q_SIGNALS:
    // Each time the sash style is switched.
    void sash_style_changed(const QString& style);

protected:
    QSplitterHandle* createHandle() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_hovering(bool on_sash);
    void apply_style(const std::string& style);

    Options options_;
    bool hovering_ = false;
    std::string current_style_;
};

}  // namespace fiscora
