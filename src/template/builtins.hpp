// Built-ins that live in files of their own, for the tables of builtins.cpp.
#pragma once

#include "template/value_impl.hpp"

namespace zandrel::tmpl::detail {

Value f_urlize(const Value& v, const CallArgs& a);
// One item of a sequence, chosen at random (seeded from the system).
Value f_random(const Value& v, const CallArgs& a);
// Paragraphs of placeholder text: lipsum(n=5, html=True, min=20, max=100).
Value g_lipsum(const CallArgs& a);

}  // namespace zandrel::tmpl::detail
