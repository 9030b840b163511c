#pragma once
// Engine internals shared by the parser, the renderer and the built-ins.
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <unordered_map>

#include "platform/jinja/ast.h"
#include "platform/jinja/environment.h"
#include "platform/jinja/error.h"
#include "platform/jinja/lexer.h"
#include "platform/jinja/limits.h"

namespace platform::jinja {

class Renderer;
using BuiltinFilter = Value (*)(Renderer&, const Value&, Positional, Keywords);
using BuiltinTest = bool (*)(Renderer&, const Value&, Positional, Keywords);

struct FilterDef {
  BuiltinFilter builtin = nullptr;
  FilterFn user;
};
struct TestDef {
  BuiltinTest builtin = nullptr;
  TestFn user;
};

class Template {
 public:
  std::string name;
  bool autoescape = false;
  Body body;
  std::unordered_map<std::string, const BlockS*> blocks;
  const Environment* env = nullptr;
};

struct Environment::Impl {
  Options opt;
  std::unordered_map<std::string, FilterDef> filters;
  std::unordered_map<std::string, TestDef> tests;
  Map globals;
  std::unordered_map<std::string, std::string> sources;

  struct Entry {
    std::shared_future<std::shared_ptr<const Template>> tmpl;
    std::filesystem::file_time_type mtime{};
  };
  mutable std::mutex mu;
  mutable std::unordered_map<std::string, Entry> cache;
};

void register_filters(std::unordered_map<std::string, FilterDef>& f);
void register_tests(std::unordered_map<std::string, TestDef>& t);
void register_globals(Map& g);

std::unique_ptr<Template> parse_template(std::string_view source,
                                         std::string_view name,
                                         bool autoescape,
                                         const Environment::Impl& env);

// Variables visible at one point of a render. Names point into the
// compiled tree, which outlives the render.
struct Scope {
  Scope* parent = nullptr;
  const Map* base = nullptr;  // the caller's context, at the root only
  std::vector<std::pair<std::string_view, Value>> vars;
  // Set when a macro closes over this scope: the macro checks it before
  // use, so one smuggled out through a namespace cannot reach a dead frame.
  std::shared_ptr<bool> alive;

  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (alive) *alive = false;
  }
  const std::shared_ptr<bool>& token() {
    if (!alive) alive = std::make_shared<bool>(true);
    return alive;
  }

  const Value* find(std::string_view n) const {
    for (const Scope* s = this; s; s = s->parent) {
      for (const auto& e : s->vars)
        if (e.first == n) return &e.second;
      if (s->base)
        if (const Value* v = s->base->find(n)) return v;
    }
    return nullptr;
  }
  void set(std::string_view n, Value v) {
    for (auto& e : vars)
      if (e.first == n) {
        e.second = std::move(v);
        return;
      }
    vars.emplace_back(n, std::move(v));
  }
};

// A sequence seen as a list without copying when it already is one.
struct Seq {
  const List* items = nullptr;
  List own;
  const List& list() const { return items ? *items : own; }
};

// Python semantics shared by expressions and filters.
Seq to_seq(const Value& v);
int compare(const Value& a, const Value& b);  // throws when not ordered
bool contains(const Value& container, const Value& item);
std::size_t length_of(const Value& v);
std::string type_name(const Value& v);
[[noreturn]] void undefined_error(const Value& u);
Value getattr(const Value& obj, std::string_view name);
Value getitem(const Value& obj, const Value& key);
Value slice(const Value& obj, const Value& start, const Value& stop,
            const Value& step);
// Built-in methods of dicts, strings and lists, and a host object's own;
// false when there is none.
bool call_method(const Value& obj, std::string_view name, Positional args,
                 Keywords kwargs, Value& out);
// The built-in method `name` of a dict or string bound to it, for
// `s.upper` without the call; undefined when there is none.
Value bound_method(const Value& obj, std::string_view name);
// An integer or bool used as an index; `what` names it in the error.
std::int64_t as_index(const Value& v, const char* what);
class NamespaceObject;
Value make_namespace(Positional args, Keywords kwargs);
// Namespaces made on this thread while one lives are emptied when it ends,
// which frees chains and cycles of them without deep recursion.
class NamespaceArena {
 public:
  NamespaceArena();
  ~NamespaceArena();
  NamespaceArena(const NamespaceArena&) = delete;
  NamespaceArena& operator=(const NamespaceArena&) = delete;

 private:
  std::vector<std::weak_ptr<const NamespaceObject>> made_;
  std::vector<std::weak_ptr<const NamespaceObject>>* saved_;
};
// `{% set ns.attr = v %}`; false when `ns` is not a namespace.
bool namespace_set(const Value& ns, std::string_view attr, Value v);
Value arith(BinOp op, const Value& a, const Value& b);

class MacroFn;

class Renderer {
 public:
  explicit Renderer(const Environment& env);
  ~Renderer();

  std::string render(const Template& t, const Value& context);

  bool autoescape() const { return tmpl_->autoescape; }
  const Environment::Impl& env() const { return env_.impl(); }
  Value filter(std::string_view name, const Value& in, Positional args,
               Keywords kwargs);
  bool test(std::string_view name, const Value& in, Positional args,
            Keywords kwargs);
  Value call(const Value& fn, Positional args, Keywords kwargs);
  Value call_macro(const MacroFn& m, Positional args, Keywords kwargs);
  // Markup when autoescaping, else a plain string.
  Value markup(std::string s) const {
    return autoescape() ? Value::safe(std::move(s)) : Value(std::move(s));
  }

