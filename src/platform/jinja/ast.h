/*
 * Two separate families of nodes, expressions and statements, make up a template. Each constructor
 * sets a kind tag, so a walker can switch on it and cast to the concrete struct. Children are held
 * by unique_ptr, so destroying a root frees its whole subtree, and parts left out are null
 * pointers. Statements own expressions and nested bodies, while filter and test nodes also point
 * at definitions that live outside the tree. Both bases carry the source line.
 */
#pragma once
// The compiled form of a template: a tree the renderer walks. Built once,
// then only read, so any number of threads can render from it.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/jinja/value.h"

namespace platform::jinja {

// Only pointers to these two are stored below, so forward declarations are enough.
struct FilterDef;
struct TestDef;

// The tag has to agree with the concrete struct, because evaluation casts on it unchecked. UnaryE
// serves Neg, Pos and Not, and BinaryE serves Binary, And and Or.
enum class EK : std::uint8_t {
  Literal, Name, Attr, Item, Slice, Call, Filter, Test, Neg, Pos, Not,
  Binary, And, Or, Compare, Cond, List, Dict, Concat
};

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
  explicit Expr(EK k, int l) : kind(k), line(l) {}
  // Nodes are deleted through unique_ptr<Expr>, so the members of derived nodes are only destroyed
  // because this is virtual.
  virtual ~Expr() = default;
  EK kind;
  int line;
};
using ExprP = std::unique_ptr<Expr>;

// Evaluated in the order pos, star, kw, dstar: for f(1, *a, k=2, **m) the items of a follow 1 and
// the pairs of m follow k.
struct CallArgs {
  std::vector<ExprP> pos;
  std::vector<std::pair<std::string, ExprP>> kw;
  ExprP star;    // *args
  ExprP dstar;   // **kwargs
};

struct LiteralE : Expr {
  LiteralE(int l, Value v) : Expr(EK::Literal, l), value(std::move(v)) {}
  Value value;
};
struct NameE : Expr {
  NameE(int l, std::string n) : Expr(EK::Name, l), name(std::move(n)) {}
  std::string name;
};
struct AttrE : Expr {
  AttrE(int l, ExprP o, std::string n)
      : Expr(EK::Attr, l), obj(std::move(o)), name(std::move(n)) {}
  ExprP obj;
  std::string name;
};
struct ItemE : Expr {
  ItemE(int l, ExprP o, ExprP k) : Expr(EK::Item, l), obj(std::move(o)), key(std::move(k)) {}
  ExprP obj, key;
};
struct SliceE : Expr {
  explicit SliceE(int l) : Expr(EK::Slice, l) {}
  ExprP obj, start, stop, step;
};
struct CallE : Expr {
  explicit CallE(int l) : Expr(EK::Call, l) {}
  ExprP fn;
  CallArgs args;
};
struct FilterE : Expr {
  explicit FilterE(int l) : Expr(EK::Filter, l) {}
  ExprP input;  // null in {% filter %} and block set: the body is the input
  std::string name;
  CallArgs args;
  // Points into the environment's filter table, so the environment must outlive the tree.
  // Evaluation dereferences it without a null check.
  const FilterDef* def = nullptr;
};
struct TestE : Expr {
  explicit TestE(int l) : Expr(EK::Test, l) {}
  ExprP input;
  std::string name;
  CallArgs args;
  const TestDef* def = nullptr;
};
struct UnaryE : Expr {
  UnaryE(EK k, int l, ExprP e) : Expr(k, l), operand(std::move(e)) {}
  ExprP operand;
};
struct BinaryE : Expr {
  BinaryE(EK k, int l, BinOp o, ExprP a, ExprP b)
      : Expr(k, l), op(o), lhs(std::move(a)), rhs(std::move(b)) {}
  // Evaluation reads this for EK::Binary only; And and Or are told apart by kind.
  BinOp op;
  ExprP lhs, rhs;
};
struct CompareE : Expr {
  explicit CompareE(int l) : Expr(EK::Compare, l) {}
  ExprP first;
  // A chain such as a < b <= c has a in first and (Lt, b), (Le, c) here, so b is evaluated once
  // and serves both comparisons.
  std::vector<std::pair<CmpOp, ExprP>> rest;
};
struct CondE : Expr {
  explicit CondE(int l) : Expr(EK::Cond, l) {}
  // otherwise may be null; a false test then yields undefined.
  ExprP test, then, otherwise;
};
struct ListE : Expr {
  ListE(int l, bool t) : Expr(EK::List, l), tuple(t) {}
  std::vector<ExprP> items;
  bool tuple;
};
struct DictE : Expr {
  explicit DictE(int l) : Expr(EK::Dict, l) {}
  // Keys are expressions whose results are turned into text, so a key written as 1 is stored under
  // "1".
  std::vector<std::pair<ExprP, ExprP>> items;
};
struct ConcatE : Expr {
  explicit ConcatE(int l) : Expr(EK::Concat, l) {}
  std::vector<ExprP> items;
};

