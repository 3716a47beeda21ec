"""Peer of the report kit's PDF benchmark: the same rows through reportlab's
platypus (repeated header rows, pages held until counted). Prints the seconds
of the build and the page count."""
import sys
import time

from reportlab.lib import colors
from reportlab.lib.pagesizes import landscape, letter
from reportlab.lib.styles import ParagraphStyle
from reportlab.lib.units import cm
from reportlab.pdfgen import canvas as rl_canvas
from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle

WIDTHS = [22, 46, 170, 130, 28, 40, 43.65, 44, 44, 44, 44, 44, 44, 20]
NUMERIC = list(range(6, 13))


class HeldCanvas(rl_canvas.Canvas):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._held = []

    def showPage(self):
        self._held.append(dict(self.__dict__))
        self._startPage()

    def save(self):
        count = len(self._held)
        for number, state in enumerate(self._held, 1):
            self.__dict__.update(state)
            self.setFont("Helvetica", 7)
            self.setFillColor(colors.HexColor("#7F8C8D"))
            self.drawRightString(self._pagesize[0] - 1.5 * cm, 0.75 * cm, "Página %d de %d" % (number, count))
            self.setFont("Helvetica", 5)
            self.drawString(1.5 * cm, 0.75 * cm, "Generado por Fiscora")
            rl_canvas.Canvas.showPage(self)
        rl_canvas.Canvas.save(self)


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f]
    started = time.perf_counter()
    code_style = ParagraphStyle("code", fontName="Helvetica", fontSize=8, leading=9.6, wordWrap="CJK")
    rows = [lines[0], lines[1]]
    for values in lines[2:-1]:
        values = list(values)
        values[2] = Paragraph(values[2], code_style)
        rows.append(values)
    rows.append(lines[-1])
    n = len(rows)
    header_bg = colors.HexColor("#2C3E50")
    style = [
        ("TOPPADDING", (0, 0), (-1, -1), 2), ("BOTTOMPADDING", (0, 0), (-1, -1), 2),
        ("LEFTPADDING", (0, 0), (-1, -1), 3), ("RIGHTPADDING", (0, 0), (-1, -1), 3),
        ("VALIGN", (0, 0), (-1, -1), "MIDDLE"),
        ("BACKGROUND", (0, 0), (-1, 1), header_bg), ("TEXTCOLOR", (0, 0), (-1, 1), colors.whitesmoke),
        ("FONT", (0, 0), (-1, 1), "Helvetica-Bold", 8.5), ("ALIGN", (0, 0), (-1, 1), "CENTER"),
        ("LINEBELOW", (0, 1), (-1, 1), 1.2, header_bg),
        ("FONT", (0, 2), (-1, n - 2), "Helvetica", 8), ("ALIGN", (0, 2), (-1, n - 2), "LEFT"),
        ("LINEBELOW", (0, 2), (-1, n - 2), 0.3, colors.HexColor("#BDC3C7")),
    ]
    for r in range(3, n - 1, 2):
        style.append(("BACKGROUND", (0, r), (-1, r), colors.HexColor("#F8F9FA")))
    for c in NUMERIC:
        style.append(("ALIGN", (c, 2), (c, -1), "RIGHT"))
    style += [
        ("BACKGROUND", (0, -1), (-1, -1), colors.HexColor("#EAECEE")),
        ("FONT", (0, -1), (-1, -1), "Helvetica-Bold", 8),
        ("LINEABOVE", (0, -1), (-1, -1), 1.5, header_bg),
        ("SPAN", (6, 0), (9, 0)), ("SPAN", (10, 0), (12, 0)), ("SPAN", (0, 0), (0, 1)),
    ]
    table = Table(rows, colWidths=WIDTHS, repeatRows=2)
    table.setStyle(TableStyle(style))
    doc = SimpleDocTemplate(target, pagesize=landscape(letter), leftMargin=0.5 * cm, rightMargin=0.5 * cm,
                            topMargin=0.8 * cm, bottomMargin=1.2 * cm)
    title = ParagraphStyle("t", fontName="Helvetica-Bold", fontSize=11, leading=12, alignment=1, spaceAfter=2)
    line = ParagraphStyle("l", fontName="Helvetica", fontSize=9, leading=12, alignment=1, spaceAfter=2)
    currency = ParagraphStyle("c", parent=line, textColor=colors.HexColor("#BDC3C7"), spaceAfter=10)
    story = [
        Paragraph("Comercial Demo", title),
        Paragraph("Libro de IVA Consumidores Finales — Detallado por DTE  |  del: 01/03/2025 al 31/03/2025", line),
        Paragraph("NRC: 12345", line),
        Paragraph("(Expresado en US$)", currency),
        Spacer(1, 0.4 * cm),
        table,
    ]
    doc.build(story, canvasmaker=HeldCanvas)
    elapsed = time.perf_counter() - started
    print("seconds=%.4f pages=%d" % (elapsed, doc.page))


if __name__ == "__main__":
    main()
