/*
 * Backs a three-column, read-only table with a flat vector of code and selected flag. Everything
 * displayed is derived from that pair in data(): the mark, the name looked up in DOC_TYPE and one
 * of two status texts. Rows enter and change through update_row, which notifies attached views,
 * and leave through clear_rows.
 */
#include "fiscora/views/widgets/dte_type_selection_model.h"

#include "fiscora/models/dte_catalog_model.h"

namespace fiscora {

namespace {

// Linear search of the catalogue; a code it does not list gives an empty name rather than an
// error.
QString doc_type_name(const std::string& code) {
    for (const auto& entry : dte_tables::DOC_TYPE) {
        if (entry.code == code) return QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
    }
    return {};
}

}  // namespace

DteTypeSelectionModel::DteTypeSelectionModel(std::vector<std::string> headings, std::string selected_text,
                                             std::string not_selected_text, QObject* parent)
    : QAbstractTableModel(parent),
      headings_(std::move(headings)),
      selected_text_(std::move(selected_text)),
      not_selected_text_(std::move(not_selected_text)) {
    // Pads missing headings with empty strings and drops extras, so headerData can index sections
    // 0 to 2 without checking the size.
    headings_.resize(3);
}

// Appending only when row_of finds nothing keeps each code in one row, and rows keep the order in
// which their codes first arrived.
void DteTypeSelectionModel::update_row(const std::string& code, bool selected) {
    const int row = row_of(code);
    if (row < 0) {
        const int at = rowCount();
        beginInsertRows(QModelIndex(), at, at);
        rows_.push_back({code, selected});
        endInsertRows();
        return;
    }
    rows_[static_cast<std::size_t>(row)].selected = selected;
    // The range spans the whole row because the mark in the first column and the text in the last
    // both depend on the flag.
    Q_EMIT dataChanged(index(row, CODE), index(row, STATUS));
}

void DteTypeSelectionModel::clear_rows() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

std::string DteTypeSelectionModel::code_at(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return rows_[static_cast<std::size_t>(row)].code;
}

int DteTypeSelectionModel::row_of(const std::string& code) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].code == code) return static_cast<int>(i);
    }
    return -1;
}

int DteTypeSelectionModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent means a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DteTypeSelectionModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant DteTypeSelectionModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::TextAlignmentRole) {
        return index.column() == STATUS ? QVariant(Qt::AlignCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case CODE:
            return QString::fromUtf8(row.selected ? CHECKED_MARK : UNCHECKED_MARK) + " " + QString::fromStdString(row.code);
        case DTE_TYPE:
            return doc_type_name(row.code);
        case STATUS:
            return QString::fromStdString(row.selected ? selected_text_ : not_selected_text_);
        default:
            return {};
    }
}

QVariant DteTypeSelectionModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= 3) return {};
    if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignCenter);
    if (role != Qt::DisplayRole) return {};
    return QString::fromStdString(headings_[static_cast<std::size_t>(section)]);
}

}  // namespace fiscora
