// Tokens of the template language and the lexer that splits a template
// into text and the tokens inside `{{ }}` and `{% %}`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::tmpl::detail {

enum class T : std::uint8_t {
  Data,
  VarBegin,
  VarEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Integer,
  Float,
  Add,
  Sub,
  Div,
  FloorDiv,
  Mul,
  Mod,
  Pow,
  Tilde,
  LBracket,
  RBracket,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Eq,
  Ne,
  Gt,
  GtEq,
  Lt,
  LtEq,
  Assign,
  Dot,
  Colon,
  Pipe,
  Comma,
  Semicolon,
  Eof,
  Error,  // a lexing failure; `text` holds the message
};

struct Token {
  T type = T::Eof;
  int line = 1;
  std::string text;  // data, names, decoded strings, error messages
  std::int64_t ival = 0;
  // An integer literal beyond 64 bits: its digits (underscores removed) and base.
  std::string big;
  int base = 10;
  double fval = 0;
};

// Splits a template. The list always ends with an Eof token, or with an
// Error token where lexing failed (the parser reports it when it gets
// there, so an earlier syntax error wins).
std::vector<Token> tokenize(std::string_view source);

// How messages name a token: names by their text, others by their kind
// ("end of print statement", "string", "+").
std::string describe(const Token& t);
std::string describe(T type);

}  // namespace zandrel::tmpl::detail
