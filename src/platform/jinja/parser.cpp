// Recursive-descent parser following Jinja's grammar and precedence
// (including its left-associative `**` and filters binding tighter than
// unary minus's operand).
#include <algorithm>
#include <initializer_list>

#include "platform/jinja/runtime.h"

namespace platform::jinja {

namespace {

// Walks the token list once, building the tree straight into the Template it was given. Statements
// and expressions call each other top down; an expression level calls the next tighter one, from
// parse_expression() through or, and, not, comparison, + and -, ~, * and /, ** down to
// parse_unary(). A syntax error throws, after which the parser is not to be used again, as its
// stacks are not unwound. Names of filters and tests are resolved here, so they must be registered
// before parsing.
class Parser {
 public:
  Parser(std::vector<Token> toks, Template& t, const Environment::Impl& env)
      : toks_(std::move(toks)), t_(t), env_(env) {}

  // With no end words, subparse() comes back only at the end of input, so `which` stays empty.
  void run() {
    std::string which;
    t_.body = subparse({}, which);
  }

 private:
  // ---- token helpers
  const Token& cur() const { return toks_[pos_]; }
  // Clamped to the last token, which tokenize() makes an Eof, so looking ahead near the end stays
  // in range.
  const Token& peek(std::size_t n = 1) const {
    return toks_[std::min(pos_ + n, toks_.size() - 1)];
  }
  // Returns the token being left. On the final Eof it stays put, so a loop meets Eof again instead
  // of running off the list. The reference remains valid because toks_ is not changed after
  // construction.
  const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }
  [[noreturn]] void fail(const std::string& msg, int line) const {
    throw TemplateError(msg, t_.name, line, ErrorKind::syntax);
  }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::Eof: return "end of template";
      case Tok::VarEnd: return "end of print statement";
      case Tok::BlockEnd: return "end of statement block";
      case Tok::Text: return "template data";
      default: return "'" + t.text + "'";
    }
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op))
      fail("expected '" + std::string(op) + "', got " + describe(cur()), cur().line);
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) fail("expected a name, got " + describe(cur()), cur().line);
    return next().text;
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd)
      fail("expected end of statement block, got " + describe(cur()), cur().line);
    next();
  }

  // ---- statements
  struct Open {
    std::string tag;
    int line;
  };

  // Collects statements until one of `ends` opens a tag at the current level. On return the tag's
  // name is consumed and stored in `which`, but the rest of the tag is not: the caller must read
  // any extras and then call expect_block_end().
  Body subparse(std::initializer_list<std::string_view> ends, std::string& which) {
    Body body;
    while (true) {
      const Token& t = cur();
      switch (t.type) {
        case Tok::Text:
          body.push_back(std::make_unique<TextS>(t.line, t.text));
          next();
          break;
        case Tok::VarBegin: {
          int line = next().line;
          // A bare comma is allowed in a print statement, so "{{ a, b }}" outputs one tuple.
          ExprP e = parse_tuple(true, false);
          if (cur().type != Tok::VarEnd)
            fail("expected end of print statement, got " + describe(cur()), cur().line);
          next();
          body.push_back(std::make_unique<OutputS>(line, std::move(e)));
          break;
        }
        case Tok::BlockBegin: {
          const Token& n = peek();
          // Only the innermost block's end words are known here; another closing tag goes on to
          // parse_statement() and fails as unknown.
          if (n.type == Tok::Name &&
              std::find(ends.begin(), ends.end(), n.text) != ends.end()) {
            next();
            which = next().text;
            return body;
          }
          next();
          body.push_back(parse_statement(ends));
          break;
        }
        case Tok::Eof:
          // Reported at the opening line of the innermost open block, which says more than the
          // last line of the template.
          if (!open_.empty()) {
            const Open& o = open_.back();
            fail("unexpected end of template: the '" + o.tag + "' block opened on line " +
                     std::to_string(o.line) + " was never closed (expected " + list_ends(ends) + ")",
                 o.line);
          }
          return body;
        default:
          fail("unexpected " + describe(t), t.line);
      }
    }
  }

  static std::string list_ends(std::initializer_list<std::string_view> ends) {
    std::string s;
    for (auto e : ends) {
      if (!s.empty()) s += " or ";
      s += "'" + std::string(e) + "'";
    }
    return s;
  }

  StmtP parse_statement(std::initializer_list<std::string_view> ends) {
    const Token& t = cur();
    if (t.type != Tok::Name) fail("tag name expected", t.line);
    std::string tag = t.text;
    int line = t.line;
    // Released when the statement is complete, so nested blocks add up in the same counter as
    // nested expressions.
    Nest nest(*this);
    next();
    // Pushed before the body is read so that an unexpected end of input can name this block.
    open_.push_back({tag, line});
    StmtP s;
    if (tag == "if") s = parse_if(line);
    else if (tag == "for") s = parse_for(line);
    else if (tag == "set") s = parse_set(line);
    else if (tag == "block") s = parse_block(line);
    else if (tag == "extends") s = parse_extends(line);
    else if (tag == "include") s = parse_include(line);
    else if (tag == "import" || tag == "from") s = parse_import(line, tag == "from");
    else if (tag == "macro") s = parse_macro(line);
    else if (tag == "call") s = parse_call_block(line);
    else if (tag == "with") s = parse_with(line);
    else if (tag == "filter") s = parse_filter_block(line);
    else {
      std::string msg = "encountered unknown tag '" + tag + "'";
      if (ends.size()) msg += "; expected " + list_ends(ends);
      // The unknown tag itself is on top of open_, so the enclosing block is one below. A stray
      // endfor inside an if reads: encountered unknown tag 'endfor'; expected 'elif' or 'else' or
      // 'endif' to close 'if'.
      if (open_.size() > 1) msg += " to close '" + open_[open_.size() - 2].tag + "'";
      fail(msg, line);
    }
    open_.pop_back();
    return s;
  }

  StmtP parse_if(int line) {
    auto s = std::make_unique<IfS>(line);
    while (true) {
      // An elif comes back here with its name already consumed, so the next token starts its
      // condition.
      ExprP cond = parse_tuple(false, false);
      expect_block_end();
      std::string which;
      Body body = subparse({"elif", "else", "endif"}, which);
      s->branches.emplace_back(std::move(cond), std::move(body));
      if (which == "elif") continue;
      if (which == "else") {
        expect_block_end();
        // After else only endif is accepted, which makes a later elif an unknown tag.
        s->otherwise = subparse({"endif"}, which);
      }
      expect_block_end();
      return s;
    }
  }

  Target parse_target(bool allow_ns) {
    Target t;
    bool paren = skip_op("(");
    t.names.push_back(expect_name());
    if (allow_ns && !paren && is_op(".")) {
      next();
      t.attr = expect_name();
      return t;
    }
    while (skip_op(",")) {
      // The comma, not the number of names, asks for unpacking: `set a, = x` has one name and
      // still unpacks.
      t.unpack = true;
      if (cur().type != Tok::Name) break;
      t.names.push_back(expect_name());
    }
    if (paren) {
      expect_op(")");
      if (t.names.size() > 1) t.unpack = true;
    }
    return t;
  }

  StmtP parse_for(int line) {
    auto s = std::make_unique<ForS>(line);
    s->target = parse_target(false);
    if (!skip_name("in")) fail("expected 'in', got " + describe(cur()), cur().line);
    // Inline conditionals are off so that in `for x in xs if x.ok` the `if` is left over as the
    // loop's filter.
    s->iter = parse_tuple(false, false, "recursive");
    if (skip_name("if")) s->cond = parse_expression(true);
    if (skip_name("recursive")) fail("recursive loops are not supported", line);
    expect_block_end();
    // Registered for the body only. A `loop` in the iterable, the filter or the else part
    // therefore marks the enclosing loops, not this one.
    loops_.push_back(s.get());
    std::string which;
    s->body = subparse({"endfor", "else"}, which);
    loops_.pop_back();
    if (which == "else") {
      expect_block_end();
      s->otherwise = subparse({"endfor"}, which);
    }
    expect_block_end();
    return s;
  }

  StmtP parse_set(int line) {
    Target target = parse_target(true);
    if (skip_op("=")) {
      auto s = std::make_unique<SetS>(line);
      s->target = std::move(target);
      s->value = parse_tuple(true, false);
      expect_block_end();
      return s;
    }
    auto s = std::make_unique<SetBlockS>(line);
    s->target = std::move(target);
    // There is no input expression, so the innermost filter of the chain is left with a null
    // input.
    if (is_op("|")) s->filter = parse_filters(nullptr);
    expect_block_end();
    std::string which;
    s->body = subparse({"endset"}, which);
    expect_block_end();
    return s;
  }

  StmtP parse_block(int line) {
    auto s = std::make_unique<BlockS>(line);
    s->name = expect_name();
    // A raw back pointer, so the Template must keep its address for as long as the block is used.
    s->owner = &t_;
    while (cur().type == Tok::Name) {
      if (skip_name("scoped")) s->scoped = true;
      else if (skip_name("required")) s->required = true;
      else break;
    }
    expect_block_end();
    std::string which;
    s->body = subparse({"endblock"}, which);
    if (cur().type == Tok::Name) {
      if (cur().text != s->name)
        fail("mismatching name on endblock: '" + cur().text + "' closes '" + s->name + "'", cur().line);
      next();
    }
    expect_block_end();
    // Checked after the body, so with a block nested in one of the same name the inner registers
    // first and the outer is reported.
    if (t_.blocks.count(s->name)) fail("block '" + s->name + "' defined twice", line);
    // The map only borrows the node, which the statement tree owns; moving the returned pointer
    // does not move the node.
    t_.blocks[s->name] = s.get();
    return s;
  }

  StmtP parse_extends(int line) {
    auto s = std::make_unique<ExtendsS>(line, parse_expression(true));
    expect_block_end();
    return s;
  }

  // Takes the two words together or leaves both in place, returning `def` when they are absent.
  // The default is true for include and false for import.
  bool parse_context(bool def) {
    if ((is_name("with") || is_name("without")) && peek().type == Tok::Name &&
        peek().text == "context") {
      bool with = next().text == "with";
      next();
      return with;
    }
    return def;
  }

  StmtP parse_include(int line) {
    auto s = std::make_unique<IncludeS>(line);
    s->tmpl = parse_expression(true);
    if (is_name("ignore") && peek().type == Tok::Name && peek().text == "missing") {
      next();
      next();
      s->ignore_missing = true;
    }
    s->with_context = parse_context(true);
    expect_block_end();
    return s;
  }

  StmtP parse_import(int line, bool from) {
    auto s = std::make_unique<ImportS>(line);
    s->tmpl = parse_expression(true);
    if (!from) {
      if (!skip_name("as")) fail("expected 'as', got " + describe(cur()), cur().line);
      s->alias = expect_name();
      s->with_context = parse_context(false);
    } else {
      if (!skip_name("import")) fail("expected 'import', got " + describe(cur()), cur().line);
      while (cur().type == Tok::Name) {
        // Needed after a trailing comma, as in `import a, with context`; otherwise `with` would be
        // read as a name to import.
        if ((is_name("with") || is_name("without")) && peek().text == "context") break;
        std::string n = expect_name();
        std::string alias = n;
        if (skip_name("as")) alias = expect_name();
        s->names.emplace_back(n, alias);
        if (!skip_op(",")) break;
      }
      s->with_context = parse_context(false);
    }
    expect_block_end();
    return s;
  }

  void parse_params(MacroS& m) {
    expect_op("(");
    while (!is_op(")")) {
      if (!m.params.empty()) expect_op(",");
      if (is_op(")")) break;
      Param p;
      p.name = expect_name();
      // Looking at the previous parameter is enough: once one has a default, each later one must
      // have it too, so `(a, b=1, c)` fails at c.
      if (skip_op("=")) p.def = parse_expression(true);
      else if (!m.params.empty() && m.params.back().def)
        fail("non-default argument follows default argument", cur().line);
      m.params.push_back(std::move(p));
    }
    next();
  }

  void parse_macro_body(MacroS& m, std::string_view end) {
    // Pushed after the parameters are parsed, so names used in their defaults mark enclosing
    // macros only.
    macros_.push_back(&m);
    std::string which;
    m.body = subparse({end}, which);
    macros_.pop_back();
  }

  StmtP parse_macro(int line) {
    auto s = std::make_unique<MacroS>(line);
    s->name = expect_name();
    s->owner = &t_;
    parse_params(*s);
    expect_block_end();
    parse_macro_body(*s, "endmacro");
    if (cur().type == Tok::Name) next();
    expect_block_end();
    return s;
  }

  StmtP parse_call_block(int line) {
    auto s = std::make_unique<CallBlockS>(line);
    s->caller.line = line;
    // The block's body becomes a macro named `caller`, which is why it goes through the same
    // parameter and body code.
    s->caller.name = "caller";
    s->caller.owner = &t_;
    if (is_op("(")) parse_params(s->caller);
    s->call = parse_expression(true);
    // The outermost node must be the call itself: `call f` is refused.
    if (s->call->kind != EK::Call) fail("expected a call", line);
    expect_block_end();
    parse_macro_body(s->caller, "endcall");
    expect_block_end();
    return s;
  }

  StmtP parse_with(int line) {
    auto s = std::make_unique<WithS>(line);
    while (cur().type != Tok::BlockEnd) {
      if (!s->assigns.empty()) expect_op(",");
      Target t = parse_target(false);
      expect_op("=");
      // A single expression, not a tuple, because the comma separates assignments here.
      s->assigns.emplace_back(std::move(t), parse_expression(true));
    }
    expect_block_end();
    std::string which;
    s->body = subparse({"endwith"}, which);
    expect_block_end();
    return s;
  }

  StmtP parse_filter_block(int line) {
    auto s = std::make_unique<FilterBlockS>(line);
    // The first filter follows the tag name directly, without a bar, as in `filter upper|trim`.
    s->filter = parse_filters(nullptr, true);
    expect_block_end();
    std::string which;
    s->body = subparse({"endfilter"}, which);
    expect_block_end();
    return s;
  }

  // ---- expressions
  bool tuple_end(std::string_view extra) const {
    const Token& t = cur();
    if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof) return true;
    if (t.type == Tok::Op && t.text == ")") return true;
    return !extra.empty() && t.type == Tok::Name && t.text == extra;
  }

  // The comma makes the tuple: `1` returns the plain expression, `1,` a one-item tuple. No items
  // at all is an error unless explicit_parens is set, where `()` gives an empty tuple.
  ExprP parse_tuple(bool with_condexpr, bool explicit_parens, std::string_view extra = {}) {
    int line = cur().line;
    std::vector<ExprP> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (tuple_end(extra)) break;
      items.push_back(parse_expression(with_condexpr));
      if (is_op(",")) is_tuple = true;
      else break;
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parens) fail("expected an expression, got " + describe(cur()), cur().line);
    }
    auto l = std::make_unique<ListE>(line, true);
    l->items = std::move(items);
    return l;
  }

  // Handles `a if test else b`. The else part recurses, so chains group to the right, and without
  // else `otherwise` stays null. The test is read with parse_or() so that a following `if` is left
  // for this loop.
  ExprP parse_expression(bool with_condexpr) {
    ExprP e = parse_or();
    if (!with_condexpr) return e;
    while (is_name("if")) {
      int line = next().line;
      auto c = std::make_unique<CondE>(line);
      c->then = std::move(e);
      c->test = parse_or();
      if (skip_name("else")) c->otherwise = parse_expression(true);
      e = std::move(c);
    }
    return e;
  }

  ExprP parse_or() {
    ExprP l = parse_and();
    while (is_name("or")) {
      int line = next().line;
      // BinOp::Add is filler, passed for `and` as well; the kind EK::Or says what the node is.
      l = std::make_unique<BinaryE>(EK::Or, line, BinOp::Add, std::move(l), parse_and());
    }
    return l;
  }

  ExprP parse_and() {
    ExprP l = parse_not();
    while (is_name("and")) {
      int line = next().line;
      l = std::make_unique<BinaryE>(EK::And, line, BinOp::Add, std::move(l), parse_not());
    }
    return l;
  }

  ExprP parse_not() {
    if (is_name("not")) {
      // The operand is a full comparison, so `not a == b` means not (a == b).
      int line = next().line;
      return std::make_unique<UnaryE>(EK::Not, line, parse_not());
    }
    return parse_compare();
  }

  // Gathers a chain into one node: `1 < x < 5` gives first = 1 and rest = (Lt, x), (Lt, 5). With
  // no operator the operand is returned unwrapped.
  ExprP parse_compare() {
    int line = cur().line;
    ExprP first = parse_math1();
    std::unique_ptr<CompareE> c;
    while (true) {
      CmpOp op;
      if (cur().type == Tok::Op && (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                                    cur().text == "<=" || cur().text == ">" || cur().text == ">=")) {
        const std::string& t = next().text;
        op = t == "==" ? CmpOp::Eq : t == "!=" ? CmpOp::Ne : t == "<" ? CmpOp::Lt
           : t == "<=" ? CmpOp::Le : t == ">" ? CmpOp::Gt : CmpOp::Ge;
      } else if (is_name("in")) {
        next();
        op = CmpOp::In;
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        // Both words are checked before either is consumed, since `not` alone cannot continue a
        // comparison.
        next();
        next();
        op = CmpOp::NotIn;
      } else {
        break;
      }
      if (!c) {
        c = std::make_unique<CompareE>(line);
        c->first = std::move(first);
      }
      c->rest.emplace_back(op, parse_math1());
    }
    if (c) return c;
    return first;
  }

  ExprP binary(int line, BinOp op, ExprP a, ExprP b) {
    return std::make_unique<BinaryE>(EK::Binary, line, op, std::move(a), std::move(b));
  }

  ExprP parse_math1() {
    ExprP l = parse_concat();
    while (is_op("+") || is_op("-")) {
      const Token& t = next();
      BinOp op = t.text == "+" ? BinOp::Add : BinOp::Sub;
      l = binary(t.line, op, std::move(l), parse_concat());
    }
    return l;
  }

  // Sits between + and *, so `a + b ~ c` is a + (b ~ c). A run of `~` becomes one flat node
  // instead of nested pairs.
  ExprP parse_concat() {
    int line = cur().line;
    ExprP first = parse_math2();
    if (!is_op("~")) return first;
    auto c = std::make_unique<ConcatE>(line);
    c->items.push_back(std::move(first));
    while (skip_op("~")) c->items.push_back(parse_math2());
    return c;
  }

  ExprP parse_math2() {
    ExprP l = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const Token& t = next();
      BinOp op = t.text == "*" ? BinOp::Mul : t.text == "/" ? BinOp::Div
               : t.text == "//" ? BinOp::FloorDiv : BinOp::Mod;
      l = binary(t.line, op, std::move(l), parse_pow());
    }
    return l;
  }

  ExprP parse_pow() {
    ExprP l = parse_unary(true);
    while (is_op("**")) {
      int line = next().line;
      // Grouping is to the left: 2 ** 3 ** 2 is 8 ** 2 = 64. The sign belongs to the operand, so
      // -2 ** 2 is (-2) ** 2 = 4.
      l = binary(line, BinOp::Pow, std::move(l), parse_unary(true));
    }
    return l;
  }

  // Bounds recursion so that hostile input cannot exhaust the stack.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      // Throwing from the constructor skips the destructor, so the count stays raised; the
      // exception ends the parse anyway.
      if (++p.nesting_ > kMaxNesting) p.fail("expression or block nested too deeply", p.cur().line);
    }
    ~Nest() { --p.nesting_; }
  };
  // Shared by statements and unary operands: in `{% if ((x)) %}` the tag, the two parentheses and
  // x take four levels.
  static constexpr int kMaxNesting = 100;

  ExprP parse_unary(bool with_filter) {
    Nest nest(*this);
    int line = cur().line;
    ExprP node;
    // A signed operand is parsed without filters, so they apply to the signed value: `-1|abs`
    // filters -1. Attributes and calls bind closer, so `-a.b` negates a.b.
    if (skip_op("-")) node = std::make_unique<UnaryE>(EK::Neg, line, parse_unary(false));
    else if (skip_op("+")) node = std::make_unique<UnaryE>(EK::Pos, line, parse_unary(false));
    else node = parse_primary();
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprP parse_primary() {
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        std::string n = next().text;
        if (n == "true" || n == "True") return std::make_unique<LiteralE>(line, Value(true));
        if (n == "false" || n == "False") return std::make_unique<LiteralE>(line, Value(false));
        if (n == "none" || n == "None") return std::make_unique<LiteralE>(line, Value());
        note_name(n);
        return std::make_unique<NameE>(line, n);
      }
      case Tok::String: {
        // Adjacent string literals join: 'a' 'b' is the one literal ab.
        std::string s = next().text;
        while (cur().type == Tok::String) s += next().text;
        return std::make_unique<LiteralE>(line, Value(std::move(s)));
      }
      case Tok::Int: return std::make_unique<LiteralE>(line, Value(next().i));
      case Tok::Float: return std::make_unique<LiteralE>(line, Value(next().d));
      case Tok::Op:
        if (t.text == "(") {
          next();
          ExprP e = parse_tuple(true, true);
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          auto l = std::make_unique<ListE>(line, false);
          while (!is_op("]")) {
            if (!l->items.empty()) expect_op(",");
            if (is_op("]")) break;
            l->items.push_back(parse_expression(true));
          }
          next();
          return l;
        }
        if (t.text == "{") {
          next();
          auto d = std::make_unique<DictE>(line);
          while (!is_op("}")) {
            if (!d->items.empty()) expect_op(",");
            if (is_op("}")) break;
            ExprP k = parse_expression(true);
            expect_op(":");
            d->items.emplace_back(std::move(k), parse_expression(true));
          }
          next();
          return d;
        }
        break;
      default: break;
    }
    fail("unexpected " + describe(t), line);
  }

  // Called for names used as values, so an attribute as in `x.loop` or a keyword argument's name
  // sets nothing. The flags go up on each enclosing loop or macro, as the parser does not work out
  // which one the name refers to.
  void note_name(const std::string& n) {
    if (n == "loop")
      for (ForS* f : loops_) f->uses_loop = true;
    for (MacroS* m : macros_) {
      if (n == "caller") m->uses_caller = true;
      if (n == "varargs") m->uses_varargs = true;
      if (n == "kwargs") m->uses_kwargs = true;
    }
  }

  ExprP parse_postfix(ExprP node) {
    while (true) {
      int line = cur().line;
      if (is_op(".")) {
        next();
        if (cur().type == Tok::Name) {
          node = std::make_unique<AttrE>(line, std::move(node), next().text);
        } else if (cur().type == Tok::Int) {
          // `rows.0` means the same as `rows[0]`. The lexer keeps `0.1` after a dot as two
          // integers, so `rows.0.1` comes through here twice.
          node = std::make_unique<ItemE>(line, std::move(node),
                                         std::make_unique<LiteralE>(line, Value(next().i)));
        } else {
          fail("expected name or number after '.'", line);
        }
      } else if (is_op("[")) {
        next();
        node = parse_subscript(std::move(node), line);
        expect_op("]");
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Starts after "[" and leaves "]" to the caller. Omitted parts of a slice stay null: `x[::2]`
  // has only a step.
  ExprP parse_subscript(ExprP obj, int line) {
    ExprP start;
    if (!is_op(":")) {
      start = parse_expression(true);
      if (!is_op(":")) return std::make_unique<ItemE>(line, std::move(obj), std::move(start));
    }
    next();
    auto s = std::make_unique<SliceE>(line);
    s->obj = std::move(obj);
    s->start = std::move(start);
    if (!is_op("]") && !is_op(":")) s->stop = parse_expression(true);
    if (skip_op(":") && !is_op("]")) s->step = parse_expression(true);
    return s;
  }

  void parse_args(CallArgs& a) {
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) expect_op(",");
      first = false;
      if (is_op(")")) break;
      // The lexer delivers `**` as one token, so this test cannot take half of it.
      if (skip_op("*")) {
        a.star = parse_expression(true);
      } else if (skip_op("**")) {
        a.dstar = parse_expression(true);
      } else if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        // A name counts as a keyword only with "=" right after it; `==` is another token, so f(a
        // == 1) stays positional.
        std::string k = next().text;
        next();
        a.kw.emplace_back(std::move(k), parse_expression(true));
      } else {
        if (!a.kw.empty()) fail("positional argument follows keyword argument", cur().line);
        a.pos.push_back(parse_expression(true));
      }
    }
    next();
  }

  ExprP parse_call(ExprP fn) {
    auto c = std::make_unique<CallE>(cur().line);
    c->fn = std::move(fn);
    parse_args(c->args);
    return c;
  }

  std::string dotted_name() {
    std::string n = expect_name();
    while (is_op(".") && peek().type == Tok::Name) {
      next();
      n += "." + next().text;
    }
    return n;
  }

  // A chain of `|f(args)`; with `start_inline` the first '|' is absent.
  ExprP parse_filters(ExprP node, bool start_inline = false) {
    while (is_op("|") || start_inline) {
      if (!start_inline) next();
      start_inline = false;
      auto f = std::make_unique<FilterE>(cur().line);
      f->name = dotted_name();
      // Looked up while parsing, so an unknown filter fails even in a branch that would not be
      // rendered.
      auto it = env_.filters.find(f->name);
      if (it == env_.filters.end()) fail("no filter named '" + f->name + "'", f->line);
      // Points into the environment's table, so that entry must stay in place while the tree is
      // used.
      f->def = &it->second;
      if (is_op("(")) parse_args(f->args);
      // The chain nests outward: `a|f|g` becomes g with f as its input, and f with a.
      f->input = std::move(node);
      node = std::move(f);
    }
    return node;
  }

  // Filters, tests and calls may alternate, each wrapping the result so far: `x|f is t` tests the
  // filtered value.
  ExprP parse_filter_expr(ExprP node) {
    while (true) {
      if (is_op("|")) {
        node = parse_filters(std::move(node));
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprP parse_test(ExprP node) {
    int line = next().line;
    bool negated = skip_name("not");
    auto t = std::make_unique<TestE>(line);
    t->name = dotted_name();
    auto it = env_.tests.find(t->name);
    if (it == env_.tests.end()) fail("no test named '" + t->name + "'", line);
    t->def = &it->second;
    const Token& c = cur();
    if (is_op("(")) {
      parse_args(t->args);
    } else if ((c.type == Tok::Name || c.type == Tok::String || c.type == Tok::Int ||
                c.type == Tok::Float || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail("you cannot chain multiple tests with is", c.line);
      // A bare argument is one primary with its postfixes: `x is t 3 + 1` adds 1 to the result of
      // the test. The words and, or and else are shut out above because they continue the
      // expression around the test.
      t->args.pos.push_back(parse_postfix(parse_primary()));
    }
    t->input = std::move(node);
    if (negated) return std::make_unique<UnaryE>(EK::Not, line, std::move(t));
    return t;
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  Template& t_;
  const Environment::Impl& env_;
  std::vector<Open> open_;
  // Loops whose bodies are being parsed, as borrowed pointers popped once the body is read;
  // macros_ works the same way.
  std::vector<ForS*> loops_;
  std::vector<MacroS*> macros_;
  int nesting_ = 0;
};

}  // namespace

std::unique_ptr<Template> parse_template(std::string_view source,
                                         std::string_view name,
                                         bool autoescape,
                                         const Environment::Impl& env) {
  // On the heap from the start because blocks and macros keep its address; returning the pointer
  // leaves the object where it is.
  auto t = std::make_unique<Template>();
  // Set before parsing, since the parser's errors quote it.
  t->name = std::string(name);
  t->autoescape = autoescape;
  LexOptions lo{env.opt.trim_blocks, env.opt.lstrip_blocks, env.opt.keep_trailing_newline};
  Parser(tokenize(source, name, lo), *t, env).run();
  return t;
}

}  // namespace platform::jinja
