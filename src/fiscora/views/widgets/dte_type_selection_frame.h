#pragma once
// A titled check list of the DTE document types: one row per type code with a
// check mark, the type's name and a selected / not-selected text. A click on
// a row flips it; buttons select or clear all; every change made by the user
// or by set_all is reported as the whole selection. UI thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>

#include "fiscora/utils/json_text.h"

class QLabel;
class QTreeView;
class QPushButton;

namespace fiscora {

class DteTypeSelectionModel;
class FontManager;
class TranslationsModel;

class DteTypeSelectionFrame : public QFrame {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const JsonObject&)>;
    struct ActionButton {
        std::string text;
        std::function<void()> command;
        std::string bootstyle = "secondary";
    };

    // An empty or missing default selection means every code of DOC_TYPE selected.
    DteTypeSelectionFrame(QWidget* parent, FontManager& fonts, const TranslationsModel& texts,
                          const std::string& title, const std::string& information,
                          const std::string& style = "primary",
                          const std::optional<JsonObject>& default_selection = std::nullopt,
                          ChangeCallback on_change = {}, bool allow_clear_all = true,
                          std::optional<std::vector<ActionButton>> action_buttons = std::nullopt);

    // The default selection overlaid with `stored`; codes outside the list are
    // ignored. Reports nothing.
    void load_selection(const std::optional<JsonObject>& stored = std::nullopt);
    void toggle_item(const std::string& code);
    void set_all(bool selected);
    // Every listed code, in list order, 0 or 1.
    JsonObject get_selection() const;

    QTreeView* treeview() const { return tree_; }
    DteTypeSelectionModel* rows_model() const { return model_; }
    const std::vector<std::string>& item_codes() const { return item_codes_; }
    const std::vector<QPushButton*>& buttons() const { return buttons_; }
    const std::string& selected_text() const { return selected_text_; }
    const std::string& not_selected_text() const { return not_selected_text_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int value_of(const std::string& code) const;
    void update_row(const std::string& code);
    void report();

    JsonObject default_selection_;
    JsonObject current_selection_;
    std::vector<std::string> item_codes_;
    ChangeCallback on_change_;
    std::string selected_text_;
    std::string not_selected_text_;

    DteTypeSelectionModel* model_ = nullptr;
    QTreeView* tree_ = nullptr;
    QLabel* information_label_ = nullptr;
    std::vector<QPushButton*> buttons_;
};

}  // namespace fiscora
