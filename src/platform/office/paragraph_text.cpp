#include "platform/office/paragraph_text.h"

namespace platform::office::detail {

namespace {

void set_node_text(pugi::xml_node node, const std::string& s) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) node.set_value(s.c_str());
  else node.text().set(s.c_str());
}

}  // namespace

std::string node_text(pugi::xml_node node) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
  return node.text().get();
}

void ParagraphText::add(pugi::xml_node node) {
  std::string t = node_text(node);
  int index = static_cast<int>(nodes_.size());
  nodes_.push_back(node);
  text_ += t;
  owner_.insert(owner_.end(), t.size(), index);
}

bool ParagraphText::crosses(std::size_t begin, std::size_t end) const {
  int first = -1;
  for (std::size_t i = begin; i < end && i < owner_.size(); ++i) {
    if (owner_[i] < 0) continue;
    if (first < 0) first = owner_[i];
    else if (owner_[i] != first) return true;
  }
  return false;
}

std::vector<pugi::xml_node> ParagraphText::rewrite(const std::vector<Span>& spans) {
  std::vector<std::string> texts(nodes_.size());
  std::vector<bool> changed(nodes_.size(), false);
  std::size_t next = 0;
  for (std::size_t p = 0; p < text_.size();) {
    if (next < spans.size() && spans[next].begin == p) {
      const Span& s = spans[next++];
      int first = owner_[p];
      texts[first] += s.replacement;
      // Every node the span touches loses its piece of the span.
      for (std::size_t q = p; q < s.end; ++q)
        if (owner_[q] >= 0) changed[owner_[q]] = true;
      p = s.end;
      continue;
    }
    if (owner_[p] >= 0) texts[owner_[p]] += text_[p];
    ++p;
  }
  std::vector<pugi::xml_node> out;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!changed[i]) continue;
    set_node_text(nodes_[i], texts[i]);
    out.push_back(nodes_[i]);
  }
  return out;
}

}  // namespace platform::office::detail