// ---- statements

enum class SK : std::uint8_t {
  Text, Output, If, For, Set, SetBlock, Block, Extends, Include, Import,
  FromImport, Macro, CallBlock, With, FilterBlock
};

struct Stmt {
  Stmt(SK k, int l) : kind(k), line(l) {}
  virtual ~Stmt() = default;
  SK kind;
  int line;
};
using StmtP = std::unique_ptr<Stmt>;
using Body = std::vector<StmtP>;

// An assignment target: a name, a tuple of names, or namespace.attr.
struct Target {
  std::vector<std::string> names;
  bool unpack = false;
  std::string attr;  // set when the target is names[0].attr
};

struct TextS : Stmt {
  TextS(int l, std::string t) : Stmt(SK::Text, l), text(std::move(t)) {}
  std::string text;
};
struct OutputS : Stmt {
  OutputS(int l, ExprP e) : Stmt(SK::Output, l), expr(std::move(e)) {}
  ExprP expr;
};
struct IfS : Stmt {
  explicit IfS(int l) : Stmt(SK::If, l) {}
  std::vector<std::pair<ExprP, Body>> branches;
  Body otherwise;
};
struct ForS : Stmt {
  explicit ForS(int l) : Stmt(SK::For, l) {}
  Target target;
  ExprP iter, cond;
  Body body, otherwise;
  bool uses_loop = false;
  bool recursive = false;
};
struct SetS : Stmt {
  explicit SetS(int l) : Stmt(SK::Set, l) {}
  Target target;
  ExprP value;
};
struct SetBlockS : Stmt {
  explicit SetBlockS(int l) : Stmt(SK::SetBlock, l) {}
  Target target;
  ExprP filter;  // optional chain applied to the body
  Body body;
};
struct BlockS : Stmt {
  explicit BlockS(int l) : Stmt(SK::Block, l) {}
  std::string name;
  Body body;
  bool scoped = false;
  bool required = false;
  // Non-owning: the node does not keep that template alive.
  const class Template* owner = nullptr;
};
struct ExtendsS : Stmt {
  ExtendsS(int l, ExprP t) : Stmt(SK::Extends, l), tmpl(std::move(t)) {}
  ExprP tmpl;
};
struct IncludeS : Stmt {
  explicit IncludeS(int l) : Stmt(SK::Include, l) {}
  ExprP tmpl;
  bool ignore_missing = false;
  bool with_context = true;
};
struct ImportS : Stmt {
  explicit ImportS(int l) : Stmt(SK::Import, l) {}
  ExprP tmpl;
  std::string alias;
  std::vector<std::pair<std::string, std::string>> names;  // from-import
  bool with_context = false;
};
struct Param {
  std::string name;
  ExprP def;
};
struct MacroS : Stmt {
  explicit MacroS(int l) : Stmt(SK::Macro, l) {}
  std::string name;
  std::vector<Param> params;
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
  const class Template* owner = nullptr;
};
struct CallBlockS : Stmt {
  explicit CallBlockS(int l) : Stmt(SK::CallBlock, l) {}
  ExprP call;
  MacroS caller{0};
};
struct WithS : Stmt {
  explicit WithS(int l) : Stmt(SK::With, l) {}
  std::vector<std::pair<Target, ExprP>> assigns;
  Body body;
};
struct FilterBlockS : Stmt {
  explicit FilterBlockS(int l) : Stmt(SK::FilterBlock, l) {}
  ExprP filter;
  Body body;
};

}  // namespace platform::jinja
