// Statement execution: output, control flow, inheritance, includes, macros.
#include "platform/jinja/dispatch.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"
#include "platform/jinja/runtime.h"

namespace platform::jinja {

class MacroFn final : public Callable {
 public:
  MacroFn(Renderer* r, const MacroS* m, Scope* closure)
      : r_(r), m_(m), closure_(closure), alive_(closure->token()) {}
  Value call(Positional args, Keywords kwargs) const override {
    if (!*alive_) throw TemplateError("macro '" + m_->name + "' called outside the scope that defined it");
    return r_->call_macro(*this, args, kwargs);
  }
  std::string name() const override { return m_->name; }
  const MacroS& macro() const { return *m_; }
  Scope* closure() const { return closure_; }

 private:
  Renderer* r_;
  const MacroS* m_;
  Scope* closure_;
  std::shared_ptr<bool> alive_;
};

namespace {

constexpr int kMaxDepth = 200;

// Where a loop stands, as its attributes read it.
struct LoopPlace {
  const List& items;
  std::int64_t i;
  std::int64_t len;
  int depth;
};
using LoopAttr = Value (*)(const LoopPlace&);

// Sorted by name, for the binary search in `find_named`.
constexpr std::array<Named<LoopAttr>, 11> kLoopAttrs{{
    {"depth", [](const LoopPlace& p) -> Value { return p.depth; }},
    {"depth0", [](const LoopPlace& p) -> Value { return p.depth - 1; }},
    {"first", [](const LoopPlace& p) -> Value { return p.i == 0; }},
    {"index", [](const LoopPlace& p) -> Value { return p.i + 1; }},
    {"index0", [](const LoopPlace& p) -> Value { return p.i; }},
    {"last", [](const LoopPlace& p) -> Value { return p.i == p.len - 1; }},
    {"length", [](const LoopPlace& p) -> Value { return p.len; }},
    {"nextitem", [](const LoopPlace& p) { return p.i + 1 < p.len ? p.items[p.i + 1] : Value::undefined("nextitem"); }},
    {"previtem", [](const LoopPlace& p) { return p.i > 0 ? p.items[p.i - 1] : Value::undefined("previtem"); }},
    {"revindex", [](const LoopPlace& p) -> Value { return p.len - p.i; }},
    {"revindex0", [](const LoopPlace& p) -> Value { return p.len - p.i - 1; }},
}};
static_assert(sorted_by_name(kLoopAttrs));

class LoopObject final : public Object {
 public:
  // Owns (or shares) its items: `loop` may outlive the for statement.
  LoopObject(Value seq, List own, bool use_own, int depth)
      : seq_(std::move(seq)), own_(std::move(own)), depth_(depth) {
    items_ = use_own ? &own_ : &seq_.as_list();
    for (const auto& v : *items_) nesting_ = std::max(nesting_, v.nesting() + 1);
    if (nesting_ > Value::kMaxNesting) throw TemplateError("value nested too deeply", ErrorKind::limit);
  }
  std::size_t nesting() const override { return nesting_; }
  const List& seq() const { return *items_; }
  std::size_t index0 = 0;

  Value get_attr(std::string_view n) const override {
    const LoopAttr* fn = find_named(kLoopAttrs, n);
    if (!fn) return Value::undefined(std::string(n));
    return (*fn)(
        LoopPlace{*items_, static_cast<std::int64_t>(index0), static_cast<std::int64_t>(items_->size()), depth_});
  }
  Value call_method(std::string_view n, Positional args, Keywords kwargs) const override {
    if (n == "cycle") {
      if (args.empty()) throw TemplateError("no items for cycling given");
      return args[index0 % args.size()];
    }
    if (n == "changed") {
      Value now(List(args.begin(), args.end()));
      if (has_last_ && last_ == now) return false;
      last_ = std::move(now);
      has_last_ = true;
      return true;
    }
    return Object::call_method(n, args, kwargs);
  }
  std::string type_name() const override { return "LoopContext"; }
  std::string str() const override { return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(items_->size()) + ">"; }

