#pragma once
// The rows of the combobox's suggestion list: display texts, one column.
#include <string>
#include <vector>

#include <QAbstractListModel>

namespace fiscora {

class SuggestionListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void set_texts(std::vector<std::string> texts);
    const std::vector<std::string>& texts() const { return texts_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::string> texts_;
};

}  // namespace fiscora
