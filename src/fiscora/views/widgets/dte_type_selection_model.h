#pragma once
// The rows of the document-type selection frame: per type code its check mark
// and code, the type's name and the selected / not-selected text.
#include <string>
#include <vector>

#include <QAbstractTableModel>

namespace fiscora {

class DteTypeSelectionModel : public QAbstractTableModel {
public:
    struct Row {
        std::string code;
        bool selected = true;
    };
    enum Column { CODE = 0, DTE_TYPE = 1, STATUS = 2 };
    static constexpr const char* CHECKED_MARK = "\u2705";
    static constexpr const char* UNCHECKED_MARK = "\U0001F532";

    DteTypeSelectionModel(std::vector<std::string> headings, std::string selected_text, std::string not_selected_text,
                          QObject* parent = nullptr);

    // Rewrites the row of `code` in place, or appends it.
    void update_row(const std::string& code, bool selected);
    void clear_rows();
    // The code of a row, or empty.
    std::string code_at(int row) const;
    int row_of(const std::string& code) const;
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::string> headings_;
    std::string selected_text_;
    std::string not_selected_text_;
    std::vector<Row> rows_;
};

}  // namespace fiscora