 private:
  Value seq_;
  List own_;
  const List* items_;
  int depth_;
  std::size_t nesting_ = 1;
  mutable Value last_;
  mutable bool has_last_ = false;
};

// Restores renderer state on every exit path, errors included.
template <class T>
struct Restore {
  T& ref;
  T saved;
  explicit Restore(T& r) : ref(r), saved(r) {}
  ~Restore() { ref = saved; }
};

struct DepthGuard {
  int& d;
  explicit DepthGuard(int& depth) : d(depth) {
    if (++d > kMaxDepth) {
      --d;
      throw TemplateError("maximum recursion depth exceeded");
    }
  }
  ~DepthGuard() { --d; }
};

}  // namespace

Renderer::Renderer(const Environment& env) : env_(env), budget_(active_budget()) {}
Renderer::~Renderer() = default;

std::string Renderer::render(const Template& t, const Value& context) {
  if (!context.is_map() && !context.is_none() && !context.is_undefined())
    throw TemplateError("the render context must be a mapping", t.name, 0);
  const Options& opt = env_.options();
  Limits limits{opt.max_output, opt.max_value};
  LimitsScope scope(limits);
  std::string out;
  out.reserve(1024);
  {
    Scope root;
    // Declared after root, so it ends first: namespaces are emptied while
    // the variables still hold them.
    NamespaceArena arena;
    root.base = &context.as_map();
    run_template(t, root, out);
  }
  return out;
}

void Renderer::count_step() {
  if (budget_) budget_->spend_steps();
  std::size_t cap = env_.options().max_steps;
  if (cap && ++steps_ > cap)
    throw TemplateError("too much work: one render may run at most " + std::to_string(cap) +
                            " loop iterations, macro calls and inclusions",
                        ErrorKind::limit);
}

void Renderer::count_output(std::size_t bytes) {
  if (budget_) budget_->spend_output(bytes);
  written_ += bytes;
  std::size_t cap = env_.options().max_output;
  if (cap && written_ > cap)
    throw TemplateError("output too large: one render may write at most " +
                            (cap % (1 << 20) ? std::to_string(cap) + " bytes" : std::to_string(cap >> 20) + " MiB"),
                        ErrorKind::limit);
}

void Renderer::run_template(const Template& t, Scope& root, std::string& out) {
  DepthGuard depth(depth_);
  count_step();
  BlockTable table;
  for (const auto& [n, b] : t.blocks) table[n].push_back(b);
  Restore<BlockTable*> rb(blocks_);
  Restore<const Template*> rt(tmpl_);
  Restore<Scope*> rr(root_);
  blocks_ = &table;
  root_ = &root;
  const Template* cur = &t;
  std::string discard;
  while (true) {
    tmpl_ = cur;
    std::shared_ptr<const Template> parent;
    for (const auto& s : cur->body) {
      if (parent) {
        // Past extends only definitions matter; output belongs to the parent.
        if (s->kind == SK::Text || s->kind == SK::Output || s->kind == SK::Block) continue;
        exec_stmt(*s, root, discard);
        discard.clear();
        continue;
      }
      if (s->kind == SK::Extends) {
        try {
          parent = load(eval(*static_cast<const ExtendsS&>(*s).tmpl, root));
        } catch (const TemplateError& e) {
          if (e.located()) throw;
          throw e.at(cur->name, s->line);
        }
        continue;
      }
      exec_stmt(*s, root, out);
    }
    if (!parent) break;
    for (const auto& [n, b] : parent->blocks) table[n].push_back(b);
    cur = parent.get();
  }
}

std::shared_ptr<const Template> Renderer::load(const Value& name) {
  std::shared_ptr<const Template> t;
  if (name.is_list()) {
    for (const auto& n : name.as_list()) {
      t = env_.find_template(n.str());
      if (t) break;
    }
    if (!t) throw TemplateError("none of the templates " + name.repr() + " were found");
  } else if (name.is_string()) {
    t = env_.get_template(name.as_string());
  } else if (name.is_undefined()) {
    undefined_error(name);
  } else {
    throw TemplateError("a template name must be a string, got " + name.repr());
  }
  keep_.push_back(t);
  return t;
}

void Renderer::exec(const Body& body, Scope& sc, std::string& out) {
  for (const auto& s : body) exec_stmt(*s, sc, out);
}

void Renderer::write(std::string& out, const Value& v) {
  std::size_t before = out.size();
  write_value(out, v);
  count_output(out.size() - before);
}

void Renderer::write_value(std::string& out, const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::String:
      if (autoescape() && !v.is_safe()) py::append_escaped(out, v.as_string());
      else out += v.as_string();
      return;
    case Value::Kind::Undefined: return;
    case Value::Kind::None:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float: v.append_str(out); return;
    case Value::Kind::Object:
      if (autoescape() && !v.as_object().html_safe()) py::append_escaped(out, v.as_object().str());
      else out += v.as_object().str();
      return;
    default:
      if (autoescape()) py::append_escaped(out, v.str());
      else v.append_str(out);
  }
}

