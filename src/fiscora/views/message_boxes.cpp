/*
 * Sends each box to the installed presenter, or, when there is none, to the program's own dialog,
 * whose answer is dropped.
 */
#include "fiscora/views/message_boxes.h"

#include "fiscora/views/messagebox_utils.h"

namespace fiscora {
namespace {
// Built on first use; an empty function means no presenter is installed, which is what
// show_message_box tests for.
MessagePresenter& presenter() {
    static MessagePresenter current;
    return current;
}
}  // namespace

void show_message_box(QWidget* parent, const MessageBox& box) {
    if (presenter()) {
        presenter()(parent, box);
        return;
    }
    MessageBoxUtils::show_parametrized_dialog(
        box.title, box.message, {"OK:primary"},
        box.kind == MessageBox::Kind::error     ? MessageDialog::Icon::error
        : box.kind == MessageBox::Kind::warning ? MessageDialog::Icon::warning
                                                : MessageDialog::Icon::info,
        parent);
}

void set_message_presenter_for_tests(MessagePresenter presenter_fn) { presenter() = std::move(presenter_fn); }

}  // namespace fiscora
