"""Peer of the report kit's workbook benchmark: the same rows through
xlsxwriter (table, frozen header, SUBTOTAL totals). Prints the seconds."""
import sys
import time

import xlsxwriter

NUMERIC = [0] + list(range(6, 13))


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f]
    headers = lines[1]
    data = []
    for values in lines[2:-1]:
        data.append([float(v) if i in NUMERIC else v for i, v in enumerate(values)])
    started = time.perf_counter()
    wb = xlsxwriter.Workbook(target)
    ws = wb.add_worksheet("IVA Ventas CF")
    header_fmt = wb.add_format({"bg_color": "#2C3E50", "font_color": "#FFFFFF", "bold": True, "align": "center",
                                "valign": "vcenter", "text_wrap": True})
    amount = wb.add_format({"num_format": "#,##0.00"})
    integer = wb.add_format({"num_format": "0"})
    bold = wb.add_format({"bold": True})
    ws.freeze_panes(1, 0)
    ws.set_row(0, 30)
    columns = []
    for i, h in enumerate(headers):
        col = {"header": h, "header_format": header_fmt}
        if i in NUMERIC:
            col["format"] = integer if i == 0 else amount
        columns.append(col)
    for r, row in enumerate(data, 1):
        for c, v in enumerate(row):
            fmt = (integer if c == 0 else amount) if c in NUMERIC else None
            if isinstance(v, str):
                ws.write_string(r, c, v, fmt)
            else:
                ws.write_number(r, c, v, fmt)
    ws.add_table(0, 0, len(data), len(headers) - 1, {"columns": columns, "style": "Table Style Medium 2"})
    total = len(data) + 1
    ws.write_string(total, 5, "TOTAL", bold)
    for c in NUMERIC[1:]:
        letter = xlsxwriter.utility.xl_col_to_name(c)
        ws.write_formula(total, c, "=SUBTOTAL(109,%s2:%s%d)" % (letter, letter, len(data) + 1), amount)
    for c in range(len(headers)):
        if c in NUMERIC:
            ws.set_column(c, c, 15)
        else:
            longest = max([len(headers[c])] + [len(str(row[c])) for row in data[:50] if str(row[c])])
            ws.set_column(c, c, min(max(longest * 1.15, 8), 60))
    wb.close()
    print("seconds=%.4f" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