void Renderer::exec_stmt(const Stmt& s, Scope& sc, std::string& out) {
  using Fn = void (*)(Renderer&, const Stmt&, Scope&, std::string&);
  static constexpr std::array<Entry<SK, Fn>, 15> kExec{{
      {SK::Text, exec_as<TextS, &Renderer::exec_text>},
      {SK::Output, exec_as<OutputS, &Renderer::exec_output>},
      {SK::If, exec_as<IfS, &Renderer::exec_if>},
      {SK::For, exec_as<ForS, &Renderer::exec_for>},
      {SK::Set, exec_as<SetS, &Renderer::exec_set>},
      {SK::SetBlock, exec_as<SetBlockS, &Renderer::exec_set_block>},
      {SK::Block, exec_as<BlockS, &Renderer::exec_block>},
      {SK::Extends, exec_as<ExtendsS, &Renderer::exec_extends>},
      {SK::Include, exec_as<IncludeS, &Renderer::exec_include>},
      {SK::Import, exec_as<ImportS, &Renderer::exec_import>},
      {SK::FromImport, exec_as<ImportS, &Renderer::exec_import>},
      {SK::Macro, exec_as<MacroS, &Renderer::exec_macro>},
      {SK::CallBlock, exec_as<CallBlockS, &Renderer::exec_call_block>},
      {SK::With, exec_as<WithS, &Renderer::exec_with>},
      {SK::FilterBlock, exec_as<FilterBlockS, &Renderer::exec_filter_block>},
  }};
  static_assert(covers_in_order(kExec, SK::FilterBlock));
  try {
    handler(kExec, s.kind)(*this, s, sc, out);
  } catch (const TemplateError& e) {
    if (e.located()) throw;
    throw e.at(tmpl_->name, s.line);
  } catch (const std::exception& e) {
    throw TemplateError(e.what(), tmpl_->name, s.line);
  }
}

void Renderer::exec_text(const TextS& s, Scope&, std::string& out) {
  out += s.text;
  count_output(s.text.size());
}

void Renderer::exec_output(const OutputS& s, Scope& sc, std::string& out) {
  Value tmp;
  write(out, *eval_ref(*s.expr, sc, tmp));
}

void Renderer::exec_if(const IfS& s, Scope& sc, std::string& out) {
  for (const auto& [cond, body] : s.branches) {
    bool taken;
    try {
      taken = eval(*cond, sc).truthy();
    } catch (const TemplateError& e) {
      if (e.located()) throw;
      throw e.at(tmpl_->name, cond->line);
    }
    if (taken) {
      exec(body, sc, out);
      return;
    }
  }
  exec(s.otherwise, sc, out);
}

void Renderer::exec_set(const SetS& s, Scope& sc, std::string&) { assign(s.target, eval(*s.value, sc), sc); }

void Renderer::exec_set_block(const SetBlockS& s, Scope& sc, std::string&) {
  std::string buf;
  exec(s.body, sc, buf);
  Value v = markup(std::move(buf));
  if (s.filter) v = eval_filter(static_cast<const FilterE&>(*s.filter), sc, &v);
  assign(s.target, std::move(v), sc);
}

void Renderer::exec_filter_block(const FilterBlockS& s, Scope& sc, std::string& out) {
  std::string buf;
  exec(s.body, sc, buf);
  Value v = markup(std::move(buf));
  write(out, eval_filter(static_cast<const FilterE&>(*s.filter), sc, &v));
}

