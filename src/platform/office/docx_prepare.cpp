#include "platform/office/docx_prepare.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/office/office.h"
#include "platform/office/paragraph_text.h"
#include "platform/office/xml_io.h"

namespace platform::office::detail {

namespace {

struct FoundTag {
  std::size_t begin = 0, end = 0;
  char kind = 0;  // '{' expression, '%' control, '#' comment
};

// Finds the tags of one paragraph's text. Quotes inside expressions and
// statements are skipped so that "}}" in a string does not end the tag.
// Returns false with `unclosed` at an opener that is never closed.
bool scan_tags(const std::string& t, std::vector<FoundTag>& out, std::size_t& unclosed) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '{' || (t[i + 1] != '{' && t[i + 1] != '%' && t[i + 1] != '#')) continue;
    char kind = t[i + 1];
    char close = kind == '{' ? '}' : kind;
    std::size_t j = i + 2;
    char quote = 0;
    bool closed = false;
    for (; j < t.size() && t[j] != kBreak; ++j) {
      char c = t[j];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (kind != '#' && (c == '\'' || c == '"')) {
        quote = c;
        continue;
      }
      if (c == close && j + 1 < t.size() && t[j + 1] == '}') {
        closed = true;
        break;
      }
    }
    if (!closed) {
      unclosed = i;
      return false;
    }
    out.push_back({i, j + 2, kind});
    i = j + 1;
  }
  return true;
}

