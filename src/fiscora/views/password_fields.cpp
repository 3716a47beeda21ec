/*
 * Shows which policy rules a typed password meets, and masks or unmasks a password entry. Each
 * rule is a label whose text is a mark, a blank and the rule; redraws read both the rule and its
 * last result back from that text, so nothing else may rewrite it. The labels are built first, and
 * the map returned then goes to each validation.
 */
#include "fiscora/views/password_fields.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "fiscora/models/translations_model.h"
#include "fiscora/views/theme.h"

namespace fiscora {
namespace {

const QString CROSS = QString::fromUtf8("\u274C");
const QString TICK = QString::fromUtf8("\u2705");

// The rule text of a label, without its mark.
QString rule_text(const QLabel* label) {
    const QString text = label->text();
    // Only the first blank ends the mark, so blanks inside the rule survive: "❌ At least 8" has it
    // at index 1 and gives "At least 8".
    const int blank = text.indexOf(' ');
    return blank < 0 ? QString() : text.mid(blank + 1);
}

void mark(QLabel* label, bool passed) {
    label->setText((passed ? TICK : CROSS) + " " + rule_text(label));
    set_bootstyle(label, passed ? "success" : "danger");
}

}  // namespace

void toggle_field_visibility(QLineEdit* entry, QLabel* show_label, bool& visible, const TranslationsModel& texts) {
    if (entry == nullptr) return;
    if (visible) {
        entry->setEchoMode(QLineEdit::Password);
        if (show_label) show_label->setText(QString::fromStdString(texts.get_translation("show")));
        visible = false;
    } else {
        entry->setEchoMode(QLineEdit::Normal);
        if (show_label) show_label->setText(QString::fromStdString(texts.get_translation("hide")));
        visible = true;
    }
}

// The frame owns the labels and the map merely points at them, so the map must not be used once
// the frame is gone. Rows follow the validator's order, while the map sorts by key. A null frame
// gives an empty map, with which validation changes nothing.
std::map<std::string, QLabel*> setup_password_validations(const PasswordValidator& validator, QWidget* frame) {
    std::map<std::string, QLabel*> labels;
    if (frame == nullptr) return labels;
    QLayout* layout = frame->layout();
    if (layout == nullptr) layout = new QVBoxLayout(frame);
    for (const PasswordRuleText& rule : validator.get_validation_messages()) {
        auto* label = new QLabel(CROSS + " " + QString::fromStdString(rule.text), frame);
        label->setObjectName(QString::fromStdString("password_rule_" + rule.key));
        label->setWordWrap(true);
        set_bootstyle(label, "danger");
        layout->addWidget(label);
        labels[rule.key] = label;
    }
    return labels;
}

void validate_password(const PasswordValidator& validator, const std::map<std::string, QLabel*>& labels,
                       const QString& password, const PasswordContext& context) {
    (void)validator;  // the rules are the validator's static policy
    // Rules are judged on the stored form, so "Abcd 1234 #x" misses the length.
    if (password.isEmpty()) {
        for (const auto& [key, label] : labels) mark(label, false);
        return;
    }
    for (const PasswordRuleResult& rule : PasswordValidator::get_stored_form_status(password.toStdString(), context)) {
        auto it = labels.find(rule.key);
        if (it == labels.end() || it->second == nullptr) continue;
        QLabel* label = it->second;
        // The mark shown is the previous result; a label is restyled only when its rule flips, not
        // on every keystroke.
        const bool shows_tick = label->text().startsWith(TICK);
        if (rule.passed && !shows_tick) mark(label, true);
        else if (!rule.passed && shows_tick) mark(label, false);
    }
}

}  // namespace fiscora