void Renderer::exec_block(const BlockS& s, Scope& sc, std::string& out) {
  auto it = blocks_->find(s.name);
  if (it != blocks_->end()) {
    render_block(it->second, 0, sc, out);
    return;
  }
  // A block inside an included or imported template's macro.
  std::vector<const BlockS*> own{&s};
  render_block(own, 0, sc, out);
}

// run_template handles the one at the top of a template.
void Renderer::exec_extends(const ExtendsS&, Scope&, std::string&) {
  throw TemplateError("extends must be a top-level statement");
}

void Renderer::exec_macro(const MacroS& s, Scope& sc, std::string&) {
  sc.set(s.name, Value(std::shared_ptr<const Callable>(std::make_shared<MacroFn>(this, &s, &sc))));
}

void Renderer::exec_call_block(const CallBlockS& s, Scope& sc, std::string& out) {
  Kwarg caller{"caller", Value(std::shared_ptr<const Callable>(std::make_shared<MacroFn>(this, &s.caller, &sc)))};
  write(out, eval_call(static_cast<const CallE&>(*s.call), sc, &caller));
}

void Renderer::exec_with(const WithS& s, Scope& sc, std::string& out) {
  Scope ws;
  ws.parent = &sc;
  for (const auto& [t, e] : s.assigns) assign(t, eval(*e, sc), ws);
  exec(s.body, ws, out);
}

void Renderer::assign(const Target& t, Value v, Scope& sc) {
  if (!t.attr.empty()) {
    const Value* ns = sc.find(t.names[0]);
    if (!ns || !namespace_set(*ns, t.attr, std::move(v)))
      throw TemplateError("cannot assign attribute on non-namespace object");
    return;
  }
  if (!t.unpack) {
    sc.set(t.names[0], std::move(v));
    return;
  }
  Seq seq = to_seq(v);
  const List& l = seq.list();
  if (l.size() != t.names.size())
    throw TemplateError(l.size() > t.names.size()
                            ? "too many values to unpack (expected " + std::to_string(t.names.size()) + ")"
                            : "not enough values to unpack (expected " + std::to_string(t.names.size()) +
                                  ", got " + std::to_string(l.size()) + ")");
  for (std::size_t i = 0; i < l.size(); ++i) sc.set(t.names[i], l[i]);
}

void Renderer::exec_for(const ForS& f, Scope& sc, std::string& out) {
  Value it = eval(*f.iter, sc);
  Seq seq = to_seq(it);
  const List* items = &seq.list();
  List filtered;
  if (f.cond) {
    Scope fs;
    fs.parent = &sc;
    for (const auto& x : *items) {
      fs.vars.clear();
      assign(f.target, x, fs);
      if (eval(*f.cond, fs).truthy()) filtered.push_back(x);
    }
    items = &filtered;
  }
  if (items->empty()) {
    exec(f.otherwise, sc, out);
    return;
  }
  Scope ls;
  ls.parent = &sc;
  std::shared_ptr<LoopObject> loop;
  Value loopv;
  if (f.uses_loop) {
    // depth only grows in recursive loops, which are not supported.
    bool own = items != seq.items;
    List* src = f.cond ? &filtered : &seq.own;
    loop = std::make_shared<LoopObject>(own ? Value() : it, own ? std::move(*src) : List(), own, 1);
    items = &loop->seq();
    loopv = Value(std::shared_ptr<const Object>(loop));
  }
  for (std::size_t i = 0; i < items->size(); ++i) {
    count_step();
    ls.vars.clear();
    if (loop) {
      loop->index0 = i;
      ls.vars.emplace_back("loop", loopv);
    }
    assign(f.target, (*items)[i], ls);
    exec(f.body, ls, out);
  }
}

void Renderer::render_block(const std::vector<const BlockS*>& chain, std::size_t i,
                            Scope& sc, std::string& out) {
  const BlockS* b = chain[i];
  if (b->required && i == 0)
    throw TemplateError("required block '" + b->name + "' not found");
  DepthGuard depth(depth_);
  Scope bs;
  // Blocks see the template's context, not the locals around them.
  bs.parent = b->scoped ? &sc : root_;
  Restore<const Template*> rt(tmpl_);
  tmpl_ = b->owner;
  block_stack_.push_back({&chain, i});
  try {
    exec(b->body, bs, out);
  } catch (...) {
    block_stack_.pop_back();
    throw;
  }
  block_stack_.pop_back();
}