// Word's typographic quotes and non-breaking spaces would make a typed tag
// fail to parse; inside a tag they stand for the plain characters.
std::string plain_tag(std::string_view s) {
  static const std::pair<std::string_view, char> kMap[] = {
      {"\u201C", '"'}, {"\u201D", '"'}, {"\u201E", '"'}, {"\u201F", '"'}, {"\u2018", '\''},
      {"\u2019", '\''}, {"\u201A", '\''}, {"\u201B", '\''}, {"\u00A0", ' '}, {"\u202F", ' '},
      {"\u2007", ' '}, {"\u2009", ' '}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool mapped = false;
    for (const auto& [from, to] : kMap)
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        mapped = true;
        break;
      }
    if (mapped) continue;
    char c = s[i++];
    out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

// The tag as template source: a newline before the closing delimiter (and
// its whitespace-control sign) puts the next tag on the next line.
std::string tag_source(const std::string& tag) {
  std::size_t cut = tag.size() - 2;
  if (cut > 2 && (tag[cut - 1] == '-' || tag[cut - 1] == '+')) --cut;
  return tag.substr(0, cut) + "\n" + tag.substr(cut);
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == kBreak) continue;
    if (s.compare(i, 2, "\u00A0") == 0) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

struct Para {
  pugi::xml_node node;
  int number = 0;
  ParagraphText text;
  bool content = false;  // images, fields, section properties: never removed
  std::vector<FoundTag> found;
  std::vector<std::size_t> tag_ids;
  bool control_only = false;
  bool blank = false;
};

bool named(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  std::string_view name = n.name();
  for (auto x : names)
    if (name == x) return true;
  return false;
}

// The text of a paragraph, through the runs and the containers runs stand in.
void collect(pugi::xml_node paragraph, Para& p) {
  walk(paragraph, [&p](pugi::xml_node c) {
    if (c.type() != pugi::node_element) return false;
    if (named(c, {"w:t"})) {
      p.text.add(c);
    } else if (named(c, {"w:pPr"})) {
      if (c.child("w:sectPr")) p.content = true;
    } else if (named(c, {"w:rPr", "w:del", "w:moveFrom", "w:delText", "w:sdtPr", "w:sdtEndPr",
                         "w:lastRenderedPageBreak", "w:proofErr", "w:bookmarkStart", "w:bookmarkEnd",
                         "w:commentRangeStart", "w:commentRangeEnd", "w:permStart", "w:permEnd"})) {
    } else if (named(c, {"w:tab", "w:br", "w:cr", "w:ptab"})) {
      p.text.add_break();
    } else if (named(c, {"w:r", "w:hyperlink", "w:ins", "w:moveTo", "w:smartTag", "w:sdt", "w:sdtContent",
                         "w:customXml", "w:fldSimple", "w:dir", "w:bdo"})) {
      return true;
    } else {
      // Drawings, fields, note references, nested paragraphs of text boxes.
      p.text.add_break();
      p.content = true;
    }
    return false;
  });
}

void find_all(pugi::xml_node n, const char* name, std::vector<pugi::xml_node>& out) {
  walk(n, [&](pugi::xml_node c) {
    if (c.type() != pugi::node_element) return false;
    if (std::string_view(c.name()) == name) out.push_back(c);
    return true;
  });
}

// A private-use character the part does not contain, to mark tag places
// through the XML writer.
std::string pick_marker(std::string_view xml) {
  for (char32_t cp = 0xE000; cp < 0xF8FF; ++cp) {
    std::string m;
    m += static_cast<char>(0xE0 | (cp >> 12));
    m += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    m += static_cast<char>(0x80 | (cp & 0x3F));
    if (xml.find(m) == std::string_view::npos) return m;
  }
  throw PackageError(Cause::unprocessable, {}, "no private-use character is free for the tag marks");
}

class Preparer {
 public:
  Preparer(std::string_view xml, const Place& where) : where_(where), marker_(pick_marker(xml)) {
    parse_xml(doc_, xml, where.part);
  }

  PreparedPart run() {
    std::vector<pugi::xml_node> nodes;
    find_all(doc_, "w:p", nodes);
    paras_.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) read_paragraph(nodes[i], static_cast<int>(i) + 1);
    for (Para& p : paras_) by_node_[p.node.internal_object()] = &p;
    replace_rows();
    for (Para& p : paras_)
      if (p.control_only && !removed_.count(p.node.internal_object())) replace_with_tags(p.node, {&p});
    // What a large part took to read is given back before its source is built.
    paras_ = {};
    by_node_ = {};
    removed_ = {};
    std::string xml = write_xml(doc_);
    doc_.reset();
    return build(xml);
  }

 private:
  void read_paragraph(pugi::xml_node node, int number) {
    Para& p = paras_.emplace_back();
    p.node = node;
    p.number = number;
    collect(node, p);
    std::size_t unclosed = 0;
    if (!scan_tags(p.text.text(), p.found, unclosed)) {
      std::string frag = p.text.text().substr(unclosed);
      if (auto b = frag.find(kBreak); b != std::string::npos) frag.resize(b);
      frag = utf8_prefix(frag, 60);
      Place at = where_;
      at.paragraph = number;
      TemplateError e(Cause::unclosed_tag, at,
                      where_.part + ": a tag left open in paragraph " + std::to_string(number));
      e.tag = plain_tag(frag);
      throw e;
    }
    std::vector<ParagraphText::Span> spans;
    std::size_t prev = 0;
    bool only_control = !p.found.empty() && !p.content;
    for (const FoundTag& f : p.found) {
      if (f.kind == '{' || !is_blank(std::string_view(p.text.text()).substr(prev, f.begin - prev)))
        only_control = false;
      prev = f.end;
      std::size_t id = tags_.size();
      tags_.push_back({plain_tag(std::string_view(p.text.text()).substr(f.begin, f.end - f.begin)), number, 0});
      p.tag_ids.push_back(id);
      spans.push_back({f.begin, f.end, marker(id)});
    }
    if (only_control && !is_blank(std::string_view(p.text.text()).substr(prev))) only_control = false;
    p.control_only = only_control;
    p.blank = p.found.empty() && !p.content && is_blank(p.text.text());
    for (pugi::xml_node t : p.text.rewrite(spans)) {
      pugi::xml_attribute a = t.attribute("xml:space");
      if (!a) a = t.append_attribute("xml:space");
      a = "preserve";
    }
  }

  // A row whose paragraphs hold only control tags (or nothing) is replaced
  // by those tags, so that a loop around a row repeats it.
  void replace_rows() {
    std::vector<pugi::xml_node> rows;
    find_all(doc_, "w:tr", rows);
    for (pugi::xml_node row : rows) {
      if (removed_.count(row.internal_object())) continue;
      std::vector<pugi::xml_node> inner;
      find_all(row, "w:tbl", inner);
      if (!inner.empty()) continue;
      std::vector<pugi::xml_node> ps;
      find_all(row, "w:p", ps);
      std::vector<const Para*> members;
      bool any = false, ok = true;
      for (pugi::xml_node n : ps) {
        const Para* p = by_node_.at(n.internal_object());
        if (p->control_only) any = true;
        else if (!p->blank) ok = false;
        members.push_back(p);
      }
      if (ok && any) replace_with_tags(row, members);
    }
  }

  void replace_with_tags(pugi::xml_node node, const std::vector<const Para*>& paras) {
    std::string marks;
    for (const Para* p : paras) {
      for (std::size_t id : p->tag_ids) marks += marker(id);
      removed_.insert(p->node.internal_object());
    }
    removed_.insert(node.internal_object());
    pugi::xml_node parent = node.parent();
    parent.insert_child_before(pugi::node_pcdata, node).set_value(marks.c_str());
    parent.remove_child(node);
  }

  std::string marker(std::size_t id) const { return marker_ + std::to_string(id) + marker_; }

  // The written XML with each marker replaced by its tag's source and every
  // other "{{", "{%" and "{#" turned into a literal.
  PreparedPart build(const std::string& xml) {
    PreparedPart out;
    std::string& s = out.source;
    s.reserve(xml.size() + xml.size() / 8);
    int line = 1;
    for (std::size_t i = 0; i < xml.size();) {
      if (xml.compare(i, marker_.size(), marker_) == 0) {
        std::size_t start = i + marker_.size();
        std::size_t stop = xml.find(marker_, start);
        std::size_t id = std::stoul(xml.substr(start, stop - start));
        tags_[id].line = line;
        s += tag_source(tags_[id].typed);
        ++line;
        i = stop + marker_.size();
        continue;
      }
      char c = xml[i];
      if (c == '{' && i + 1 < xml.size() && (xml[i + 1] == '{' || xml[i + 1] == '%' || xml[i + 1] == '#')) {
        s += "{{ '{";
        s += xml[i + 1];
        s += "' }}";
        i += 2;
        continue;
      }
      if (c == '\n') ++line;
      s += c;
      ++i;
    }
    out.tags = std::move(tags_);
    return out;
  }

  Place where_;
  std::string marker_;
  pugi::xml_document doc_;
  std::vector<Para> paras_;
  std::vector<DocxTag> tags_;
  std::unordered_map<const void*, Para*> by_node_;
  std::unordered_set<const void*> removed_;
};

}  // namespace

PreparedPart prepare_docx_part(std::string_view xml, const Place& where) { return Preparer(xml, where).run(); }

const DocxTag* tag_at_line(const PreparedPart& p, int line) {
  const DocxTag* best = nullptr;
  for (const DocxTag& t : p.tags) {
    if (t.line > line) break;
    best = &t;
  }
  return best;
}

}  // namespace platform::office::detail
