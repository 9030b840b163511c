"""Reads an ODT with odfpy and prints, as JSON, the text of each body
paragraph, of each paragraph in the master pages (headers and footers) and
the document title."""
import json
import sys

from odf import dc, opendocument, teletype, text

d = opendocument.load(sys.argv[1])
titles = d.meta.getElementsByType(dc.Title)
print(json.dumps({
    "body": [teletype.extractText(p) for p in d.text.getElementsByType(text.P)],
    "master": [teletype.extractText(p) for p in d.masterstyles.getElementsByType(text.P)],
    "title": [teletype.extractText(t) for t in titles],
}, ensure_ascii=False))
