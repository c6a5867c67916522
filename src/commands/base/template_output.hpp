// `-o template=TEXT` and `-o template-file=PATH`: the records the service
// sent, as they are, rendered through the template engine. A list is bound
// as `items`; one record binds its keys at the top level and as `item`.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace zandrel {

struct Io;
namespace tmpl {
class Template;
}

// The value prefixes `-o` takes besides the table formats.
inline constexpr const char* TEMPLATE_PREFIX = "template=";
inline constexpr const char* TEMPLATE_FILE_PREFIX = "template-file=";

// What the help of an `-o` option that takes templates adds.
extern const char* const TEMPLATE_OUTPUT_HELP;

// True when the `-o` value names a template rather than a format.
bool is_template_output(const std::string& output);

// The parsed template of an `-o` value (read from its file for
// `template-file=`); a syntax error or an unreadable file fails here, before
// anything is asked of the service.
std::shared_ptr<const tmpl::Template> load_output_template(const std::string& output);

// Renders `data`: a list as `items`, anything else as one record.
void print_template(const Io& io, const tmpl::Template& tpl, const Json& data);
// Renders a list straight from the answer's text, one record at a time
// (the text is taken over); text that is not a JSON list is rendered as
// print_template renders the parsed document.
void print_template_text(const Io& io, const tmpl::Template& tpl, std::string text);

}  // namespace zandrel