 private:
  struct BlockFrame {
    const std::vector<const BlockS*>* chain;
    std::size_t index;
  };
  using BlockTable = std::unordered_map<std::string_view, std::vector<const BlockS*>>;

  void run_template(const Template& t, Scope& root, std::string& out);
  void exec(const Body& body, Scope& sc, std::string& out);
  void exec_stmt(const Stmt& s, Scope& sc, std::string& out);
  // exec_stmt's handlers, one per kind of statement, each given its own
  // node type; the ones that write nothing ignore `out`.
  template <class Node, void (Renderer::*F)(const Node&, Scope&, std::string&)>
  static void exec_as(Renderer& r, const Stmt& s, Scope& sc, std::string& out) {
    (r.*F)(static_cast<const Node&>(s), sc, out);
  }
  void exec_text(const TextS& s, Scope& sc, std::string& out);
  void exec_output(const OutputS& s, Scope& sc, std::string& out);
  void exec_if(const IfS& s, Scope& sc, std::string& out);
  void exec_for(const ForS& f, Scope& sc, std::string& out);
  void exec_set(const SetS& s, Scope& sc, std::string& out);
  void exec_set_block(const SetBlockS& s, Scope& sc, std::string& out);
  void exec_block(const BlockS& s, Scope& sc, std::string& out);
  void exec_extends(const ExtendsS& s, Scope& sc, std::string& out);
  void exec_include(const IncludeS& s, Scope& sc, std::string& out);
  void exec_import(const ImportS& s, Scope& sc, std::string& out);
  void exec_macro(const MacroS& s, Scope& sc, std::string& out);
  void exec_call_block(const CallBlockS& s, Scope& sc, std::string& out);
  void exec_with(const WithS& s, Scope& sc, std::string& out);
  void exec_filter_block(const FilterBlockS& s, Scope& sc, std::string& out);
  void render_block(const std::vector<const BlockS*>& chain, std::size_t i,
                    Scope& sc, std::string& out);
  void assign(const Target& t, Value v, Scope& sc);
  // Writes v escaped as needed, counting the bytes against max_output.
  void write(std::string& out, const Value& v);
  void write_value(std::string& out, const Value& v) const;
  void count_output(std::size_t bytes);
  std::shared_ptr<const Template> load(const Value& name);

 public:
  Value eval(const Expr& e, Scope& sc);

 private:
  const Value* eval_ref(const Expr& e, Scope& sc, Value& tmp);
  // eval's handlers, one per kind of node, each given its own node type.
  template <class Node, Value (Renderer::*F)(const Node&, Scope&)>
  static Value eval_as(Renderer& r, const Expr& e, Scope& sc) {
    return (r.*F)(static_cast<const Node&>(e), sc);
  }
  Value eval_literal(const LiteralE& e, Scope& sc);
  Value eval_name(const Expr& e, Scope& sc);  // a name or an attribute
  Value eval_item(const ItemE& e, Scope& sc);
  Value eval_slice(const SliceE& e, Scope& sc);
  Value eval_call(const CallE& c, Scope& sc) { return eval_call(c, sc, nullptr); }
  Value eval_call(const CallE& c, Scope& sc, const Kwarg* extra);
  Value eval_filter(const FilterE& f, Scope& sc) { return eval_filter(f, sc, nullptr); }
  Value eval_filter(const FilterE& f, Scope& sc, const Value* seed);
  Value eval_test(const TestE& e, Scope& sc);
  Value eval_sign(const UnaryE& e, Scope& sc);
  Value eval_not(const UnaryE& e, Scope& sc);
  Value eval_binary(const BinaryE& b, Scope& sc);
  Value eval_logic(const BinaryE& e, Scope& sc);
  Value eval_compare(const CompareE& c, Scope& sc);
  Value eval_cond(const CondE& e, Scope& sc);
  Value eval_list(const ListE& e, Scope& sc);
  Value eval_dict(const DictE& e, Scope& sc);
  Value eval_concat(const ConcatE& c, Scope& sc);
  Value call_super();

  const Environment& env_;
  const Template* tmpl_ = nullptr;
  BlockTable* blocks_ = nullptr;
  Scope* root_ = nullptr;
  std::vector<BlockFrame> block_stack_;
  std::vector<std::shared_ptr<const Template>> keep_;
  std::deque<Scope> arena_;  // roots of imported templates
  int depth_ = 0;
  // Bytes written by this render into the output and into the buffers of
  // macros, captured blocks and filters.
  std::size_t written_ = 0;
  std::size_t steps_ = 0;
  Budget* budget_;  // of the work this render is part of; may be null
  void count_step();
  friend class MacroFn;
};

// Small argument buffers so that most calls allocate nothing.
template <class T, std::size_t N>
class SmallVec {
 public:
  void push_back(T v) {
    if (n_ < N) {
      inline_[n_++] = std::move(v);
    } else {
      if (heap_.empty())
        for (std::size_t i = 0; i < N; ++i) heap_.push_back(std::move(inline_[i]));
      heap_.push_back(std::move(v));
      ++n_;
    }
  }
  std::span<const T> span() const {
    return n_ <= N ? std::span<const T>(inline_, n_) : std::span<const T>(heap_);
  }
  std::size_t size() const { return n_; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  std::size_t n_ = 0;
};

}  // namespace platform::jinja
