// Expression evaluation.
#include <limits>

#include "platform/jinja/dispatch.h"
#include "platform/jinja/limits.h"
#include "platform/jinja/pytext.h"
#include "platform/jinja/runtime.h"

namespace platform::jinja {

namespace {

struct ArgBuf {
  SmallVec<Value, 4> pos;
  SmallVec<Kwarg, 4> kw;
  Value star, dstar;  // keep expanded containers alive
};

}  // namespace

static void eval_args(Renderer& r, const CallArgs& a, Scope& sc, ArgBuf& b) {
  for (const auto& e : a.pos) b.pos.push_back(r.eval(*e, sc));
  if (a.star) {
    b.star = r.eval(*a.star, sc);
    Seq s = to_seq(b.star);
    for (const auto& v : s.list()) b.pos.push_back(v);
  }
  for (const auto& [k, e] : a.kw) b.kw.push_back(Kwarg{k, r.eval(*e, sc)});
  if (a.dstar) {
    b.dstar = r.eval(*a.dstar, sc);
    if (!b.dstar.is_map()) throw TemplateError("argument after ** must be a mapping");
    for (const auto& [k, v] : b.dstar.as_map()) b.kw.push_back(Kwarg{k, v});
  }
}

const Value* Renderer::eval_ref(const Expr& e, Scope& sc, Value& tmp) {
  if (e.kind == EK::Name) {
    const auto& n = static_cast<const NameE&>(e);
    if (const Value* v = sc.find(n.name)) return v;
    if (const Value* g = env().globals.find(n.name)) return g;
    tmp = Value::undefined(n.name);
    return &tmp;
  }
  if (e.kind == EK::Attr) {
    const auto& a = static_cast<const AttrE&>(e);
    const Value* o = eval_ref(*a.obj, sc, tmp);
    if (o->is_map())
      if (const Value* v = o->as_map().find(a.name)) return v;
    tmp = getattr(*o, a.name);
    return &tmp;
  }
  if (e.kind == EK::Literal) return &static_cast<const LiteralE&>(e).value;
  tmp = eval(e, sc);
  return &tmp;
}

Value Renderer::eval(const Expr& e, Scope& sc) {
  using Fn = Value (*)(Renderer&, const Expr&, Scope&);
  static constexpr std::array<Entry<EK, Fn>, 19> kEval{{
      {EK::Literal, eval_as<LiteralE, &Renderer::eval_literal>}, {EK::Name, eval_as<Expr, &Renderer::eval_name>},
      {EK::Attr, eval_as<Expr, &Renderer::eval_name>},           {EK::Item, eval_as<ItemE, &Renderer::eval_item>},
      {EK::Slice, eval_as<SliceE, &Renderer::eval_slice>},       {EK::Call, eval_as<CallE, &Renderer::eval_call>},
      {EK::Filter, eval_as<FilterE, &Renderer::eval_filter>},    {EK::Test, eval_as<TestE, &Renderer::eval_test>},
      {EK::Neg, eval_as<UnaryE, &Renderer::eval_sign>},          {EK::Pos, eval_as<UnaryE, &Renderer::eval_sign>},
      {EK::Not, eval_as<UnaryE, &Renderer::eval_not>},           {EK::Binary, eval_as<BinaryE, &Renderer::eval_binary>},
      {EK::And, eval_as<BinaryE, &Renderer::eval_logic>},        {EK::Or, eval_as<BinaryE, &Renderer::eval_logic>},
      {EK::Compare, eval_as<CompareE, &Renderer::eval_compare>}, {EK::Cond, eval_as<CondE, &Renderer::eval_cond>},
      {EK::List, eval_as<ListE, &Renderer::eval_list>},          {EK::Dict, eval_as<DictE, &Renderer::eval_dict>},
      {EK::Concat, eval_as<ConcatE, &Renderer::eval_concat>},
  }};
  static_assert(covers_in_order(kEval, EK::Concat));
  return handler(kEval, e.kind)(*this, e, sc);
}

Value Renderer::eval_literal(const LiteralE& e, Scope&) { return e.value; }

Value Renderer::eval_name(const Expr& e, Scope& sc) {
  Value tmp;
  const Value* v = eval_ref(e, sc, tmp);
  return v == &tmp ? std::move(tmp) : *v;
}

Value Renderer::eval_item(const ItemE& e, Scope& sc) {
  Value tmp;
  const Value* o = eval_ref(*e.obj, sc, tmp);
  return getitem(*o, eval(*e.key, sc));
}

Value Renderer::eval_slice(const SliceE& e, Scope& sc) {
  Value o = eval(*e.obj, sc);
  Value none;
  return slice(o, e.start ? eval(*e.start, sc) : none, e.stop ? eval(*e.stop, sc) : none,
               e.step ? eval(*e.step, sc) : none);
}

Value Renderer::eval_test(const TestE& e, Scope& sc) {
  Value in = eval(*e.input, sc);
  ArgBuf b;
  eval_args(*this, e.args, sc, b);
  if (e.def->builtin) return e.def->builtin(*this, in, b.pos.span(), b.kw.span());
  return e.def->user(in, b.pos.span(), b.kw.span());
}

// Unary minus and plus.
Value Renderer::eval_sign(const UnaryE& e, Scope& sc) {
  Value v = eval(*e.operand, sc);
  bool neg = e.kind == EK::Neg;
  if (v.is_int()) {
    if (neg && v.as_int() == std::numeric_limits<std::int64_t>::min()) py::int_overflow();
    return neg ? -v.as_int() : v.as_int();
  }
  if (v.is_bool()) return std::int64_t(neg ? -int(v.as_bool()) : int(v.as_bool()));
  if (v.is_float()) return neg ? -v.as_float() : v.as_float();
  if (v.is_undefined()) undefined_error(v);
  throw TemplateError(std::string("bad operand type for unary ") + (neg ? "-" : "+") + ": '" + type_name(v) + "'");
}

Value Renderer::eval_not(const UnaryE& e, Scope& sc) { return !eval(*e.operand, sc).truthy(); }

// and, or: the operand that decided, as Python gives it.
Value Renderer::eval_logic(const BinaryE& e, Scope& sc) {
  Value l = eval(*e.lhs, sc);
  if (l.truthy() == (e.kind == EK::Or)) return l;
  return eval(*e.rhs, sc);
}

Value Renderer::eval_cond(const CondE& e, Scope& sc) {
  if (eval(*e.test, sc).truthy()) return eval(*e.then, sc);
  return e.otherwise ? eval(*e.otherwise, sc) : Value::undefined();
}

Value Renderer::eval_list(const ListE& e, Scope& sc) {
  List items;
  items.reserve(e.items.size());
  for (const auto& x : e.items) items.push_back(eval(*x, sc));
  return e.tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
}

Value Renderer::eval_dict(const DictE& e, Scope& sc) {
  Map m;
  for (const auto& [k, v] : e.items) {
    Value key = eval(*k, sc);
    m.set(key.str(), eval(*v, sc));
  }
  return Value(std::move(m));
}

Value Renderer::call(const Value& fn, Positional args, Keywords kwargs) {
  if (fn.is_callable()) return fn.as_callable().call(args, kwargs);
  if (fn.is_undefined()) undefined_error(fn);
  throw TemplateError("'" + type_name(fn) + "' object is not callable");
}

Value Renderer::eval_call(const CallE& c, Scope& sc, const Kwarg* extra) {
  ArgBuf b;
  if (c.fn->kind == EK::Attr) {
    const auto& a = static_cast<const AttrE&>(*c.fn);
    Value tmp;
    const Value* o = eval_ref(*a.obj, sc, tmp);
    Value obj = *o;
    eval_args(*this, c.args, sc, b);
    if (extra) b.kw.push_back(*extra);
    Value out;
    if (call_method(obj, a.name, b.pos.span(), b.kw.span(), out)) return out;
    return call(getattr(obj, a.name), b.pos.span(), b.kw.span());
  }
  if (c.fn->kind == EK::Name) {
    const auto& n = static_cast<const NameE&>(*c.fn);
    if (n.name == "super" && !sc.find("super")) return call_super();
  }
  Value fn = eval(*c.fn, sc);
  eval_args(*this, c.args, sc, b);
  if (extra) b.kw.push_back(*extra);
  return call(fn, b.pos.span(), b.kw.span());
}

Value Renderer::eval_filter(const FilterE& f, Scope& sc, const Value* seed) {
  Value in;
  if (!f.input) in = seed ? *seed : Value::undefined();
  else if (f.input->kind == EK::Filter) in = eval_filter(static_cast<const FilterE&>(*f.input), sc, seed);
  else in = eval(*f.input, sc);
  ArgBuf b;
  eval_args(*this, f.args, sc, b);
  if (f.def->builtin) return f.def->builtin(*this, in, b.pos.span(), b.kw.span());
  return f.def->user(in, b.pos.span(), b.kw.span());
}

Value Renderer::filter(std::string_view name, const Value& in, Positional args, Keywords kwargs) {
  auto it = env().filters.find(std::string(name));
  if (it == env().filters.end()) throw TemplateError("no filter named '" + std::string(name) + "'");
  if (it->second.builtin) return it->second.builtin(*this, in, args, kwargs);
  return it->second.user(in, args, kwargs);
}

bool Renderer::test(std::string_view name, const Value& in, Positional args, Keywords kwargs) {
  auto it = env().tests.find(std::string(name));
  if (it == env().tests.end()) throw TemplateError("no test named '" + std::string(name) + "'");
  if (it->second.builtin) return it->second.builtin(*this, in, args, kwargs);
  return it->second.user(in, args, kwargs);
}

Value Renderer::eval_binary(const BinaryE& b, Scope& sc) {
  Value l = eval(*b.lhs, sc);
  Value r = eval(*b.rhs, sc);
  return arith(b.op, l, r);
}

Value Renderer::eval_compare(const CompareE& c, Scope& sc) {
  Value l = eval(*c.first, sc);
  for (const auto& [op, e] : c.rest) {
    Value r = eval(*e, sc);
    bool ok;
    switch (op) {
      case CmpOp::Eq: ok = l == r; break;
      case CmpOp::Ne: ok = !(l == r); break;
      case CmpOp::Lt: ok = compare(l, r) < 0; break;
      case CmpOp::Le: ok = compare(l, r) <= 0; break;
      case CmpOp::Gt: ok = compare(l, r) > 0; break;
      case CmpOp::Ge: ok = compare(l, r) >= 0; break;
      case CmpOp::In: ok = contains(r, l); break;
      case CmpOp::NotIn: ok = !contains(r, l); break;
      default: ok = false;
    }
    if (!ok) return false;
    l = std::move(r);
  }
  return true;
}

Value Renderer::eval_concat(const ConcatE& c, Scope& sc) {
  SmallVec<Value, 4> parts;
  bool any_safe = false;
  for (const auto& e : c.items) {
    Value v = eval(*e, sc);
    any_safe = any_safe || v.is_safe() || (v.is_object() && v.as_object().html_safe());
    parts.push_back(std::move(v));
  }
  std::string out;
  // Markup joins escape the plain parts, as markupsafe does.
  bool escape = autoescape() && any_safe;
  for (const auto& v : parts.span()) {
    bool is_markup = v.is_safe() || (v.is_object() && v.as_object().html_safe());
    if (escape && !is_markup) py::append_escaped(out, v.str());
    else v.append_str(out);
    check_string_size(out.size());
  }
  return escape ? Value::safe(std::move(out)) : Value(std::move(out));
}

}  // namespace platform::jinja