Value Renderer::call_super() {
  if (block_stack_.empty()) throw TemplateError("super() is only available inside a block");
  BlockFrame f = block_stack_.back();
  if (f.index + 1 >= f.chain->size())
    throw TemplateError("there is no parent block called '" + (*f.chain)[f.index]->name + "'");
  std::string buf;
  render_block(*f.chain, f.index + 1, *root_, buf);
  return markup(std::move(buf));
}

void Renderer::exec_include(const IncludeS& s, Scope& sc, std::string& out) {
  Value name = eval(*s.tmpl, sc);
  std::shared_ptr<const Template> t;
  if (s.ignore_missing) {
    if (name.is_list()) {
      for (const auto& n : name.as_list())
        if ((t = env_.find_template(n.str()))) break;
    } else {
      t = env_.find_template(name.str());
    }
    if (!t) return;
    keep_.push_back(t);
  } else {
    t = load(name);
  }
  Scope root;
  // With context the included template reads every variable visible here.
  root.parent = s.with_context ? &sc : nullptr;
  run_template(*t, root, out);
}

void Renderer::exec_import(const ImportS& s, Scope& sc, std::string&) {
  std::shared_ptr<const Template> t = load(eval(*s.tmpl, sc));
  Scope& mod = arena_.emplace_back();
  mod.parent = s.with_context ? root_ : nullptr;
  std::string discard;
  run_template(*t, mod, discard);
  Map ns;
  for (const auto& [n, v] : mod.vars)
    if (!n.empty() && n[0] != '_') ns.set(std::string(n), v);
  if (!s.alias.empty()) {
    sc.set(s.alias, Value(std::move(ns)));
    return;
  }
  for (const auto& [n, alias] : s.names) {
    const Value* v = ns.find(n);
    if (!v)
      throw TemplateError("the template '" + t->name + "' does not export the requested name '" + n + "'");
    sc.set(alias, *v);
  }
}

Value Renderer::call_macro(const MacroFn& fn, Positional args, Keywords kwargs) {
  const MacroS& m = fn.macro();
  DepthGuard depth(depth_);
  count_step();
  Scope ms;
  ms.parent = fn.closure();
  Restore<const Template*> rt(tmpl_);
  tmpl_ = m.owner;
  std::size_t np = m.params.size();
  if (args.size() > np && !m.uses_varargs)
    throw TemplateError("macro '" + m.name + "' takes not more than " + std::to_string(np) +
                        " argument(s)");
  Map extra_kw;
  bool have_caller = false;
  for (const auto& k : kwargs) {
    bool known = false;
    for (std::size_t i = 0; i < np; ++i)
      if (m.params[i].name == k.name) {
        if (i < args.size())
          throw TemplateError("macro '" + m.name + "' got multiple values for argument '" +
                              std::string(k.name) + "'");
        known = true;
      }
    if (known) continue;
    if (k.name == "caller" && m.uses_caller) {
      have_caller = true;
      continue;
    }
    if (!m.uses_kwargs)
      throw TemplateError("macro '" + m.name + "' takes no keyword argument '" + std::string(k.name) + "'");
    extra_kw.set(std::string(k.name), k.value);
  }
  for (std::size_t i = 0; i < np; ++i) {
    const Param& p = m.params[i];
    const Value* v = find_arg(args, kwargs, i, p.name);
    if (v) ms.set(p.name, *v);
    else if (p.def) ms.set(p.name, eval(*p.def, ms));
    else ms.set(p.name, Value::undefined(p.name));
  }
  if (m.uses_varargs) ms.set("varargs", Value::tuple(args.size() > np ? List(args.begin() + np, args.end()) : List()));
  if (m.uses_kwargs) ms.set("kwargs", Value(std::move(extra_kw)));
  if (m.uses_caller) {
    const Value* c = nullptr;
    if (have_caller)
      for (const auto& k : kwargs)
        if (k.name == "caller") c = &k.value;
    ms.set("caller", c ? *c : Value::undefined("caller"));
  }
  std::string buf;
  exec(m.body, ms, buf);
  return markup(std::move(buf));
}

}  // namespace platform::jinja
