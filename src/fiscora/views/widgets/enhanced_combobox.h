#pragma once
// A text field with a drop button and an inline suggestion list ranked by fuzzy
// similarity to what is typed (fiscora/utils/combobox_search.h does the
// ranking and the resolution). UI thread only; every delay is a UI timer.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QFrame>
#include <QPointer>

#include "fiscora/utils/combobox_search.h"

class QLineEdit;
class QListView;
class QPushButton;
class QTimer;

namespace fiscora {

class SuggestionListModel;

class EnhancedCombobox : public QFrame {
    Q_OBJECT
public:
    using Items = std::vector<std::string>;
    using Entries = std::vector<std::pair<std::string, std::string>>;  // key to label, in order
    using SelectCallback = std::function<void(const ComboboxPayload&)>;

    static constexpr int SEARCH_DELAY_MS = 500;
    static constexpr int JUST_SELECTED_MS = 500;
    static constexpr int HIDE_DELAY_MS = 150;
    static constexpr int LIST_ROWS = 6;

    explicit EnhancedCombobox(QWidget* parent = nullptr, int max_results = 100,
                              std::optional<QFont> font = std::nullopt, SelectCallback on_select = {});

    void set_items(const Items& items);
    void set_items(const Entries& entries);
    // The field's text without outer white space.
    std::string get_value() const;
    // Writes the field without starting a search; the remembered payload stays.
    void set_value(const std::string& text);
    void clear();
    // Resolves the field's text; on success writes the key (map items) or the
    // value into the field, remembers the payload and returns it.
    std::optional<ComboboxPayload> normalize_current_input();

    const std::optional<ComboboxPayload>& selected_payload() const { return selected_payload_; }
    void set_on_select(SelectCallback on_select) { on_select_ = std::move(on_select); }
    int max_results() const { return max_results_; }

    QLineEdit* entry() const { return entry_; }
    QPushButton* drop_button() const { return button_; }
    QListView* listbox() const { return listbox_; }
    SuggestionListModel* suggestions() const { return suggestions_; }
    bool is_list_shown() const;
    // The texts shown in the list, in order.
    std::vector<std::string> shown_texts() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_key_release(int key);
    void run_search(const std::string& query);
    void show_suggestions(const std::vector<std::size_t>& order);
    void show_all();
    void hide_list();
    void on_entry_click();
    void on_drop_button();
    void schedule_hide();
    void select_current();
    void write_field(const QString& text);
    QString field_text_for(const std::optional<ComboboxPayload>& payload, const std::string& text) const;

    ComboboxSearch search_;
    int max_results_;
    SelectCallback on_select_;
    std::optional<ComboboxPayload> selected_payload_;
    bool updating_ = false;
    bool just_selected_ = false;

    QLineEdit* entry_ = nullptr;
    QPushButton* button_ = nullptr;
    QListView* listbox_ = nullptr;
    SuggestionListModel* suggestions_ = nullptr;
    QTimer* search_timer_ = nullptr;
    QTimer* hide_timer_ = nullptr;
    QTimer* just_selected_timer_ = nullptr;
    std::string pending_query_;
};

}  // namespace fiscora
