#pragma once
// The text of one paragraph as a word processor stores it: spread over the
// text nodes of several runs or spans. Lets a tag typed across runs be
// gathered into the node where it starts.
#include <cstddef>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace platform::office::detail {

// A position where non-text content (tab, line break, image) stands; no tag
// may run across it.
inline constexpr char kBreak = '\x01';

class ParagraphText {
 public:
  // `node` is an element whose text is its first text child (DOCX w:t) or a
  // text node itself (ODF).
  void add(pugi::xml_node node);
  void add_break() { text_ += kBreak, owner_.push_back(-1); }

  const std::string& text() const { return text_; }
  bool empty() const { return nodes_.empty(); }
  // Whether [begin, end) takes text from more than one node.
  bool crosses(std::size_t begin, std::size_t end) const;

  struct Span {
    std::size_t begin, end;   // byte range of text()
    std::string replacement;  // what the node where the span starts receives
  };
  // Rewrites the nodes: each span (sorted, not overlapping, never across a
  // break) is replaced by its text, put whole into the node where it starts;
  // the span's pieces in later nodes are removed. Returns the nodes whose
  // text changed.
  std::vector<pugi::xml_node> rewrite(const std::vector<Span>& spans);

 private:
  std::vector<pugi::xml_node> nodes_;
  std::string text_;
  std::vector<int> owner_;  // per byte of text_: index into nodes_, -1 for a break
};

// The text of a node as add() reads it.
std::string node_text(pugi::xml_node node);

}  // namespace platform::office::detail
