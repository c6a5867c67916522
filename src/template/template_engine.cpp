// The engine's entry points: parsing a template and rendering it.
#include "template/template_engine.hpp"

#include "template/ast.hpp"

namespace zandrel::tmpl {

// Parsing happens once, here, and throws on a syntax error; every later render reuses the parsed
// program.
Template::Template(std::string_view source, std::string name)
    : program_(detail::parse_program(source, std::move(name))) {}

// These are defaulted here, where Program is a complete type, because the header's unique_ptr of
// an incomplete type cannot destroy it.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

std::string Template::render(const Value& variables) const { return detail::render_program(*program_, variables); }

void Template::render_to(const Value& variables, const std::function<void(std::string_view)>& sink) const {
  detail::render_program_to(*program_, variables, sink);
}

const std::string& Template::name() const { return program_->name; }

// Parses the source again on each call; keep a Template to render it repeatedly.
std::string render_template(std::string_view source, const Value& variables, const std::string& name) {
  return Template(source, name).render(variables);
}

}  // namespace zandrel::tmpl
