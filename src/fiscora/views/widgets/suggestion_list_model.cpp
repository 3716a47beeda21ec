/*
 * Hands a stored list of texts to Qt views as flat rows, swapping the whole list inside a model
 * reset so views discard their old indexes.
 */
#include "fiscora/views/widgets/suggestion_list_model.h"

namespace fiscora {

void SuggestionListModel::set_texts(std::vector<std::string> texts) {
    beginResetModel();
    texts_ = std::move(texts);
    endResetModel();
}

int SuggestionListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(texts_.size());
}

QVariant SuggestionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
    return QString::fromStdString(texts_[static_cast<std::size_t>(index.row())]);
}

}  // namespace fiscora
