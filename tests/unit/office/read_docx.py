"""Reads a DOCX with python-docx and prints what a reader sees, as JSON:
body paragraphs (text and the (text, bold, italic) of each run), tables
(rows of cell texts) and the paragraphs of the first section's header and
footer."""
import json
import sys

import docx

d = docx.Document(sys.argv[1])


def paras(ps):
    return [{"text": p.text, "runs": [[r.text, bool(r.bold), bool(r.italic)] for r in p.runs if r.text]} for p in ps]


section = d.sections[0]
print(json.dumps({
    "body": paras(d.paragraphs),
    "tables": [[[c.text for c in row.cells] for row in t.rows] for t in d.tables],
    "header": [p.text for p in section.header.paragraphs],
    "footer": [p.text for p in section.footer.paragraphs],
}, ensure_ascii=False))
