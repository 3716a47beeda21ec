#pragma once
// The flat row of a stored document in lists, exports and the status query.
// Every position is addressed by name, so producers and readers agree.
#include <array>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace fiscora {

// Texts, and the amounts of positions 7 to 15 as floats for display only.
using DteRowValue = std::variant<std::string, double>;
using DteRow = std::vector<DteRowValue>;

namespace treeview_dte_columns {

inline constexpr std::size_t COL_DTE_TYPE = 0;
inline constexpr std::size_t COL_NAME_DOCUMENT = 1;
inline constexpr std::size_t COL_GENERATION_CODE = 2;
inline constexpr std::size_t COL_CONTROL_NUMBER = 3;
inline constexpr std::size_t COL_ISSUE_DATE = 4;
inline constexpr std::size_t COL_IDENTIFICATION = 5;
inline constexpr std::size_t COL_NAME_LEGAL = 6;
inline constexpr std::size_t COL_NET_AMOUNT = 7;
inline constexpr std::size_t COL_VAT = 8;
inline constexpr std::size_t COL_WITHHELD_VAT = 9;
inline constexpr std::size_t COL_PERCEIVED_VAT = 10;
inline constexpr std::size_t COL_INCOME_TAX = 11;
inline constexpr std::size_t COL_FOVIAL = 12;
inline constexpr std::size_t COL_COTRANS = 13;
inline constexpr std::size_t COL_OTHER_TAXES = 14;
inline constexpr std::size_t COL_TOTAL = 15;
inline constexpr std::size_t COL_STATUS = 16;
inline constexpr std::size_t COL_STATUS_TEXT = 17;
inline constexpr std::size_t COL_CATEGORY = 18;
inline constexpr std::size_t COL_CURRENT_PERIOD = 19;
inline constexpr std::size_t COL_RECEPTION_STAMP = 20;
// Present only in rows of "_purchases" and "_other_purchases".
inline constexpr std::size_t COL_ITEM_DESCRIPTIONS = 21;

// Row lengths: every category, and the two purchase categories with item descriptions.
inline constexpr std::size_t ROW_SIZE = COL_RECEPTION_STAMP + 1;
inline constexpr std::size_t PURCHASES_ROW_SIZE = COL_ITEM_DESCRIPTIONS + 1;

// Positions a spreadsheet export of the list leaves out.
inline constexpr std::array<std::size_t, 4> ROW_META_COLUMNS = {COL_STATUS_TEXT, COL_CATEGORY, COL_CURRENT_PERIOD,
                                                                COL_RECEPTION_STAMP};

constexpr bool is_meta_column(std::size_t position) noexcept {
    for (const std::size_t c : ROW_META_COLUMNS) {
        if (c == position) return true;
    }
    return false;
}

}  // namespace treeview_dte_columns
}  // namespace fiscora
